// The compiled configuration file: the model saved in a file of its own, so
// that later runs load it instead of reading and checking the text.
#ifndef QUARLO_CONFIG_COMPILED_H_
#define QUARLO_CONFIG_COMPILED_H_

#include <cstdint>
#include <string>

// The compiled file's name for a configuration name: the extension of the
// last path component replaced by ".DAT", or ".DAT" appended when it has none.
std::string datNameFor(const std::string& configPath);

// Whether config.datPath may be used instead of config.configPath: it
// exists and its stamp is not older than the text file's.
bool datIsCurrent();

// Writes the areas read in this pass (pass 1: the file anew, with the
// settings and the `all` blocks; later passes: appended).
void writeCompiled(uint16_t passNumber);

// What writeCompiled would say, for a run that writes nothing: the same
// refusal of too many areas, and the same end when the file could not be
// opened for writing.
void previewCompiled(uint16_t passNumber);

// Reads this pass's part of the compiled file into `config`.
void readCompiled(uint16_t passNumber);

#endif  // QUARLO_CONFIG_COMPILED_H_
