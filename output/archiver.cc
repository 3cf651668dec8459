/*
 * Turns each group that is flagged for archiving and was written into one archiver command. The
 * command comes from a configured template with the group's paths filled in. If a batch file is
 * configured, the commands are appended to it for a later run; otherwise each one is run at once.
 * The walk over areas and groups reaches the outside only through an ArchiveActions, so a caller
 * can pass its own in place of RealActions. Failures are logged and not returned.
 */
#include "output/archiver.h"

#include <string>
#include <vector>

#include "status/log.h"
#include "output/slots.h"
#include "platform/file.h"
#include "platform/process.h"

namespace {

const char kBatchOpenError[] = "!Error opening `%s' for write!";
const char kBatchWriteError[] = "!Error writing `%s'!";
const char kNoArchiver[] = "!No archiving program specified, yet 'A' flag used!";
const char kCommandTooLong[] = "!Archiver command for `%s' too long; not archived!";
const char kBatchCommand[] = ":Cmd: `%s'";
const char kExecuting[] = ":Executing `%s'";
const char kNotFound[] = "!Check your PATH; Archiver not found!";
const char kNoMemory[] = "!Not enough memory to execute archiver!";
const char kExecFailed[] = "!Error executing archiver!";
const char kErrorLevel[] = "!Archiver returned errorlevel %d!";

// The marker bytes the configuration reader leaves after an '@' for the
// reserved names "archive" and "extract".
constexpr unsigned char kMarkArchive = 0xFD;
constexpr unsigned char kMarkExtract = 0xFE;

bool isWordBreak(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Quotes are ordinary characters here: `a "b c"` gives three words, `a`, `"b` and `c"`. An empty
// or blank command gives no words.
std::vector<std::string> splitWords(const std::string& command) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < command.size()) {
    while (i < command.size() && isWordBreak(command[i])) ++i;
    size_t start = i;
    while (i < command.size() && !isWordBreak(command[i])) ++i;
    // Trailing blanks leave `i` equal to `start` at the end of the command; without the test they
    // would add an empty last word.
    if (i > start) words.push_back(command.substr(start, i - start));
  }
  return words;
}

// The batch file of the step, when there is one. Write failures are
// gathered and reported once at the close, so that a full disk does not
// leave a half-written batch behind without a word.
class BatchFile {
 public:
  bool open(const char* name) {
    name_ = name;
    // Opened for appending, so a later pass adds its commands after those already in the file.
    handle_ = platform::openAppendText(name);
    return handle_ >= 0;
  }
  bool isOpen() const { return handle_ >= 0; }

  void writeLine(const std::string& line) {
    std::string text = line + "\n";
    // A short write counts as a failure too, not just an error return.
    if (platform::writeFile(handle_, text.data(), text.size()) != static_cast<long>(text.size())) {
      failed_ = true;
    }
  }

  // Does nothing without an open handle, so the explicit close and the destructor's may both run
  // and the error is logged once at most. Flush and close are checked as well, since buffered text
  // may fail to reach the disk only then.
  void close() {
    if (handle_ < 0) return;
    if (!platform::flushFile(handle_)) failed_ = true;
    if (!platform::closeFile(handle_)) failed_ = true;
    handle_ = -1;
    if (failed_) logMessage(kBatchWriteError, name_.c_str());
  }

  ~BatchFile() { close(); }

 private:
  std::string name_;
  int handle_ = -1;
  bool failed_ = false;
};

// `exitCode` is looked at only when the program ran. Every outcome ends in a log line at most, so
// the caller goes on with the next group.
void runDirect(const std::string& command) {
  std::vector<std::string> words = splitWords(command);
  int exitCode = 0;
  switch (platform::runProgram(words, &exitCode)) {
    case platform::SpawnResult::kRan:
      if (exitCode != 0) logMessage(kErrorLevel, exitCode);
      break;
    case platform::SpawnResult::kNotFound:
      logMessage("%s", kNotFound);
      break;
    case platform::SpawnResult::kNoMemory:
      logMessage("%s", kNoMemory);
      break;
    case platform::SpawnResult::kFailed:
      logMessage("%s", kExecFailed);
      break;
  }
}

// A command line is held to 255 characters, a direct run to 63 words. A
// command cut at that size could name a different archive or file than the
// sysop meant, so one that does not fit is refused instead.
bool fits(const std::string& command, bool direct) {
  if (command.size() > kMaxArcCommand) return false;
  // The word limit matters only for a direct run; a batch line is written whole and never split.
  return !direct || splitWords(command).size() <= kMaxArcWords;
}

}  // namespace

// Works in one pass: inserted paths are not scanned again, so an '@' inside a path stays as it is.
// With the archive path `A.ZIP`, the template `pk @<FD>` becomes `pk A.ZIP`. An '@' before any
// other byte is copied unchanged, and a null template gives an empty string.
std::string expandArcCommand(const char* commandTemplate, const FlagGroup& group) {
  std::string out;
  if (commandTemplate == nullptr) return out;
  for (const char* p = commandTemplate; *p != '\0'; ++p) {
    if (*p == '@') {
      // At the last character `p[1]` is the terminating zero, so the read stays inside the string.
      // The cast is needed because a signed char holding 0xFD would be negative and never equal
      // the marker.
      unsigned char next = static_cast<unsigned char>(p[1]);
      if (next == kMarkArchive) {
        out.append(group.archivePath.view());
        ++p;
        continue;
      }
      if (next == kMarkExtract) {
        out.append(group.outputPath.view());
        ++p;
        continue;
      }
    }
    out.push_back(*p);
  }
  return out;
}

namespace {

class RealActions : public ArchiveActions {
 public:
  bool openBatch(const char* name, bool firstPass) override {
    if (!batch_.open(name)) return false;
    // Later passes append to the same file, so the line is needed only at its top.
    if (firstPass) batch_.writeLine("echo off");
    return true;
  }
  void batchCommand(const std::string& command, const std::string* onError) override {
    logMessage(kBatchCommand, command.c_str());
    batch_.writeLine(command);
    // Must directly follow the command, whose exit code it tests; `if errorlevel 1` holds for 1
    // and anything higher.
    if (onError != nullptr) batch_.writeLine("if errorlevel 1 " + *onError);
  }
  void closeBatch() override { batch_.close(); }
  void runCommand(const std::string& command) override {
    logMessage(kExecuting, command.c_str());
    runDirect(command);
  }

 private:
  BatchFile batch_;
};

}  // namespace

void runArchiver(uint16_t passNumber) {
  RealActions actions;
  runArchiver(passNumber, actions);
}

void runArchiver(uint16_t passNumber, ArchiveActions& actions) {
  // The batch file is closed on every way out of the step.
  struct Closer {
    ArchiveActions& actions;
    // Also runs in direct mode and after a failed open, so closeBatch must accept having no batch
    // open.
    ~Closer() { actions.closeBatch(); }
  } closer{actions};
  const bool batchMode = !config.arcBatch.empty();
  if (batchMode && !actions.openBatch(config.arcBatch.c_str(), passNumber == 1)) {
    logMessage(kBatchOpenError, config.arcBatch.c_str());
    return;
  }

  for (AreaEntry& area : config.areas) {
    resolveSharedArchive(&area);
    for (FlagGroup& group : area.groups) {
      if (!(group.flags & GF_ARCHIVE)) continue;
      // Tested only once a flagged group turns up, so a configuration that archives nothing needs
      // no archiver. It comes before the `written` test, so the message appears even if that group
      // got no output, and the return keeps it to one per call.
      if (config.archiver.empty()) {
        logMessage("%s", kNoArchiver);
        return;
      }
      if (!group.written) continue;

      std::string command = expandArcCommand(config.archiver.c_str(), group);
      if (batchMode) {
        std::string onError;
        if (!config.arcError.empty()) onError = expandArcCommand(config.arcError.c_str(), group);
        // The command and its error line stand or fall together: if either is too long, neither is
        // written and the next group follows. An empty `onError` always fits.
        if (!fits(command, false) || !fits(onError, false)) {
          logMessage(kCommandTooLong, group.outputPath.c_str());
          continue;
        }
        actions.batchCommand(command, config.arcError.empty() ? nullptr : &onError);
      } else {
        if (!fits(command, true)) {
          logMessage(kCommandTooLong, group.outputPath.c_str());
          continue;
        }
        actions.runCommand(command);
      }
    }
  }
}
