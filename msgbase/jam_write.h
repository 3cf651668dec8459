// Appending new messages to a JAM base, as a tosser stores them: text,
// header with subfields, index record and counters, all under the byte-0
// lock of NAME.jhr; and the conversion of an FTS-0001 message into the
// subfields a tosser makes of it.
//
// Search runs never write JAM; this serves qmsg, the tests and the
// benchmark's generator.
#ifndef QUARLO_MSGBASE_JAM_WRITE_H_
#define QUARLO_MSGBASE_JAM_WRITE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "msgbase/jam_format.h"

struct MsgHeader;

struct JamNewMessage {
  // Every field as given, except those the writer owns: SubfieldLen,
  // MSGIDcrc, REPLYcrc, MessageNumber, Offset and TxtLen.
  JamMsgHeader header;
  std::vector<std::pair<uint16_t, std::string>> subfields;  // stored in this order
  std::string text;
};

enum class JamAppendError {
  kNone,
  kNoBase,       // NAME.jhr does not exist and creating was not asked for (or failed)
  kDamaged,      // no JAM base header, or NAME.jdt / NAME.jdx missing
  kLocked,       // another program held the lock for the whole wait
  kWriteFailed,  // a write or flush failed (disk full): no new message is visible
  kTooLarge,     // a file would pass 4 GiB, or the numbers would pass 2^32 - 1
};

struct JamAppendResult {
  JamAppendError error = JamAppendError::kNone;
  uint32_t firstNumber = 0;  // number of messages[0]; the others follow
};

// How long jamAppend waits for a lock another program holds.
struct JamLockWait {
  unsigned retryMilliseconds = 100;
  unsigned attempts = 100;
};

// Appends `messages` in one lock period and returns the number of the first.
// With `create`, a missing base is created (BaseMsgNum 1, DateCreated now).
//
// The order makes every moment safe for other programs and for a crash:
// texts and headers go past the ends of NAME.jdt and NAME.jhr and are
// flushed to the disk before the index records that make them visible are
// written; the counters follow last. A message is therefore either absent
// or complete. A partial record at the end of NAME.jdx (a writer died in
// it) is overwritten, never counted.
JamAppendResult jamAppend(const char* basePath, bool create,
                          const std::vector<JamNewMessage>& messages,
                          const JamLockWait& wait = JamLockWait{});

// What a tosser stores for an FTS-0001 message: names, subject and
// addresses become subfields (OADDRESS from the origin, DADDRESS from the
// destination for netmail only; file names of an attach or request become
// ENCLOSEDFILE or ENCLOSEDFREQ too). Kludges of `control` ("\1MSGID: ..."
// one after another) and kludge lines of the text become MSGID, REPLYID,
// PID or FTSKLUDGE in their order; INTL, FMPT and TOPT are dropped because
// the addresses carry them. SEEN-BY and ^APATH lines leave the text for
// SEENBY2D and PATH2D. The attribute is the JAM form of the FTS word plus
// MSG_TYPENET or MSG_TYPEECHO; DateWritten and DateProcessed come from the
// written and arrived stamps.
JamNewMessage jamMessageFromFts(const MsgHeader& header, std::string_view control,
                                std::string_view text, bool netmail);

#endif  // QUARLO_MSGBASE_JAM_WRITE_H_
