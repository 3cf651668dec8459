// Flag-group lines: the lines inside an area or `all` block.
#ifndef QUARLO_CONFIG_GROUP_LINE_H_
#define QUARLO_CONFIG_GROUP_LINE_H_

#include "config/model.h"

// Reads one cleaned, macro-expanded line of an open block. A line whose
// first word is empty ends the block: nothing is added and the answer is
// false. Otherwise one FlagGroup is appended to record->groups (and
// record->needsText set for an M or F group) and the answer is true; every
// problem in the line ends the run. Messages quote config.lineNumber.
bool readGroupLine(const char* line, AreaEntry* record);

#endif  // QUARLO_CONFIG_GROUP_LINE_H_
