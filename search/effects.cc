/*
 * Carries out each step of a run by forwarding it to the routine that does the work. Extraction
 * opens a group's output slot on demand and writes through it, and finishing the area releases
 * those slots. The hooks that merely report progress do nothing here.
 */
#include "search/effects.h"

#include "config/compiled.h"
#include "output/archiver.h"
#include "output/extract_writer.h"
#include "output/slots.h"
#include "platform/file.h"
#include "search/area_scan.h"
#include "status/log.h"

namespace {

class RealEffects : public RunEffects {
 public:
  // The leading :: is needed: without it the method would call itself.
  bool openLog(const char* name) override { return ::openLog(name); }
  void writeCompiled(uint16_t passNumber) override { ::writeCompiled(passNumber); }
  void removeFile(const char* path) override { platform::deleteFile(path); }
  void archive(uint16_t passNumber) override { runArchiver(passNumber); }

  MsgArea* openArea(const AreaEntry& area) override {
    const char* path = area.path.c_str();
    // The marker is stripped, so "$C:\IDX\TECH" opens C:\IDX\TECH as an indexed base; an unmarked
    // or empty path falls through to the directory case.
    if (path[0] == '$') return areaOpen(path + 1, AO_EXISTING, AREA_INDEXED | AREA_SEQUENTIAL);
    if (path[0] == '#') return areaOpen(path + 1, AO_EXISTING, AREA_JAM | AREA_SEQUENTIAL);
    return areaOpen(path, AO_EXISTING, AREA_DIRECTORY | AREA_SEQUENTIAL);
  }
  void finishArea(AreaEntry* area) override {
    // Released first, as blocks may stay buffered until their file closes.
    releaseSlots(area);
    removeEmptyOutputs(*area);
  }

  void groupMatched(const ScanContext&, int) override {}
  void extract(ScanContext* scan, int position) override {
    AreaEntry* area = scan->area;
    FlagGroup& group = area->groups[position];
    // group refers into the area, so a slot assigned there is seen by the range check below.
    if (group.slot == -1) openSlot(area, position);
    if (group.slot < 0 || group.slot >= SLOT_COUNT) return;
    writeExtract(slotHandles[group.slot], scan->header, scan->text, *area);
    group.written = 1;
  }
  void messageDone(const ScanContext&, bool) override {}
  void deleteExamined(MsgArea* area, IndexedDeletion* items, size_t count,
                      uint32_t resumeAfterId, uint32_t* resumeNumber) override {
    indexedDeleteExamined(area, items, count, resumeAfterId, resumeNumber);
  }

  void runEnds() override {}
};

}  // namespace

RunEffects& realEffects() {
  // Built on the first call and shared by all callers, who must not delete it.
  static RealEffects effects;
  return effects;
}
