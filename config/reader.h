// The text configuration reader.
#ifndef QUARLO_CONFIG_READER_H_
#define QUARLO_CONFIG_READER_H_

#include <string>

// Reads config.configPath (with ".CFG" tried when the name does not open)
// into `config`: on pass 1 from the start, on later passes from
// config.resumeOffset. Problems are reported on the console; fatal ones end
// the run through requestExit.
void readConfiguration();

// The absolute form of a DOS path, "." and ".." resolved, against the
// current drive and directories.
std::string fullPath(const char* path);

#endif  // QUARLO_CONFIG_READER_H_
