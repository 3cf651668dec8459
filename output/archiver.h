// The archiver step: packing the extract files of groups with flag A.
#ifndef QUARLO_OUTPUT_ARCHIVER_H_
#define QUARLO_OUTPUT_ARCHIVER_H_

#include <cstdint>
#include <string>

#include "config/model.h"

// The archiver step of one pass, after the areas of the pass were scanned.
void runArchiver(uint16_t passNumber);

// The command for one group: the template with its archive and extract
// markers replaced by the group's paths; "" for no template.
std::string expandArcCommand(const char* commandTemplate, const FlagGroup& group);

#endif  // QUARLO_OUTPUT_ARCHIVER_H_
