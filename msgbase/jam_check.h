// A consistency check of a JAM base for the sysop: the files, the base
// header, every index record and the header, subfields and text it points
// to. It reports and fixes nothing.
#ifndef QUARLO_MSGBASE_JAM_CHECK_H_
#define QUARLO_MSGBASE_JAM_CHECK_H_

#include <string>

// Opens the files of base `basePath` (a DOS path without an extension) for
// reading only, appends one line ("...\n") per problem to `report` and
// returns the number of problems; 0 means every message reads whole.
//
// Redundant figures that readers never rely on (ActiveMsgs, ModCounter, the
// CRCs, DateCreated, PasswordCRC) are not problems, whatever they hold:
// tossers in use garble them. A disagreement of ActiveMsgs with the
// messages found goes to `notes`, as do the deleted messages and empty
// records counted.
//
// Closing its handles drops the locks this process holds on the files, as
// every close does; run it from a program that has not locked the base.
int checkJamBase(const char* basePath, std::string* report, std::string* notes);

#endif  // QUARLO_MSGBASE_JAM_CHECK_H_
