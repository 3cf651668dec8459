// Everything a run changes on disk goes through one RunEffects object. A
// normal run's (realEffects) carries the changes out; a dry run's records
// them and changes nothing (search/dry_run.h). The driver picks one of the
// two when it reads the command line; the scan, the evaluation and the pass
// loop only ever talk to the one they were given.
#ifndef QUARLO_SEARCH_EFFECTS_H_
#define QUARLO_SEARCH_EFFECTS_H_

#include <cstddef>
#include <cstdint>

#include "config/model.h"
#include "msgbase/area.h"
#include "msgbase/indexed.h"

struct ScanContext;

class RunEffects {
 public:
  virtual ~RunEffects() = default;

  // The pass loop.
  // Opens the log for appending; false when it cannot be opened.
  virtual bool openLog(const char* name) = 0;
  // Writes the compiled configuration of the pass.
  virtual void writeCompiled(uint16_t passNumber) = 0;
  // Removes a file the run no longer wants: the batch file of an earlier
  // run, a compiled file that was not finished.
  virtual void removeFile(const char* path) = 0;
  // The archiver step of the pass.
  virtual void archive(uint16_t passNumber) = 0;

  // The areas. openArea gives the message base of a configured area, none
  // when it does not open; its deletions are the run's deletions.
  virtual MsgArea* openArea(const AreaEntry& area) = 0;
  // After an area's scan: its output files closed, empty ones removed.
  virtual void finishArea(AreaEntry* area) = 0;

  // The evaluation. A group matched the current message...
  virtual void groupMatched(const ScanContext& scan, int position) = 0;
  // ...and its block goes to the group's output file.
  virtual void extract(ScanContext* scan, int position) = 0;
  // The scan is done with the current message, which it deleted (or, in an
  // indexed base, queued for deletion) or not.
  virtual void messageDone(const ScanContext& scan, bool deleted) = 0;
  // The deletions a scan of an indexed base gathered, applied as one batch
  // (as indexedDeleteExamined does).
  virtual void deleteExamined(MsgArea* area, IndexedDeletion* items, size_t count,
                              uint32_t resumeAfterId, uint32_t* resumeNumber) = 0;

  // The run ends, whatever its exit code.
  virtual void runEnds() = 0;
};

// The effects of a normal run.
RunEffects& realEffects();

#endif  // QUARLO_SEARCH_EFFECTS_H_
