// The walk over one area's messages.
#ifndef QUARLO_SEARCH_AREA_SCAN_H_
#define QUARLO_SEARCH_AREA_SCAN_H_

#include <cstdint>

#include "config/model.h"

enum class DateFilter { All = 0, Today = 1, Yesterday = 2 };

// What the run driver hands the scan for one pass.
struct ScanOptions {
  DateFilter dateFilter = DateFilter::All;
  bool dateDebug = false;
  char* textBuffer = nullptr;
  uint32_t textBufferSize = 0;
};

// Makes `area` the current area and opens it; false when it cannot be opened.
bool openArea(AreaEntry* area);
// Scans the current area.
void scanArea(const ScanOptions& options);
// Closes the current area.
void closeArea();

#endif  // QUARLO_SEARCH_AREA_SCAN_H_
