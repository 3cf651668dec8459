// The path normaliser for area, output and archive paths.
#ifndef QUARLO_CONFIG_FULL_PATH_H_
#define QUARLO_CONFIG_FULL_PATH_H_

#include <string>

// The absolute form of a DOS path, "." and ".." resolved, against the
// current drive and directories. A leading '$' is skipped (the caller puts
// it back for an indexed base). The drive letter keeps the case it was
// written in; a ".." that would climb above the root is left in place.
std::string fullPath(const char* path);

#endif  // QUARLO_CONFIG_FULL_PATH_H_
