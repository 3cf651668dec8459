// Test helpers for the platform tests: a fresh host directory mapped as
// drive D:, removed again at the end, with the drive mapping restored; a
// child process whose standard output is captured.
#ifndef QUARLO_PLATFORM_TEST_DIR_H_
#define QUARLO_PLATFORM_TEST_DIR_H_

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/console.h"
#include "platform/drives.h"

namespace platform {
namespace testing {

class TempDrive {
 public:
  TempDrive() {
    char tmpl[] = "/tmp/quarlo_platform_XXXXXX";
    char* made = mkdtemp(tmpl);
    char real[PATH_MAX];
    root_ = made && realpath(made, real) ? real : (made ? made : "/tmp");
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) savedCwd_ = cwd;
    setenv("QUARLO_DRIVE_D", root_.c_str(), 1);
    initDrives();
  }
  ~TempDrive() {
    if (!savedCwd_.empty() && chdir(savedCwd_.c_str()) != 0) {
    }
    unsetenv("QUARLO_DRIVE_D");
    unsetenv("QUARLO_DRIVE_E");
    std::string cmd = "rm -rf '" + root_ + "'";
    if (system(cmd.c_str()) != 0) {
    }
    initDrives();
  }
  TempDrive(const TempDrive&) = delete;
  TempDrive& operator=(const TempDrive&) = delete;

  const std::string& root() const { return root_; }
  std::string host(const std::string& rel) const { return root_ + "/" + rel; }

  // Creates host file `rel` (relative to the root) with `content`.
  void put(const std::string& rel, const std::string& content = "") const {
    FILE* f = fopen(host(rel).c_str(), "wb");
    if (f) {
      fwrite(content.data(), 1, content.size(), f);
      fclose(f);
    }
  }
  void dir(const std::string& rel) const { mkdir(host(rel).c_str(), 0777); }
  std::string get(const std::string& rel) const {
    std::string out;
    FILE* f = fopen(host(rel).c_str(), "rb");
    if (!f) return "<missing>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
  }
  bool exists(const std::string& rel) const {
    struct stat st;
    return stat(host(rel).c_str(), &st) == 0;
  }

 private:
  std::string root_;
  std::string savedCwd_;
};

// Runs `body` in a child process with standard output on a pipe; returns
// what the child printed, and its wait status in `*status`.
template <typename Body>
std::string inChild(Body body, int* status) {
  consoleFlush();
  int fds[2];
  if (pipe(fds) != 0) return "<pipe>";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    body();
    _exit(99);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(fds[0]);
  waitpid(pid, status, 0);
  return out;
}

}  // namespace testing
}  // namespace platform

#endif  // QUARLO_PLATFORM_TEST_DIR_H_
