// Control information: the kludge lines at the start of a message text in
// their stored form, 0x01 before every item and a NUL at the end
// ("\x01MSGID: 1:2/3 1\x01PID: X"; the empty string for none). An item is
// named by its first word (INTL, FMPT, TOPT, AREA: ...).
//
// Strings these routines return are allocated with malloc; the caller
// releases them with free. Each returns nullptr when memory runs out.
#ifndef QUARLO_MSGBASE_CONTROL_H_
#define QUARLO_MSGBASE_CONTROL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "msgbase/header.h"
#include "support/net_address.h"

// Takes the kludge lines (0x01 lines and "AREA:" lines, after any blank
// lines) from the start of `text`. `end`, when given, receives the first
// byte of the text after them and the blank lines that follow them. With
// `length` the text need not be NUL-terminated: no byte at or beyond
// *length is read, and *length is reduced by the bytes taken. A text
// without kludge lines gives the empty string and takes nothing.
char* controlFromText(const char* text, const char** end, uint32_t* length);

// The same into `out`, whose memory is used again from one call to the
// next: its bytes become the stored form with its NUL and the zeroed room
// behind it. False (and `out` in any state) when memory runs out.
bool controlFromTextInto(const char* text, const char** end, uint32_t* length,
                         std::vector<char>* out);

// The kludge lines of `control` as text: "\x01item\r" per item, an item
// that begins with "AREA:" without its 0x01.
char* controlToText(const char* control);

// A copy of the item `name` begins, when the first occurrence of `name`
// in `control` starts an item; nullptr otherwise.
char* controlGet(const char* control, const char* name);

// Deletes in place every item whose text begins with `name`.
void controlRemove(char* control, const char* name);

// The number of 0x01 bytes.
uint16_t controlCount(const char* control);

// Folds the INTL, FMPT and TOPT items into the addresses and removes the
// items it used. INTL is used only when its nets and nodes are those of the
// addresses.
void applyAddressKludges(char* control, NetAddress* orig, NetAddress* dest);

// Hands the INTL, FMPT and TOPT lines (each with its 0x01 and CR) that the
// header's addresses need and `control` (may be null) does not already
// hold to `sink`; returns the bytes handed over.
using KludgeSink = std::function<void(const char* line, size_t length)>;
uint16_t writeAddressKludges(const MsgHeader& header, const KludgeSink& sink,
                             const char* control);

#endif  // QUARLO_MSGBASE_CONTROL_H_
