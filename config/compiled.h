// The compiled configuration file: its name.
#ifndef QUARLO_CONFIG_COMPILED_H_
#define QUARLO_CONFIG_COMPILED_H_

#include <string>

// The compiled file's name for a configuration name: the extension of the
// last path component replaced by ".DAT", or ".DAT" appended when it has none.
std::string datNameFor(const std::string& configPath);

#endif  // QUARLO_CONFIG_COMPILED_H_
