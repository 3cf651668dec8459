// Flag groups against one message: the attribute masks, the AND/OR walk
// over the terms, and the actions of a match.
#ifndef QUARLO_SEARCH_EVALUATE_H_
#define QUARLO_SEARCH_EVALUATE_H_

#include <cstdint>

#include "config/model.h"
#include "search/area_scan.h"

// Evaluates the group at `position` of the current area against the current
// message and carries out its actions when it matches.
void evaluateGroup(ScanContext* scan, int position);

// The four attribute masks against bits 0-15 of `attributes`.
bool attributesPass(const FlagGroup& group, uint32_t attributes);

// Whether the term occurs in one of the subjects the group's flags select.
bool matchTerm(ScanContext* scan, const FlagGroup& group, const SearchTerm& term);

// The term walk: the position of the term that completes a match, or -1.
int matchingTerm(ScanContext* scan, const FlagGroup& group);

// True when no term of the current area can occur in the current message:
// every group that is not an every-message group then answers -1, and need
// not be walked. False when that cannot be told (yet). Goes by the scan's
// `searchedSubjects`.
bool noTermCanOccur(ScanContext* scan);

// The actions of a match completed at term `term`; false when the message
// text was needed and does not fit.
bool onGroupMatch(ScanContext* scan, int position, int term);

// Builds the "subj: ", "to: " and "from: " subjects from the header.
void buildSubjects(ScanContext* scan);
// The same into lines of kSubjectLineSize, kToLineSize and kFromLineSize,
// with their lengths in `lengths` (subject, to, from) when it is given.
void buildSubjectLines(const MsgHeader& header, char* subjectLine, char* toLine, char* fromLine,
                       size_t* lengths = nullptr);

// For a message handed over whole (its text in the `span` bytes at `text`,
// up to the first NUL among them), the answer of every group of `area` in
// order, as evaluateGroup works it out before it acts: -1 when the attribute masks
// fail or no term matches, else matchingTerm's term (0 for an every-message
// group). `terms` was prepared on `area`; `hits` is the caller's own, so
// threads may ask at once.
void groupAnswers(const AreaEntry& area, const AreaTerms& terms, TermHits* hits,
                  const MsgHeader& header, const char* text, size_t span, int16_t* answers);

// The second half of evaluateGroup: the actions of group `position` for a
// match completed at `term`, nothing for -1.
void applyGroupAnswer(ScanContext* scan, int position, int term);

// Room for a match description and its NUL; longer ones are cut.
constexpr size_t kDescriptionSize = 256;
// The text of the "#Found in" line: the terms of the matching chain, or
// "FloobyDust", with " (Deleted)" for a delete group, capitalised.
void describeMatch(const FlagGroup& group, int term, char* out);

#endif  // QUARLO_SEARCH_EVALUATE_H_
