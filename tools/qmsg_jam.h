// qmsg on JAM bases, named with a leading '#' ("#E:\JAM\TECH").
//
//   list    one line per index record: number, "D" (deleted), "-" (empty
//           record) or nothing, from, to, subject, DateWritten and
//           DateProcessed as FTS date texts, separated by tabs
//   dump    one JSON object per record: the header fields by name, every
//           subfield as [name, data] in stored order, the text
//   add     one JSON object from standard input, appended under the lock.
//           An object with "subfields" is taken in the dump's form; any
//           other in the form qmsg uses for every area (from, to, subject,
//           orig, dest, written, arrived, attributes, control, text), which
//           is stored as a tosser stores it: netmail when "dest" is given,
//           echomail otherwise
//   delete  sets MSG_DELETED through the message-base library, under the lock
//   check   reports every problem; exit 1 on any
#ifndef QUARLO_TOOLS_QMSG_JAM_H_
#define QUARLO_TOOLS_QMSG_JAM_H_

#include <string>
#include <vector>

#include "tools/qmsg.h"

bool isJamAreaName(const std::string& name);

// Runs one command whose area (args[1]) is a JAM name; returns the exit code.
int runQmsgJam(const std::vector<std::string>& args, const QmsgIo& io);

#endif  // QUARLO_TOOLS_QMSG_JAM_H_
