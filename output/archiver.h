// The archiver step: packing the extract files of groups with flag A.
#ifndef QUARLO_OUTPUT_ARCHIVER_H_
#define QUARLO_OUTPUT_ARCHIVER_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/model.h"

// The longest command line the step hands on (a 256-byte buffer with its
// terminator), and the most words a direct run passes to the archiver. A
// group whose command would exceed either is not archived and is reported,
// rather than run or written with a cut-off path.
constexpr size_t kMaxArcCommand = 255;
constexpr size_t kMaxArcWords = 63;

// Where the step's commands go. A normal run's actions write the batch file
// or run the archiver; a dry run's only report what they would do.
class ArchiveActions {
 public:
  virtual ~ArchiveActions() = default;
  // Opens the batch file for appending, with "echo off" on the first pass;
  // false when it cannot be opened.
  virtual bool openBatch(const char* name, bool firstPass) = 0;
  // One command for the batch file, and the line that runs `onError` when
  // the archiver fails (none: no such line).
  virtual void batchCommand(const std::string& command, const std::string* onError) = 0;
  virtual void closeBatch() = 0;
  // Runs the command at once.
  virtual void runCommand(const std::string& command) = 0;
};

// The archiver step of one pass, after the areas of the pass were scanned.
void runArchiver(uint16_t passNumber, ArchiveActions& actions);
// The same with the actions of a normal run.
void runArchiver(uint16_t passNumber);

// The command for one group: the template with its archive and extract
// markers replaced by the group's paths; "" for no template.
std::string expandArcCommand(const char* commandTemplate, const FlagGroup& group);

#endif  // QUARLO_OUTPUT_ARCHIVER_H_
