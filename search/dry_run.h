// The dry run (option N): the whole configuration is run, and what a normal
// run would change is reported instead of done.
//
// While a DryRun exists the platform refuses every change to the disk, so
// that even a path this recorder did not foresee cannot write. The recorder
// itself makes sure nothing is attempted: the log and the compiled file are
// only checked as a normal run would open them, extracts are counted, and
// the areas are scanned through deletion views, so that a message a normal
// run would delete is gone for the rest of the run (later groups of the
// same message still see it, as in a normal run) and every later number is
// the one a normal run would meet.
#ifndef QUARLO_SEARCH_DRY_RUN_H_
#define QUARLO_SEARCH_DRY_RUN_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "msgbase/deletion_view.h"
#include "search/effects.h"

class DryRun : public RunEffects {
 public:
  // With `listAll` (option D) every message is listed; otherwise at most
  // kListedPerGroup per group of an area.
  explicit DryRun(bool listAll);
  ~DryRun() override;
  DryRun(const DryRun&) = delete;
  DryRun& operator=(const DryRun&) = delete;

  static constexpr size_t kListedPerGroup = 20;

  bool openLog(const char* name) override;
  void writeCompiled(uint16_t passNumber) override;
  void removeFile(const char* path) override;
  void archive(uint16_t passNumber) override;

  MsgArea* openArea(const AreaEntry& area) override;
  void finishArea(AreaEntry* area) override;

  void groupMatched(const ScanContext& scan, int position) override;
  void extract(ScanContext* scan, int position) override;
  void messageDone(const ScanContext& scan, bool deleted) override;
  void deleteExamined(MsgArea* area, IndexedDeletion* items, size_t count,
                      uint32_t resumeAfterId, uint32_t* resumeNumber) override;

  // Prints the table of counts, once some area was taken up.
  void runEnds() override;

 private:
  struct GroupReport {
    uint16_t lineNumber = 0;
    std::string lineText;
    std::string outputPath;
    uint16_t flags = 0;
    uint32_t matched = 0;
    uint32_t extracted = 0;
    uint32_t deleted = 0;
    std::vector<std::string> listed;
    uint32_t unlisted = 0;
  };
  struct AreaReport {
    std::string path;
    std::string description;
    bool opened = false;
    uint32_t examined = 0;
    uint32_t passed = 0;
    uint32_t leftAside = 0;  // see MsgArea::leftAside
    std::vector<GroupReport> groups;
  };
  // A group's match of the current message, until the message is done.
  struct Match {
    int position = 0;
    bool extracted = false;
    uint32_t baseNumber = 0;
  };

  void printArea(const AreaReport& area) const;
  static std::string groupLabel(const GroupReport& group, int position);

  bool listAll_;
  bool tableShown_ = false;
  std::vector<AreaReport> areas_;
  std::vector<Match> pending_;
  // Per message base (its path as configured, in capitals), what a normal
  // run would have deleted from it so far in this run.
  std::map<std::string, RecordedDeletions> deletions_;
  // Output files already found to be openable.
  std::map<std::string, bool> outputsChecked_;
};

#endif  // QUARLO_SEARCH_DRY_RUN_H_
