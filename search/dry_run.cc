/*
 * Reports what a run would change instead of changing it, as the set of effects that the scan
 * calls. For an area, openArea starts a report and hands back a deletion view laid over the real
 * base. For a message, groupMatched queues matches in pending_, extract marks them, and
 * messageDone turns them into counts and printable lines. finishArea prints the report, and
 * runEnds sums all reports into one table. The order matters, since the steps after openArea work
 * on the last entry of areas_.
 */
#include "search/dry_run.h"

#include <cstring>

#include "config/compiled.h"
#include "output/archiver.h"
#include "output/slots.h"
#include "platform/file.h"
#include "search/area_scan.h"
#include "status/log.h"
#include "support/files.h"
#include "support/tokens.h"

namespace {

const char kNotice[] = "Dry run: nothing on disk is changed; what a run would do is shown.\n\n";
const char kAreaLine[] = "Dry run: area %s%s: %u examined, %u passed the date filter\n";
const char kLeftAsideLine[] =
    "  %u file(s) that a killed run left aside would be put back as messages under free "
    "numbers, and examined\n";
const char kGroupLine[] = "  %s: %u matched\n";
const char kMoreLine[] = "    ... and %u more (/D lists them all)\n";
const char kEmptyOutput[] = "  would remove the empty output file %s\n";
const char kBatchLine[] = "Dry run: the batch file %s would get: %s\n";
const char kRunLine[] = "Dry run: would run the archiver: %s\n";
const char kTableHead[] = "\n%-*s %8s %8s %8s\n";
const char kTableArea[] = "%s%s\n";
const char kTableRow[] = "  %-*s %8u %8u %8u\n";
const char kTableTotal[] = "%-*s %8u %8u %8u\n";
const char kNothingChanged[] = "Nothing on disk was changed.\n\n";

// Table rows are indented by two, so the head and the total use kLabelWidth + 2 to keep the number
// columns in line.
constexpr int kLabelWidth = 44;

// The length is bounded because a header field that fills its whole array has no terminating zero.
std::string field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

// runArchiver decides on the commands as usual; these actions print them where others would write
// or run them.
class DryArchiveActions : public ArchiveActions {
 public:
  bool openBatch(const char* name, bool) override {
    name_ = name;
    return platform::mayAppend(name);
  }
  // The error step is printed as a batch line of its own, such as "if errorlevel 1 " followed by
  // the command.
  void batchCommand(const std::string& command, const std::string* onError) override {
    consolePrintf(kBatchLine, name_.c_str(), command.c_str());
    if (onError != nullptr) {
      consolePrintf(kBatchLine, name_.c_str(), ("if errorlevel 1 " + *onError).c_str());
    }
  }
  void closeBatch() override {}
  void runCommand(const std::string& command) override {
    consolePrintf(kRunLine, command.c_str());
  }

 private:
  std::string name_;
};

}  // namespace

DryRun::DryRun(bool listAll) : listAll_(listAll) {
  platform::setChangesRefused(true);
  consoleText(kNotice);
}

// The refusal is lifted whatever it was before, so two DryRun objects must not overlap: the first
// to go would lift it for both.
DryRun::~DryRun() { platform::setChangesRefused(false); }

// A normal run that cannot open its log ends at once; the dry run ends the
// same way, but opens nothing: its status lines reach the console only.
bool DryRun::openLog(const char* name) { return platform::mayAppend(name); }

void DryRun::writeCompiled(uint16_t passNumber) { previewCompiled(passNumber); }

void DryRun::removeFile(const char*) {}

// Relies on the `written` marks that extract leaves on the groups during the pass.
void DryRun::archive(uint16_t passNumber) {
  DryArchiveActions actions;
  runArchiver(passNumber, actions);
}

MsgArea* DryRun::openArea(const AreaEntry& area) {
  AreaReport report;
  report.path = area.path.c_str();
  report.description = area.description.c_str();
  for (const FlagGroup& group : area.groups) {
    GroupReport g;
    g.lineNumber = group.lineNumber;
    g.lineText = group.lineText;
    g.outputPath = group.outputPath.c_str();
    g.flags = group.flags;
    report.groups.push_back(std::move(g));
  }
  // The report is stored before the base is opened, so that an area that fails to open still
  // appears in the table as "(not opened)".
  areas_.push_back(std::move(report));
  pending_.clear();

  MsgArea* base = realEffects().openArea(area);
  if (base == nullptr) return nullptr;
  // Listings of one base that differ in case only, such as C:\Msg\Echo and C:\MSG\ECHO, share one
  // record of deletions. The view is given a pointer into the map, which stays valid because
  // std::map does not move its entries when others are added.
  std::string key = area.path.c_str();
  asciiUpperInPlace(&key);
  MsgArea* view = openDeletionView(base, &deletions_[key]);
  if (view == nullptr) {
    // The caller gets null and so has nothing to close; the base must be closed here.
    base->ops.areaClose(base);
    return nullptr;
  }
  areas_.back().opened = true;
  areas_.back().leftAside = base->leftAside;
  return view;
}

void DryRun::finishArea(AreaEntry* area) {
  if (areas_.empty()) return;
  printArea(areas_.back());
  // A normal run removes an output file of the area that stayed empty.
  for (int p = 0; p < area->groupCount(); ++p) {
    const FlagGroup& group = area->groups[p];
    if (group.prevShare != p || !group.outputPath.present()) continue;
    // The size on disk cannot tell, since the dry run wrote nothing: a file may be empty now that
    // a normal run would have filled. Any group of the area may share the file, so all their
    // extract counts are searched.
    bool written = false;
    for (const GroupReport& g : areas_.back().groups) {
      if (g.extracted > 0 && strcasecmp(g.outputPath.c_str(), group.outputPath.c_str()) == 0) {
        written = true;
      }
    }
    if (!written && fileSize(group.outputPath.c_str()) == 0) {
      consolePrintf(kEmptyOutput, group.outputPath.c_str());
    }
  }
}

// The match is only queued, because whether it leads to an extract or a deletion is known later.
void DryRun::groupMatched(const ScanContext& scan, int position) {
  if (areas_.empty()) return;
  Match match;
  match.position = position;
  match.baseNumber = baseNumberOf(scan.msgArea, scan.number);
  pending_.push_back(match);
}

void DryRun::extract(ScanContext* scan, int position) {
  FlagGroup& group = scan->area->groups[position];
  const std::string path = group.outputPath.c_str();
  // A path is checked at its first extract, which is when a bad output folder has to end the run.
  if (outputsChecked_.count(path) == 0) {
    checkOutputFile(group);
    outputsChecked_[path] = true;
  }
  // The archiver step of the pass archives what a normal run wrote.
  group.written = 1;
  for (Match& match : pending_) {
    if (match.position == position) match.extracted = true;
  }
}

void DryRun::messageDone(const ScanContext& scan, bool deleted) {
  if (areas_.empty()) return;
  AreaReport& area = areas_.back();
  if (scan.scan.headerRead) ++area.examined;
  if (scan.scan.passedFilter) ++area.passed;
  const std::string from = field(scan.header.fromName, sizeof scan.header.fromName);
  const std::string subject = field(scan.header.subject, sizeof scan.header.subject);
  // One message may have matched several groups; each match is counted and listed under its own
  // group.
  for (const Match& match : pending_) {
    if (match.position < 0 || match.position >= static_cast<int>(area.groups.size())) continue;
    GroupReport& group = area.groups[match.position];
    ++group.matched;
    std::string actions;
    auto add = [&actions](const std::string& action) {
      actions += (actions.empty() ? "" : ", ") + action;
    };
    if (match.extracted) {
      ++group.extracted;
      add("extract to " + group.outputPath);
    }
    if (group.flags & GF_DELETE) {
      if (deleted) ++group.deleted;
      add(deleted ? "delete" : "not deleted");
    }
    if (group.flags & GF_LOG) add("log");
    if (actions.empty()) add("no action");
    // The limit comes after the counters, so totals include what is not listed: of 25 matches, 20
    // are listed and `unlisted` becomes 5.
    if (!listAll_ && group.listed.size() >= kListedPerGroup) {
      ++group.unlisted;
      continue;
    }
    std::string line = "    #" + std::to_string(scan.number);
    // The two numbers differ once earlier deletions are hidden by the view: with one message gone
    // before it, base number 5 is met as #4 and shown as "#4 (now #5)".
    if (match.baseNumber != 0 && match.baseNumber != scan.number) {
      line += " (now #" + std::to_string(match.baseNumber) + ")";
    }
    line += " " + actions + ": from \"" + from + "\", subject \"" + subject + "\"\n";
    group.listed.push_back(std::move(line));
  }
  pending_.clear();
}

void DryRun::deleteExamined(MsgArea* area, IndexedDeletion* items, size_t count,
                            uint32_t resumeAfterId, uint32_t* resumeNumber) {
  std::vector<uint32_t> numbers(count);
  std::vector<uint16_t> results(count);
  for (size_t i = 0; i < count; ++i) numbers[i] = items[i].number;
  // The deletion goes through the view, which records it; results come back in the order of
  // `items`.
  deleteTogether(area, numbers.data(), count, results.data());
  for (size_t i = 0; i < count; ++i) items[i].result = results[i];
  if (resumeNumber == nullptr) return;
  // The base itself is unchanged, so its numbers are those the view started from.
  MsgArea* base = viewedArea(area);
  // The id is looked up in the base and the number found is then converted to the numbering of the
  // view. Without an id, a base or a find, 0 is converted.
  const int32_t last = base != nullptr && resumeAfterId != 0
                           ? base->ops.idToNumber(base, resumeAfterId, ID_PREVIOUS)
                           : 0;
  *resumeNumber = viewCountUpTo(area, last > 0 ? static_cast<uint32_t>(last) : 0);
}

std::string DryRun::groupLabel(const GroupReport& group, int position) {
  // A line number of 0 marks a group without a kept line; it is named by position, counted from 1.
  if (group.lineNumber == 0) {
    return "group " + std::to_string(position + 1) + " (compiled; its line is not kept)";
  }
  return "line " + std::to_string(group.lineNumber) + ": " + group.lineText;
}

void DryRun::printArea(const AreaReport& area) const {
  const std::string description = area.description.empty() ? "" : " \"" + area.description + "\"";
  consolePrintf(kAreaLine, area.path.c_str(), description.c_str(), area.examined, area.passed);
  if (area.leftAside > 0) consolePrintf(kLeftAsideLine, area.leftAside);
  for (size_t p = 0; p < area.groups.size(); ++p) {
    const GroupReport& group = area.groups[p];
    if (group.matched == 0) continue;
    consolePrintf(kGroupLine, groupLabel(group, static_cast<int>(p)).c_str(), group.matched);
    for (const std::string& line : group.listed) consoleText(line.c_str());
    if (group.unlisted > 0) consolePrintf(kMoreLine, group.unlisted);
  }
}

void DryRun::runEnds() {
  // The table is printed once, however often this is called, and not at all if no area was taken
  // up.
  if (tableShown_ || areas_.empty()) return;
  tableShown_ = true;
  uint32_t matched = 0;
  uint32_t extracted = 0;
  uint32_t deleted = 0;
  consolePrintf(kTableHead, kLabelWidth + 2, "Dry run totals", "matched", "extract", "delete");
  for (const AreaReport& area : areas_) {
    consolePrintf(kTableArea, area.path.c_str(), area.opened ? "" : " (not opened)");
    for (size_t p = 0; p < area.groups.size(); ++p) {
      const GroupReport& group = area.groups[p];
      std::string label = groupLabel(group, static_cast<int>(p));
      // A label of 50 characters becomes its first 41 and "...", 44 in all.
      if (label.size() > size_t{kLabelWidth}) label = label.substr(0, kLabelWidth - 3) + "...";
      consolePrintf(kTableRow, kLabelWidth, label.c_str(), group.matched, group.extracted,
                    group.deleted);
      // These add up matches, not messages: a message matched by two groups counts twice.
      matched += group.matched;
      extracted += group.extracted;
      deleted += group.deleted;
    }
  }
  consolePrintf(kTableTotal, kLabelWidth + 2, "Total", matched, extracted, deleted);
  consoleText(kNothingChanged);
}
