// Running a child program (the archiver) and waiting for it.
//
// The program is looked for as COMMAND.COM would: in the current directory
// of the current drive, then in every directory of PATH; in each, the name as
// given and, when it has no extension, with ".COM" and ".EXE" appended. Host
// files are usually spelt in lower case, so every name is found ignoring
// case. PATH may be a host list ("/usr/bin:/bin") or a DOS one
// ("C:\BIN;D:\TOOLS").
#include "platform/process.h"

#include <errno.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/drives.h"
#include "platform/file.h"

extern char** environ;

namespace platform {
namespace {

bool isSep(char c) { return c == '\\' || c == '/'; }

bool hasDrive(const std::string& s) {
  return s.size() >= 2 && ((s[0] | 0x20) >= 'a' && (s[0] | 0x20) <= 'z') && s[1] == ':';
}

bool isExecutable(const std::string& hostPath) {
  struct stat st;
  return stat(hostPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         access(hostPath.c_str(), X_OK) == 0;
}

// The names to try for `name`: as given, then with the DOS extensions.
std::vector<std::string> candidateNames(const std::string& name) {
  std::vector<std::string> names{name};
  size_t slash = name.find_last_of("\\/:");
  std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
  if (last.find('.') == std::string::npos) {
    names.push_back(name + ".COM");
    names.push_back(name + ".EXE");
  }
  return names;
}

// Whether a DOS path names an executable; its host path goes to `found`.
bool tryDosPath(const std::string& dosPath, std::string* found) {
  for (const std::string& n : candidateNames(dosPath)) {
    std::string host;
    if (resolvePath(n.c_str(), &host, false) && isExecutable(host)) {
      *found = host;
      return true;
    }
  }
  return false;
}

bool tryHostDir(const std::string& dir, const std::string& name, std::string* found) {
  for (const std::string& n : candidateNames(name)) {
    std::string host;
    if (findHostEntry(dir, n, &host) && isExecutable(host)) {
      *found = host;
      return true;
    }
  }
  return false;
}

std::vector<std::string> pathEntries() {
  std::vector<std::string> out;
  const char* path = getenv("PATH");
  if (path == nullptr) return out;
  std::string p(path);
  // A ';' or a drive letter says the list is in DOS form.
  char sep = (p.find(';') != std::string::npos || (hasDrive(p) && p.size() > 2 && isSep(p[2])))
                 ? ';'
                 : ':';
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(sep, start);
    if (end == std::string::npos) end = p.size();
    if (end > start) out.push_back(p.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool findProgram(const std::string& name, std::string* found) {
  // A name with a directory or a drive is taken as a path, not searched.
  if (name.find_first_of("\\/") != std::string::npos || hasDrive(name)) {
    if (name[0] == '/' && isExecutable(name)) {  // a host path given as such
      *found = name;
      return true;
    }
    return tryDosPath(name, found);
  }
  // The current directory of the current drive.
  if (tryDosPath(name, found)) return true;
  for (const std::string& dir : pathEntries()) {
    if (dir[0] == '/' || dir[0] == '.') {
      if (tryHostDir(dir, name, found)) return true;
    } else {
      std::string host;
      if (resolvePath(dir.c_str(), &host, false) && tryHostDir(host, name, found)) return true;
    }
  }
  return false;
}

// An argument that is a DOS path on a mapped drive becomes its host path;
// anything else is passed as it stands.
std::string hostArgument(const std::string& arg) {
  if (arg.size() < 3 || !hasDrive(arg) || arg[2] != '\\') return arg;
  int drive = (arg[0] | 0x20) - 'a';
  if (!driveMapped(drive)) return arg;
  // The archiver may be asked to create the archive and its folders.
  std::string host;
  if (mapPath(arg.c_str(), &host)) return host;
  return arg;
}

}  // namespace

SpawnResult runProgram(const std::vector<std::string>& args, int* exitCode) {
  // A child could change anything; a run that refuses changes starts none.
  if (changesRefused()) return SpawnResult::kFailed;
  if (args.empty() || args[0].empty()) return SpawnResult::kNotFound;
  std::string program;
  if (!findProgram(args[0], &program)) return SpawnResult::kNotFound;

  std::vector<std::string> hostArgs;
  hostArgs.reserve(args.size());
  hostArgs.push_back(args[0]);
  for (size_t i = 1; i < args.size(); ++i) hostArgs.push_back(hostArgument(args[i]));
  std::vector<char*> argv;
  for (std::string& a : hostArgs) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The child runs in the emulated current directory, as it would on DOS.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string cwd;
  struct stat st;
  if (resolvePath(".", &cwd, false) && stat(cwd.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  }

  consoleFlush();
  flushAllFiles();
  pid_t pid;
  int err = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    if (err == ENOMEM || err == EAGAIN) return SpawnResult::kNoMemory;
    if (err == ENOENT || err == ENOTDIR) return SpawnResult::kNotFound;
    return SpawnResult::kFailed;
  }
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return SpawnResult::kFailed;
  }
  int code;
  if (WIFEXITED(status)) {
    code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    code = 128 + WTERMSIG(status);
  } else {
    code = 255;
  }
  if (exitCode) *exitCode = code;
  return SpawnResult::kRan;
}

}  // namespace platform
