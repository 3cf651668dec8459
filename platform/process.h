// Running a child program and waiting for it.
#ifndef QUARLO_PLATFORM_PROCESS_H_
#define QUARLO_PLATFORM_PROCESS_H_

#include <string>
#include <vector>

namespace platform {

enum class SpawnResult { kRan, kNotFound, kNoMemory, kFailed };

// Runs args[0] with the whole list as its argument list. The program is
// looked for in the current directory and then along PATH, as given and,
// when it has no extension, with ".COM" and ".EXE" appended. Arguments that
// are DOS paths on a mapped drive ("L:\...") are passed as their host paths,
// also when the file or its folders do not exist yet (see mapPath). With
// kRan, `*exitCode` holds the child's exit code.
SpawnResult runProgram(const std::vector<std::string>& args, int* exitCode);

}  // namespace platform

#endif  // QUARLO_PLATFORM_PROCESS_H_
