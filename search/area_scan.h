// The walk over one area's messages.
#ifndef QUARLO_SEARCH_AREA_SCAN_H_
#define QUARLO_SEARCH_AREA_SCAN_H_

#include <cstddef>
#include <cstdint>

#include "config/model.h"
#include "config/prefilter.h"
#include "msgbase/area.h"
#include "msgbase/header.h"
#include "platform/clock.h"
#include "search/effects.h"
#include "support/dates.h"

enum class DateFilter { All = 0, Today = 1, Yesterday = 2 };

// What the run driver hands the scan for one pass.
struct ScanOptions {
  DateFilter dateFilter = DateFilter::All;
  bool dateDebug = false;
  char* textBuffer = nullptr;
  uint32_t textBufferSize = 0;
  // Where extracts and the end of each message go; none: a normal run's.
  RunEffects* effects = nullptr;
};

// Makes `area` the current area and opens it through `effects`; false when
// it cannot be opened.
bool openArea(AreaEntry* area, RunEffects& effects = realEffects());
// Scans the current area.
void scanArea(const ScanOptions& options);
// Closes the current area. Does nothing when none is open.
void closeArea();

// ---- the state of the scan, shared with the group evaluation ----------

// The flags of the current message, reset for each message.
struct MessageScan {
  bool textLoaded = false;
  bool textMeasured = false;  // textSize holds the loaded text's size
  bool deleteRequested = false;
  bool stopGroups = false;
  // loadText found that the text does not fit; it is not tried again.
  bool textTooLong = false;
  bool headerRead = false;
  bool passedFilter = false;
};

// Sizes of the search subjects built from the header: the prefix, the whole
// header field and a NUL.
constexpr size_t kSubjectLineSize = 79;  // "subj: " + subject
constexpr size_t kToLineSize = 41;       // "to: " + toName
constexpr size_t kFromLineSize = 43;     // "from: " + fromName

struct ScanContext {
  AreaEntry* area = nullptr;      // the current configured area
  MsgArea* msgArea = nullptr;     // its open message base
  MsgHandle* message = nullptr;   // the open message, while one is open
  uint32_t number = 0;            // its number
  uint32_t textLength = 0;
  // Bytes of the loaded text before its first NUL: what the searches see,
  // measured once per message rather than once per term, and only once a
  // search needs it (see loadedTextSize).
  uint32_t textSize = 0;
  // Bytes of the loaded text that the prefilter passes over, a NUL at
  // text[textSpan]: from textSize up to the end of the bytes the message
  // holds in place. Whatever stands after the first NUL can only make the
  // prefilter answer "may occur" more often, never less, so that the NUL is
  // looked for only when a term may occur.
  uint32_t textSpan = 0;
  // The current message's header: not read for one whose read-ahead
  // answers say that no group matched, when no date dump or filter wants it.
  MsgHeader header;
  char* textBuffer = nullptr;
  uint32_t textBufferSize = 0;
  // The loaded text, textSize bytes and a NUL: in textBuffer, or where the
  // open message holds it.
  const char* text = nullptr;
  MessageScan scan;
  // The first of the area's groups that takes every message (the count of
  // groups when none does), for the scan of the area.
  int firstEveryGroup = 0;
  // What the area's terms say of the subjects its groups search (see
  // AreaTerms::searchedSubjects), for the scan of the area.
  unsigned searchedSubjects = 0;
  RunEffects* effects = nullptr;

  // The search subjects of the current message, built when first needed.
  bool subjectsReady = false;
  char subjectLine[kSubjectLineSize];
  char toLine[kToLineSize];
  char fromLine[kFromLineSize];
  size_t lineLengths[3] = {};  // of the three lines above, in their order

  // The current area's terms by subject, while scanMessages runs.
  AreaTerms terms;
};

// The context openArea, scanArea and closeArea work on.
ScanContext& currentScan();

// The scan of the area open in `scan` (scanArea on a given context).
void scanMessages(ScanContext* scan, const ScanOptions& options);

// Reads the current message's text into the text buffer, followed by a zero
// byte; false (after "!Not enough memory to read message #%d!") when it
// does not fit.
bool loadText(ScanContext* scan);

// textSize of the loaded text, measured at the first call for a message.
uint32_t loadedTextSize(ScanContext* scan);

// The date filters, against `now` or against runTime.
bool isToday(const PackedStamp& stamp, const platform::CalendarTime& now);
bool isYesterday(const PackedStamp& stamp, const platform::CalendarTime& now);
bool isToday(const PackedStamp& stamp);
bool isYesterday(const PackedStamp& stamp);

#endif  // QUARLO_SEARCH_AREA_SCAN_H_
