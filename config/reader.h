// The text configuration reader.
#ifndef QUARLO_CONFIG_READER_H_
#define QUARLO_CONFIG_READER_H_

#include <string>

#include "config/model.h"

#include "config/full_path.h"

// Reads config.configPath (with ".CFG" tried when the name does not open)
// into `config`: on pass 1 from the start, on later passes from
// config.resumeOffset. Problems are reported on the console; fatal ones end
// the run through requestExit.
void readConfiguration();

// Reporters shared by the configuration readers; `noun` is the word the
// message inserts. The line quoted is config.lineNumber.
//
// "is too long": ends the run with code 2.
[[noreturn]] void reportTooLong(const char* noun);
// "Invalid": reading goes on.
void reportInvalid(const char* noun);
// "Too many": ends the run with code 2.
[[noreturn]] void reportTooMany(const char* noun, int limit);
// A record or text could not be charged: ends the run with code 3.
[[noreturn]] void reportOutOfMemory();

// What both readers do with each area they take: its drive joins
// config.driveSet, and a missing area is reported (reading goes on).
void checkAreaTaken(const AreaEntry& area);

#endif  // QUARLO_CONFIG_READER_H_
