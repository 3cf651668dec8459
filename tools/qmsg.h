// qmsg, the sysop's tool for message areas: list, dump, add, delete and
// check messages of a directory area or an indexed base.
//
//   qmsg list AREA          one line per message
//   qmsg dump AREA [N]      one JSON object per message
//   qmsg add AREA           one JSON object from standard input, as a new message
//   qmsg delete AREA N
//   qmsg check AREA         reports damage; never changes the area
//   qmsg repair AREA        mends an indexed base after a kill or damage
//
// AREA is written as in the configuration: a DOS path, with a leading '$'
// for an indexed base and a leading '#' for a JAM base (tools/qmsg_jam.h).
#ifndef QUARLO_TOOLS_QMSG_H_
#define QUARLO_TOOLS_QMSG_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum QmsgExit { QMSG_OK = 0, QMSG_FAILED = 1, QMSG_USAGE = 2 };

struct QmsgIo {
  std::function<std::string()> readInput;            // all of standard input
  std::function<void(const std::string&)> output;    // standard output
  std::function<void(const std::string&)> errors;    // standard error
};

// Runs one command; `args` excludes the program name. Returns the exit code.
int runQmsg(const std::vector<std::string>& args, const QmsgIo& io);

struct QmsgArea {
  std::string path;
  uint16_t type = 0;
};
// "$E:\ECHO\TECH" is the indexed base E:\ECHO\TECH; anything else a directory.
QmsgArea parseAreaName(const std::string& name);

#endif  // QUARLO_TOOLS_QMSG_H_
