// Test fixture of the indexed format: a temporary directory mapped as drive
// X:, an area "X:\AREA" in it, and helpers to write messages through the
// library and to read and patch the two files byte by byte.
#ifndef QUARLO_MSGBASE_INDEXED_TEST_UTIL_H_
#define QUARLO_MSGBASE_INDEXED_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "msgbase/area.h"
#include "msgbase/header.h"
#include "msgbase/indexed.h"
#include "msgbase/indexed_format.h"
#include "msgbase/indexed_internal.h"
#include "platform/drives.h"
#include "support/coding.h"
#include "testing/blackbox.h"

namespace indexed_testing {

// SetUp maps X: to the sandbox's root, so this base is the pair AREA.ibd and AREA.ibi that
// dataBytes and indexBytes read there.
constexpr const char* kBase = "X:\\AREA";

struct BaseMessage {
  std::string subject;
  std::string text;  // stored with a NUL after it
};

// The two files of a sound base holding `messages` in order, ids from 1, as
// the library would write them; far quicker than the library for large bases.
inline void buildBase(const std::vector<BaseMessage>& messages, const char* baseName,
                      std::string* data, std::string* index) {
  // Room for the base header is taken first, so that data->size() is the true file offset of each
  // frame. The header itself can only be filled in after the loop, when the last frame and the end
  // are known.
  data->assign(kBaseHeaderSize, '\0');
  index->clear();
  const uint32_t count = uint32_t(messages.size());
  uint32_t previous = 0;
  for (uint32_t n = 1; n <= count; ++n) {
    const BaseMessage& m = messages[n - 1];
    // The body is the message header, the text and its NUL; there is no control part. A text of
    // "t" takes kMsgHeaderSize + 2 bytes.
    const uint32_t body = uint32_t(kMsgHeaderSize + m.text.size() + 1);
    uint32_t at = uint32_t(data->size());
    FrameHeader f;
    f.frameId = kFrameIdentity;
    f.prevFrame = previous;
    // Frames lie end to end, so the next offset is known before that frame exists: this offset
    // plus the frame header plus the body. The last frame ends the chain with 0.
    f.nextFrame = n < count ? at + uint32_t(kFrameHeaderSize) + body : 0;
    f.frameLength = f.messageLength = body;
    unsigned char bytes[kFrameHeaderSize + kMsgHeaderSize];
    encodeFrameHeader(f, bytes);
    MsgHeader h;
    snprintf(h.fromName, sizeof h.fromName, "Tester");
    snprintf(h.toName, sizeof h.toName, "All");
    // A subject too long for the field is cut to fit, with its NUL kept.
    snprintf(h.subject, sizeof h.subject, "%s", m.subject.c_str());
    encodeMsgHeader(h, bytes + kFrameHeaderSize);
    data->append(reinterpret_cast<const char*>(bytes), sizeof bytes);
    data->append(m.text.c_str(), m.text.size() + 1);
    IndexRecord r;
    r.frameOffset = at;
    r.messageId = n;
    // Must be the hash of the name put in toName above, as the library computes it for a message
    // not yet received.
    r.toHash = nameHash("All");
    unsigned char record[kIndexRecordSize];
    encodeIndexRecord(r, record);
    index->append(reinterpret_cast<const char*>(record), sizeof record);
    previous = at;
  }
  BaseHeaderFields h;
  h.headerLength = kBaseHeaderSize;
  h.messageCount = h.highestNumber = count;
  h.nextId = count + 1;
  snprintf(h.baseName, sizeof h.baseName, "%s", baseName);
  // With no messages both chain ends are 0, since previous never left its starting value.
  h.firstFrame = count > 0 ? uint32_t(kBaseHeaderSize) : 0;
  h.lastFrame = previous;
  h.endOffset = uint32_t(data->size());
  h.frameHeaderSize = kFrameHeaderSize;
  encodeBaseHeader(h, reinterpret_cast<unsigned char*>(&(*data)[0]));
}

class IndexedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_ = std::make_unique<testing_support::Sandbox>();
    // The variable is set before initDrives so that the mapping it sets up includes X:.
    setenv("QUARLO_DRIVE_X", sandbox_->root().c_str(), 1);
    platform::initDrives();
    libSettings = LibSettings{};
    msgLibError = MLE_OK;
  }
  void TearDown() override {
    unsetenv("QUARLO_DRIVE_X");
    platform::initDrives();
    // Settings are global; one changed by a test would otherwise carry over into whatever runs
    // next.
    libSettings = LibSettings{};
    // The directory goes last, once X: no longer leads to it.
    sandbox_.reset();
  }

  // The caller owns the area and must close it: TearDown closes none.
  MsgArea* create(const char* base = kBase) { return areaOpen(base, AO_CREATE, AREA_INDEXED); }
  MsgArea* open(const char* base = kBase) { return areaOpen(base, AO_EXISTING, AREA_INDEXED); }

  // Writes a new message (or replaces message `replace`) in one write.
  static int16_t write(MsgArea* area, const std::string& subject, const std::string& text,
                       const std::string& control = "", uint32_t replace = 0,
                       const std::string& to = "All", uint32_t attributes = 0) {
    MsgHandle* msg = area->ops.msgOpen(area, MO_CREATE, replace);
    if (msg == nullptr) return -1;
    MsgHeader header;
    snprintf(header.fromName, sizeof header.fromName, "%s", "Tester");
    snprintf(header.toName, sizeof header.toName, "%s", to.c_str());
    snprintf(header.subject, sizeof header.subject, "%s", subject.c_str());
    header.attributes = attributes;
    // The length counts the NUL, so "abc" passes 4 and is stored with its terminator. Without
    // control text both length and pointer are empty.
    uint32_t controlLength = control.empty() ? 0 : uint32_t(control.size() + 1);
    // The length given equals the total length, so this one call completes the message. Unlike
    // buildBase, it stores no NUL after the text.
    int16_t result = area->ops.msgWrite(msg, 0, &header, text.data(), uint32_t(text.size()),
                                        uint32_t(text.size()), controlLength,
                                        control.empty() ? nullptr : control.c_str());
    area->ops.msgClose(msg);
    return result;
  }

  // The subject of message n, or "?" followed by the error code.
  static std::string subjectOf(MsgArea* area, uint32_t n) {
    MsgHandle* msg = area->ops.msgOpen(area, MO_READ, n);
    if (msg == nullptr) return "?" + std::to_string(msgLibError);
    MsgHeader header;
    // No text is asked for, so a good read returns 0 bytes and anything else counts as a failure.
    int32_t got = area->ops.msgRead(msg, &header, 0, 0, nullptr, 0, nullptr);
    area->ops.msgClose(msg);
    if (got != 0) return "?read";
    return header.subject;
  }

  static std::string textOf(MsgArea* area, uint32_t n) {
    MsgHandle* msg = area->ops.msgOpen(area, MO_READ, n);
    if (msg == nullptr) return "?" + std::to_string(msgLibError);
    std::string text(area->ops.textLength(msg), '\0');
    int32_t got = area->ops.msgRead(msg, nullptr, 0, uint32_t(text.size()), text.data(), 0,
                                    nullptr);
    area->ops.msgClose(msg);
    if (got < 0) return "?read";
    // The buffer was sized by textLength; the result keeps only what the read delivered.
    text.resize(size_t(got));
    return text;
  }

  // Subjects of messages 1 ... messageCount, opened in turn.
  static std::vector<std::string> subjects(MsgArea* area) {
    std::vector<std::string> out;
    // A message that cannot be opened or read keeps its place as a "?" entry, so positions still
    // match message numbers.
    for (uint32_t n = 1; n <= area->messageCount; ++n) out.push_back(subjectOf(area, n));
    return out;
  }

  // Writes a sound base of `count` messages with subjects "m1", "m2", ...
  // straight into the files: far quicker than the library for large bases.
  void putBase(uint32_t count) const {
    std::vector<BaseMessage> messages;
    // A count of 3 gives ids 1 to 3 and a next id of 4; a count of 0 gives a lone base header and
    // an empty index.
    for (uint32_t n = 1; n <= count; ++n) messages.push_back({"m" + std::to_string(n), "t"});
    std::string data;
    std::string index;
    buildBase(messages, kBase, &data, &index);
    putData(data);
    putIndex(index);
  }

  std::string dataBytes() const { return sandbox_->read("AREA.ibd"); }
  // While an area is locked its index changes stay in memory, so the file shows the old records
  // until the unlock.
  std::string indexBytes() const { return sandbox_->read("AREA.ibi"); }
  void putData(const std::string& bytes) const { sandbox_->write("AREA.ibd", bytes); }
  void putIndex(const std::string& bytes) const { sandbox_->write("AREA.ibi", bytes); }

  // A file too short for a header yields the default fields instead of a read past its end;
  // frameAt and recordAt do likewise.
  BaseHeaderFields baseHeader() const {
    std::string d = dataBytes();
    BaseHeaderFields h;
    if (d.size() >= kBaseHeaderSize) decodeBaseHeader(bytesOf(d), &h);
    return h;
  }
  FrameHeader frameAt(uint32_t offset) const {
    std::string d = dataBytes();
    FrameHeader f;
    if (d.size() >= offset + kFrameHeaderSize) decodeFrameHeader(bytesOf(d) + offset, &f);
    return f;
  }
  // Records count from 0: message n is record n - 1.
  IndexRecord recordAt(uint32_t record) const {
    std::string i = indexBytes();
    IndexRecord r;
    if (i.size() >= (record + 1) * kIndexRecordSize) {
      decodeIndexRecord(bytesOf(i) + record * kIndexRecordSize, &r);
    }
    return r;
  }

  static const unsigned char* bytesOf(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
  }
  static unsigned char* bytesOf(std::string& s) { return reinterpret_cast<unsigned char*>(&s[0]); }
  // These patch only the string, which must already hold all the bytes at that offset; putData or
  // putIndex then writes it back to the file.
  static void put32(std::string* s, size_t at, uint32_t v) { encodeFixed32(bytesOf(*s) + at, v); }
  static void put16(std::string* s, size_t at, uint16_t v) { encodeFixed16(bytesOf(*s) + at, v); }
  static uint32_t get32(const std::string& s, size_t at) { return decodeFixed32(bytesOf(s) + at); }

  // Offsets of the frames of the message chain, walked from the file.
  std::vector<uint32_t> messageChain() const { return chain(baseHeader().firstFrame); }
  std::vector<uint32_t> freeChain() const { return chain(baseHeader().firstFree); }
  std::vector<uint32_t> chain(uint32_t first) const {
    std::vector<uint32_t> out;
    // The limit ends the walk of a chain that loops, which then returns 1000 entries; a sound
    // chain longer than that is cut too. An offset is listed before its frame is read, so a link
    // leading outside the file still shows in the result.
    for (uint32_t f = first; f != 0 && out.size() < 1000; f = frameAt(f).nextFrame) {
      out.push_back(f);
    }
    return out;
  }

  std::unique_ptr<testing_support::Sandbox> sandbox_;
};

}  // namespace indexed_testing

#endif  // QUARLO_MSGBASE_INDEXED_TEST_UTIL_H_
