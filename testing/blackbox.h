// Test support: a temporary directory that a test maps as drive C:, and a
// runner for the built programs inside it.
#ifndef QUARLO_TESTING_BLACKBOX_H_
#define QUARLO_TESTING_BLACKBOX_H_

#include <string>
#include <vector>

namespace testing_support {

struct RunResult {
  int exitCode = -1;    // the exit code, or 128 + signal number
  std::string output;   // standard output
  std::string errors;   // standard error
};

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Host path of the sandbox root (no trailing slash).
  const std::string& root() const { return root_; }
  // Host path of a file relative to the root ('/' separators).
  std::string path(const std::string& relative) const;

  // Writes bytes exactly as given, creating parent directories.
  void write(const std::string& relative, const std::string& bytes) const;
  std::string read(const std::string& relative) const;
  bool exists(const std::string& relative) const;
  void makeDir(const std::string& relative) const;
  void remove(const std::string& relative) const;

  // Runs `binary` with `args` in the sandbox (or in `cwd`, relative to the
  // root), with QUARLO_DRIVE_C set to the root, PATH, TZ and HOME from the
  // test's own environment, and the extra "NAME=VALUE" entries of `env`.
  RunResult run(const std::string& binary, const std::vector<std::string>& args,
                const std::vector<std::string>& env = {}, const std::string& input = "",
                const std::string& cwd = "") const;

 private:
  std::string root_;
};

// A message file: the 190-byte header with these names, subject and date
// text (every other field zero), then `body`.
std::string msgFile(const std::string& from, const std::string& to, const std::string& subject,
                    const std::string& date, const std::string& body = "");

// "\n" -> "\r\n", for writing DOS text files in tests.
std::string crlf(const std::string& text);

// The environment entries ("LD_PRELOAD=...", "FAKETIME=@when") that stop a
// child program's clock at `when` ("2024-03-01 10:00:00"), or nothing where
// the clock cannot be set from outside: without faketime, and in the
// sanitizer build, whose start-up and the preloaded library can deadlock
// each other. The normal build runs the tests that need it.
std::vector<std::string> fakedClock(const std::string& when);

// Kill tests: a program run in `box` under strace, traced for the system
// calls `calls` (a comma list such as "pwrite64,unlink"). Whether strace is
// there to do it.
bool canKillAtCalls();
// A whole run of `binary` with `args` and `env`: how many of those calls it
// made goes to `*count`.
RunResult runCountingCalls(const Sandbox& box, const std::string& calls,
                           const std::string& binary, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, int* count);
// The same run with the trace of those calls in `*trace` (all threads, every
// byte of a buffer written as \xHH).
RunResult runTracingCalls(const Sandbox& box, const std::string& calls,
                          const std::string& binary, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, std::string* trace);
// The same run killed at the k-th of those calls (counted from 1).
RunResult runKilledAtCall(const Sandbox& box, const std::string& calls, int k,
                          const std::string& binary, const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {});
// The run with strace's own tampering options (such as "-e",
// "inject=unlinkat:delay_enter=100000:when=1"), with nothing of the trace kept.
RunResult runTampered(const Sandbox& box, const std::vector<std::string>& tampering,
                      const std::string& binary, const std::vector<std::string>& args,
                      const std::vector<std::string>& env);

// A run of `binary` with `args` on a full disk, made by a file size limit
// (no file may grow past `limit` bytes; a write that would is cut short
// there and then fails).
RunResult runOnFullDisk(const Sandbox& box, unsigned long long limit, const std::string& binary,
                        const std::vector<std::string>& args);

// Paths of the built programs.
const char* quarloBinary();
const char* qmsgBinary();

}  // namespace testing_support

#endif  // QUARLO_TESTING_BLACKBOX_H_
