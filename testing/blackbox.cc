/*
 * Runs a program in a child process against a temporary directory and reports its output, errors
 * and exit code. A Sandbox owns that directory and deletes it when destroyed; its run method
 * builds the environment, forks, feeds the input, collects both outputs and then reaps the child.
 * The later helpers all go through run: some put strace in front of the program, another lowers
 * the file size limit around the call. The rest build test data or tell what the machine supports.
 */
#include "testing/blackbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

namespace fs = std::filesystem;

Sandbox::Sandbox() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/quarlo-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable buffer with a terminator.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  root_ = buf.data();
}

Sandbox::~Sandbox() {
  std::error_code ec;
  // Gives the owner's rights on the root back first, since without them its entries could not be
  // removed. The error codes keep the destructor from throwing.
  fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(root_, ec);
}

std::string Sandbox::path(const std::string& relative) const {
  if (relative.empty()) return root_;
  return root_ + "/" + relative;
}

void Sandbox::write(const std::string& relative, const std::string& bytes) const {
  fs::path p = path(relative);
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// A missing file reads as an empty string, just like an empty one; exists tells the two apart.
std::string Sandbox::read(const std::string& relative) const {
  std::ifstream in(path(relative), std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Sandbox::exists(const std::string& relative) const {
  std::error_code ec;
  return fs::exists(path(relative), ec);
}

void Sandbox::makeDir(const std::string& relative) const { fs::create_directories(path(relative)); }

void Sandbox::remove(const std::string& relative) const {
  std::error_code ec;
  fs::remove_all(path(relative), ec);
}

namespace {

// Makes a single read, so it should be called only when poll has reported something, or it could
// block. End of file or a real error clears *open; an interrupted read leaves it set for the next
// round.
void drain(int fd, std::string* out, bool* open) {
  char buf[65536];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    out->append(buf, static_cast<size_t>(n));
  } else if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
    *open = false;
  }
}

}  // namespace

RunResult Sandbox::run(const std::string& binary, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, const std::string& input,
                       const std::string& cwd) const {
  std::vector<std::string> envStrings;
  // The environment is built from nothing: the child sees this drive setting, those of the listed
  // variables that are set here, and what the caller passes in `env`.
  envStrings.push_back("QUARLO_DRIVE_C=" + root_);
  for (const char* name : {"PATH", "TZ", "HOME", "LD_PRELOAD", "FAKETIME", "ASAN_OPTIONS",
                           "UBSAN_OPTIONS", "QUARLO_READERS"}) {
    if (const char* v = std::getenv(name)) envStrings.push_back(std::string(name) + "=" + v);
  }
  for (const std::string& e : env) envStrings.push_back(e);

  std::vector<std::string> argStrings;
  argStrings.push_back(binary);
  argStrings.insert(argStrings.end(), args.begin(), args.end());

  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe(inPipe) || pipe(outPipe) || pipe(errPipe)) throw std::runtime_error("pipe failed");
  // An empty cwd means the root of the sandbox.
  std::string dir = path(cwd);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    // The originals must go once they are duplicated. If the child kept the write end of its own
    // input pipe, it would never see the end of its input.
    for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
    // _exit leaves without running the parent's exit handlers or flushing its copied buffers. 126
    // means that the directory could not be entered, 127 below that the program could not be
    // started.
    if (chdir(dir.c_str()) != 0) _exit(126);
    std::vector<char*> argv, envp;
    // These pointers refer into argStrings and envStrings, which must not change before execve.
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Does not search PATH, and a relative path is resolved from the directory just entered.
    execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent has to give up the child's ends. While it held a write end of an output pipe, the
  // reading loop below would never see end of file.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);

  // Feed the input, then collect both outputs until the child closes them.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  while (written < input.size()) {
    ssize_t n = ::write(inPipe[1], input.data() + written, input.size() - written);
    if (n <= 0) break;
    // A pipe may take only part of the data, so the next write goes on from here.
    written += static_cast<size_t>(n);
  }
  close(inPipe[1]);

  RunResult result;
  bool outOpen = true, errOpen = true;
  // Both pipes are watched together, so a child that fills one while the other is silent does not
  // get stuck.
  while (outOpen || errOpen) {
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A hang-up counts as well, because the end of a pipe can be reported without POLLIN; drain
    // then reads the end of file.
    if (outOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) drain(outPipe[0], &result.output, &outOpen);
    if (errOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) drain(errPipe[0], &result.errors, &errOpen);
  }
  close(outPipe[0]);
  close(errPipe[0]);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal is reported as 128 plus its number, so SIGKILL (9) gives 137.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.exitCode = 128 + WTERMSIG(status);
  return result;
}

std::string msgFile(const std::string& from, const std::string& to, const std::string& subject,
                    const std::string& date, const std::string& body) {
  // A header of 190 zero bytes with the fields laid over it at fixed offsets, followed by the
  // body. The zeros behind a short field end it: "Al" at 0 leaves bytes 2 to 35 zero. `from` and
  // `to` have 36 bytes each, `subject` 72 and `date` 46, terminator included.
  std::string raw(190, '\0');
  auto put = [&](size_t at, const std::string& field) { raw.replace(at, field.size(), field); };
  put(0, from);
  put(36, to);
  put(72, subject);
  put(144, date);
  return raw + body;
}

std::string crlf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    // Adds a carriage return before every newline, even one that already has it, so the text
    // should come with bare newlines.
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

const char* quarloBinary() { return QUARLO_BIN; }
const char* qmsgBinary() { return QMSG_BIN; }

// Gives the environment entries for running with a set clock, to be passed on to run. An empty
// list means that the clock cannot be set here, because the build uses AddressSanitizer or the
// library cannot be read.
std::vector<std::string> fakedClock(const std::string& when) {
  static const char kLibrary[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
#if defined(__SANITIZE_ADDRESS__)
  return {};
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return {};
#endif
#endif
  if (access(kLibrary, R_OK) != 0) return {};
  // The "@" makes the clock start at `when` and go on running from there.
  return {std::string("LD_PRELOAD=") + kLibrary, "FAKETIME=@" + when};
}

namespace {

const char kStrace[] = "/usr/bin/strace";

// The calls of a trace written with -f: lines "PID name(...", one a call (a
// call another thread interrupted goes on in a "<... resumed>" line).
int countCalls(const std::string& trace, const std::string& calls) {
  std::vector<std::string> names;
  std::stringstream list(calls);
  // The bracket makes the whole name count: "open(" does not match a line with "openat(".
  for (std::string name; std::getline(list, name, ',');) names.push_back(name + "(");
  int count = 0;
  std::stringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    // Skips the process number to reach the name. A resumed line has "<" here and matches nothing,
    // so an interrupted call is counted once.
    size_t at = line.find_first_not_of("0123456789 ");
    if (at == std::string::npos) continue;
    for (const std::string& name : names) {
      if (line.compare(at, name.size(), name) == 0) {
        ++count;
        break;
      }
    }
  }
  return count;
}

}  // namespace

// Ask this before using the helpers below that run strace; without it their child ends with 127.
bool canKillAtCalls() { return access(kStrace, X_OK) == 0; }

RunResult runCountingCalls(const Sandbox& box, const std::string& calls,
                           const std::string& binary, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, int* count) {
  // Writing the trace to a file keeps it out of the program's own error output, which run
  // collects. The file lies in the sandbox for the length of the run, so the program could see it
  // there.
  std::vector<std::string> traced = {"-f", "-o", box.path(".calls"), "-e", "trace=" + calls,
                                     binary};
  traced.insert(traced.end(), args.begin(), args.end());
  RunResult r = box.run(kStrace, traced, env);
  *count = countCalls(box.read(".calls"), calls);
  // Removed so that later looks at the sandbox find only what the program left.
  box.remove(".calls");
  return r;
}

RunResult runTracingCalls(const Sandbox& box, const std::string& calls,
                          const std::string& binary, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, std::string* trace) {
  // With -xx strings are written in hexadecimal, and -s 64 cuts each one after 64 bytes.
  std::vector<std::string> traced = {"-f", "-xx", "-s", "64", "-o", box.path(".calls"),
                                     "-e", "trace=" + calls, binary};
  traced.insert(traced.end(), args.begin(), args.end());
  RunResult r = box.run(kStrace, traced, env);
  *trace = box.read(".calls");
  box.remove(".calls");
  return r;
}

RunResult runTampered(const Sandbox& box, const std::vector<std::string>& tampering,
                      const std::string& binary, const std::vector<std::string>& args,
                      const std::vector<std::string>& env) {
  std::vector<std::string> traced = {"-f", "-o", "/dev/null"};
  // The extra options must come before the binary, since strace takes what follows that as the
  // program's arguments.
  traced.insert(traced.end(), tampering.begin(), tampering.end());
  traced.push_back(binary);
  traced.insert(traced.end(), args.begin(), args.end());
  return box.run(kStrace, traced, env);
}

RunResult runOnFullDisk(const Sandbox& box, unsigned long long limit, const std::string& binary,
                        const std::vector<std::string>& args) {
  rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Only the soft limit is lowered, so the old value can be restored without privileges. It limits
  // the size of each file, not the total written.
  small.rlim_cur = rlim_t(limit);
  // The child inherits both the limit and the ignored signal, so a write beyond the limit fails
  // with an error instead of ending the program.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &small);
  RunResult r = box.run(binary, args);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  return r;
}

RunResult runKilledAtCall(const Sandbox& box, const std::string& calls, int k,
                          const std::string& binary, const std::vector<std::string>& args,
                          const std::vector<std::string>& env) {
  // Kills the program at its k-th matching call, counted from 1. With calls "write" and k = 3 the
  // option reads "inject=write:signal=KILL:when=3". runCountingCalls with the same calls shows how
  // far k can usefully go.
  return runTampered(box,
                     {"-e", "trace=" + calls, "-e",
                      "inject=" + calls + ":signal=KILL:when=" + std::to_string(k)},
                     binary, args, env);
}

}  // namespace testing_support
