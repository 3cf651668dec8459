// The directory format: one "%u.msg" file per message.
#ifndef QUARLO_MSGBASE_DIRECTORY_H_
#define QUARLO_MSGBASE_DIRECTORY_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "msgbase/area.h"

MsgArea* dirOpen(const char* path, uint16_t mode, uint16_t type);
int16_t dirExists(const char* path);

// In an area opened for a scan (AREA_SEQUENTIAL), msgDelete of the message
// just read hands its file to a thread that deletes it behind the scan, only
// while it holds what was read, and answers at once. This waits until every
// deletion asked so far was carried out and returns, ascending, the numbers
// whose files stayed (changed or gone meanwhile; listed again); each is
// returned once. Nothing for any other area.
std::vector<StayedDeletion> dirFinishDeletions(MsgArea* area);

// What the read-ahead hands `digest` for a message file of `length` bytes
// (bytes[length] a NUL): the header and text a reading handle on these
// bytes gives, in the order the scan asks for them. False when there is no
// digest for it: no message, a text one read does not move, or `digest`
// says no.
bool dirDigestFile(const MessageDigest& digest, uint16_t zone, const char* bytes, size_t length,
                   void* result);

#endif  // QUARLO_MSGBASE_DIRECTORY_H_
