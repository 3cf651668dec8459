// Per-pass preparation: date codes in terms and paths, shared output files.
#ifndef QUARLO_CONFIG_PREPARE_H_
#define QUARLO_CONFIG_PREPARE_H_

#include "config/model.h"

// Rewrites the texts of every area of the pass for runTime and links the
// groups of each area that share an output file.
void prepareForPass();

// Removes one level of '\' escapes in place.
void unescapeBackslashes(std::string* text);

// Links group `g` of `area` to the earlier groups with the same output path.
void linkSharedOutputs(AreaEntry* area, int g);

#endif  // QUARLO_CONFIG_PREPARE_H_
