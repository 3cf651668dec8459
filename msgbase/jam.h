// The JAM format behind AreaOps: reading every message the index names, and
// deleting by the MSG_DELETED flag under the byte-0 lock of NAME.jhr.
//
// Numbers come from the index alone: record i of NAME.jdx is message
// BaseMsgNum + i, so lowestNumber is BaseMsgNum (1 when the header holds 0)
// and highestNumber BaseMsgNum + records - 1. ActiveMsgs, ModCounter and the
// CRCs are never trusted. An empty record, a deleted message and a damaged
// one (any offset or length that does not fit its file, a wrong signature or
// revision, subfields that overrun, a header an earlier record already
// names) are all "no message" for that number: msgOpen answers nullptr with
// MLE_NOT_FOUND for the first two and MLE_BAD_FILE for damage.
//
// What a message shows through the interface:
// - the header: from, to and subject from the first SENDERNAME,
//   RECEIVERNAME and SUBJECT (without SUBJECT, the ENCLOSED* file names
//   joined by spaces), cut to the header fields; the addresses from
//   OADDRESS and the first DADDRESS without "@domain"; the FTS-0001
//   attribute word mapped from Attribute; dateWritten and dateText from
//   DateWritten, dateArrived from DateProcessed, both by UTC rules;
//   utcOffset 0; replyTo and replies[0] from ReplyTo and Reply1st.
// - the control information: "\x01MSGID: ", "\x01REPLY: ", "\x01PID: ",
//   "\x01FLAGS ", "\x01TZUTC: " items from those subfields and one item per
//   FTSKLUDGE, in stored order. SEEN-BY, PATH and TRACE are not in it.
// - the text: the stored TxtLen bytes with every NUL turned to a space, so
//   a NUL-terminated buffer keeps all of it. textLength is TxtLen.
// The format keeps no high-water mark: highWaterGet answers 0 and
// highWaterSet is remembered for the open area only, never written.
//
// The area opens read-only when NAME.jhr cannot be opened for writing; its
// deletions then fail. Messages are read only: msgOpen with a writing mode
// and msgWrite fail with MLE_BAD_ARGUMENT.
#ifndef QUARLO_MSGBASE_JAM_H_
#define QUARLO_MSGBASE_JAM_H_

#include <cstdint>

#include "msgbase/area.h"

// `path` is the base name (the four files add .jhr, .jdt, .jdx, .jlr). Only
// existing bases open: a missing file, a NAME.jhr shorter than the base
// header or a wrong base signature give nullptr (MLE_NOT_FOUND or
// MLE_BAD_FILE).
MsgArea* jamOpen(const char* path, uint16_t mode, uint16_t type);
// Nonzero when NAME.jhr, NAME.jdt and NAME.jdx exist.
int16_t jamExists(const char* path);

// msgDelete of a JAM area: under the lock, the message's Attribute gets
// MSG_DELETED and the base header ActiveMsgs - 1 and ModCounter + 1; no
// other byte of any file changes. The counters follow the flags in one
// write for every kJamFlagsPerCount deletions and when the lock period ends:
// a run killed meanwhile leaves ActiveMsgs too high by at most that (never
// too low), and ModCounter as far behind. The lock is tried every
// kJamLockPauseMs for kJamLockAttempts tries; when it cannot be had the
// message stays and the answer is -1 with MLE_LOCKED. A message that
// changed since it was read (its record, number, date or MSGID CRC) stays
// too: -1 with MLE_NOT_FOUND. One already flagged by someone else is 0.
// No flag is written before what the run wrote (the extract blocks) was
// forced to the disk; where that fails the message stays, MLE_DISK_FULL. In
// an area opened with AREA_SEQUENTIAL the answer comes once the message is
// checked, and the period's flags are written when it ends, after one force
// for all of them: those that could not be written are handed over by
// areaFinishDeletions.
// Deletions share a lock period of at most kJamDeletionsPerLock messages
// and kJamLockPeriodMs, which also ends once kJamOpensPerLock messages were
// opened since the last deletion, and at areaUnlock and areaClose. NAME.jhr
// is flushed to the disk before every release of the lock, so a period
// costs one flush however many deletions it holds. A deletion takes a few
// microseconds, so 5000 of them hold the lock for well under the period's
// time, and every period less saves a flush's fixed cost (a few ms).
constexpr int kJamLockPauseMs = 100;
constexpr int kJamLockAttempts = 100;
constexpr int kJamDeletionsPerLock = 5000;
constexpr int kJamLockPeriodMs = 1000;
constexpr int kJamOpensPerLock = 200;
constexpr uint32_t kJamFlagsPerCount = 32;

// Tests: waits until the read-ahead of an area opened with AREA_SEQUENTIAL
// has read as far ahead as it may (nothing when it has not started).
void jamAwaitReadAhead(MsgArea* area);

// Tests shorten the lock wait with this (attempts of kJamLockPauseMs);
// 0 restores kJamLockAttempts.
void setJamLockAttempts(int attempts);

#endif  // QUARLO_MSGBASE_JAM_H_
