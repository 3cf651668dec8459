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

// The archiver step of one pass, after the areas of the pass were scanned.
void runArchiver(uint16_t passNumber);

// The command for one group: the template with its archive and extract
// markers replaced by the group's paths; "" for no template.
std::string expandArcCommand(const char* commandTemplate, const FlagGroup& group);

#endif  // QUARLO_OUTPUT_ARCHIVER_H_
