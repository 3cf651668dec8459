// Test support: an in-memory message base behind an AreaOps table, which
// records every call the scan makes.
#ifndef QUARLO_SEARCH_TEST_AREA_H_
#define QUARLO_SEARCH_TEST_AREA_H_

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "msgbase/area.h"
#include "msgbase/header.h"

namespace search_testing {

// One scripted message. headerFails and statedLength let a test present a message whose header
// cannot be read or whose length is misreported.
struct FakeMessage {
  MsgHeader header;
  std::string text;
  bool headerFails = false;
  // textLength's answer when it should disagree with the text.
  std::optional<uint32_t> statedLength;
};

inline FakeMessage message(const char* subject, const std::string& text = "") {
  FakeMessage m;
  // strncpy gets one byte less than the field holds, so a longer subject is cut and the last byte
  // keeps what MsgHeader's own initialisation put there.
  strncpy(m.header.subject, subject, sizeof m.header.subject - 1);
  strcpy(m.header.fromName, "Sender");
  strcpy(m.header.toName, "Receiver");
  m.text = text;
  return m;
}

// Message base held in vectors and reached through the callbacks set in area.ops. The callbacks
// are static and find their object through formatData, so a FakeBase must stay where it was built:
// a copy's area would still point at the first object.
class FakeBase {
 public:
  // `renumbers`: a deletion moves every later message down by one, as the
  // indexed format does; otherwise numbers stay, as in a directory.
  explicit FakeBase(bool renumbers = false) : renumbers_(renumbers) {
    area.areaId = kAreaIdentity;
    area.formatData = this;
    area.ops.areaClose = &FakeBase::areaClose;
    area.ops.msgOpen = &FakeBase::msgOpen;
    area.ops.msgClose = &FakeBase::msgClose;
    area.ops.msgRead = &FakeBase::msgRead;
    area.ops.msgDelete = &FakeBase::msgDelete;
    area.ops.msgTell = &FakeBase::msgTell;
    area.ops.textLength = &FakeBase::textLength;
    area.ops.numberToId = &FakeBase::numberToId;
  }

  // Message n (from 1); an empty entry is a number with no message.
  void add(std::optional<FakeMessage> m) {
    // Ids count up from 1 and are not reused. Once deletions renumber, id and number part: after
    // deleting 1 of three messages, number 1 has id 2.
    ids.push_back(++lastId);
    messages.push_back(std::move(m));
    area.highestNumber = static_cast<uint32_t>(messages.size());
  }

  std::string callsText() const {
    std::string out;
    for (const std::string& c : calls) out += (out.empty() ? "" : ", ") + c;
    return out;
  }
  bool called(const std::string& c) const {
    return std::find(calls.begin(), calls.end(), c) != calls.end();
  }

  MsgArea area;
  std::vector<std::optional<FakeMessage>> messages;
  std::vector<int32_t> ids;  // a message's id stays with it when numbers move
  int32_t lastId = 0;
  std::vector<std::string> calls;
  int openMessages = 0;
  bool deletedWhileOpen = false;
  // Computes the area's digest (areaSetDigest) when a message is opened, on
  // the header and text the handle's reads give, as a read-ahead would.
  bool digests = false;

 private:
  struct Handle : MsgHandle {
    uint32_t number = 0;
    std::vector<char> result;
  };

  static FakeBase* of(MsgArea* a) { return static_cast<FakeBase*>(a->formatData); }
  static Handle* of(MsgHandle* m) { return static_cast<Handle*>(m); }
  // Null for 0, for a number past the end and for an emptied entry. The pointer holds only until
  // messages is added to or erased from.
  FakeMessage* at(uint32_t n) {
    if (n < 1 || n > messages.size() || !messages[n - 1]) return nullptr;
    return &*messages[n - 1];
  }

  static int16_t areaClose(MsgArea* a) {
    of(a)->calls.push_back("areaClose");
    // Fails while a handle is still open, so a message left unclosed shows in the result.
    return of(a)->openMessages == 0 ? 0 : -1;
  }
  static MsgHandle* msgOpen(MsgArea* a, uint16_t, uint32_t n) {
    FakeBase* base = of(a);
    // Recorded before the lookup, so a try at a missing number appears in calls too.
    base->calls.push_back("open " + std::to_string(n));
    if (base->at(n) == nullptr) return nullptr;
    Handle* h = new Handle;
    h->ownerArea = a;
    h->handleId = kHandleIdentity;
    h->number = n;
    ++base->openMessages;
    const MessageDigest* digest = a->digest;
    const FakeMessage* msg = base->at(n);
    // The digest gets no more text than the stated length. With 10 characters stored, a
    // statedLength of 4 passes 4 characters and length 4, while 20 passes all 10 and length 20.
    // The reads are not recorded in calls.
    if (base->digests && digest != nullptr && !msg->headerFails) {
      const uint32_t length = textLength(h);
      std::string text = msg->text.substr(0, std::min<size_t>(length, msg->text.size()));
      h->result.resize(digest->resultSize);
      if (digest->compute(digest->context, msg->header, text.c_str(),
                          static_cast<uint32_t>(text.size()), length, h->result.data())) {
        // Points into the handle's own buffer, so the result is gone after msgClose.
        h->digestResult = h->result.data();
      }
    }
    return h;
  }
  static int16_t msgClose(MsgHandle* m) {
    FakeBase* base = of(m->ownerArea);
    base->calls.push_back("close " + std::to_string(of(m)->number));
    --base->openMessages;
    // Deleted as a Handle, the type msgOpen allocated, so that the result vector is freed with it.
    delete of(m);
    return 0;
  }
  static int32_t msgRead(MsgHandle* m, MsgHeader* header, uint32_t offset, uint32_t count,
                         char* text, uint32_t, char*) {
    FakeBase* base = of(m->ownerArea);
    const uint32_t n = of(m)->number;
    FakeMessage* msg = base->at(n);
    if (header != nullptr) {
      base->calls.push_back("header " + std::to_string(n));
      // The failed read is already in calls, and no text is copied after it.
      if (msg->headerFails) return -1;
      *header = msg->header;
    }
    if (text == nullptr || count == 0) return 0;
    base->calls.push_back("text " + std::to_string(n));
    if (offset >= msg->text.size()) return 0;
    // A read near the end is short: 10 characters, offset 8 and count 5 give 2. No NUL is added.
    uint32_t got = std::min<uint32_t>(count, static_cast<uint32_t>(msg->text.size() - offset));
    memcpy(text, msg->text.data() + offset, got);
    return static_cast<int32_t>(got);
  }
  static int16_t msgDelete(MsgArea* a, uint32_t n) {
    FakeBase* base = of(a);
    base->calls.push_back("delete " + std::to_string(n));
    // Noted even if the deletion then fails, and not reset afterwards.
    if (base->openMessages != 0) base->deletedWhileOpen = true;
    if (base->at(n) == nullptr) return -1;
    if (base->renumbers_) {
      base->messages.erase(base->messages.begin() + (n - 1));
      base->ids.erase(base->ids.begin() + (n - 1));
      a->highestNumber = static_cast<uint32_t>(base->messages.size());
    } else {
      // The entry stays as a gap so later numbers hold. The highest number then drops past
      // trailing gaps: with 2 already gone, deleting 3 of three leaves 1.
      base->messages[n - 1].reset();
      while (a->highestNumber > 0 && !base->messages[a->highestNumber - 1]) --a->highestNumber;
    }
    return 0;
  }
  static int32_t msgTell(MsgHandle*) { return 0; }
  static int32_t numberToId(MsgArea* a, uint32_t n) {
    FakeBase* base = of(a);
    // Without renumbering, a deleted number still gives its old id, since only the message is
    // emptied.
    return n >= 1 && n <= base->ids.size() ? base->ids[n - 1] : 0;
  }
  static uint32_t textLength(MsgHandle* m) {
    FakeMessage* msg = of(m->ownerArea)->at(of(m)->number);
    return msg->statedLength ? *msg->statedLength : static_cast<uint32_t>(msg->text.size());
  }

  bool renumbers_;
};

}  // namespace search_testing

#endif  // QUARLO_SEARCH_TEST_AREA_H_
