// Test fixture of the JAM format: builds the four files of a base in memory
// from the format's own encoders, so that a test can damage any byte of
// them before it writes them out. No library code writes these bases.
#ifndef QUARLO_MSGBASE_JAM_TEST_UTIL_H_
#define QUARLO_MSGBASE_JAM_TEST_UTIL_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "msgbase/jam_format.h"
#include "support/coding.h"

namespace jam_testing {

struct Message {
  std::vector<std::pair<uint16_t, std::string>> subfields;
  std::string text;
  uint32_t attribute = JAM_MSG_TYPEECHO | JAM_MSG_LOCAL;
  uint32_t dateWritten = 1750163696;    // 17 Jun 2025 12:34:56
  uint32_t dateProcessed = 1750170000;  // 17 Jun 2025 14:20:00
  uint32_t dateReceived = 0;
  uint32_t replyTo = 0;
  uint32_t reply1st = 0;
};

// An echomail message as a tosser stores it.
inline Message echo(const std::string& from, const std::string& to, const std::string& subject,
                    const std::string& text, const std::string& msgid = "") {
  Message m;
  m.subfields.push_back({JAM_SF_OADDRESS, "2:250/1"});
  if (!msgid.empty()) m.subfields.push_back({JAM_SF_MSGID, msgid});
  m.subfields.push_back({JAM_SF_SENDERNAME, from});
  m.subfields.push_back({JAM_SF_RECEIVERNAME, to});
  if (!subject.empty()) m.subfields.push_back({JAM_SF_SUBJECT, subject});
  m.subfields.push_back({JAM_SF_SEENBY2D, "250/1 2 3"});
  m.subfields.push_back({JAM_SF_PATH2D, "250/1"});
  m.text = text;
  return m;
}

inline void put32(std::string* bytes, size_t at, uint32_t value) {
  encodeFixed32(reinterpret_cast<unsigned char*>(bytes->data()) + at, value);
}

inline uint32_t get32(const std::string& bytes, size_t at) {
  return decodeFixed32(reinterpret_cast<const unsigned char*>(bytes.data()) + at);
}

class Builder {
 public:
  explicit Builder(uint32_t baseMsgNum = 1) : jhr(kJamBaseHeaderSize, '\0') {
    header_.baseMsgNum = baseMsgNum;
    header_.dateCreated = 1750000000;
    header_.passwordCrc = kJamNone;
    sync();
  }

  // Appends a message the way a tosser does: header and subfields at the end
  // of .jhr, text at the end of .jdt, one index record, both counters.
  // Returns the header's offset.
  uint32_t add(const Message& m) {
    std::string subs;
    for (const auto& [id, data] : m.subfields) appendJamSubfield(&subs, id, data);
    JamMsgHeader h;
    h.subfieldLen = uint32_t(subs.size());
    h.dateWritten = m.dateWritten;
    h.dateProcessed = m.dateProcessed;
    h.dateReceived = m.dateReceived;
    h.replyTo = m.replyTo;
    h.reply1st = m.reply1st;
    h.attribute = m.attribute;
    h.messageNumber = header_.baseMsgNum + uint32_t(jdx.size() / kJamIndexRecordSize);
    h.txtOffset = uint32_t(jdt.size());
    h.txtLen = uint32_t(m.text.size());
    std::string to;
    for (const auto& [id, data] : m.subfields) {
      if (id == JAM_SF_MSGID) h.msgIdCrc = jamCrc(data);
      if (id == JAM_SF_REPLYID) h.replyCrc = jamCrc(data);
      if (id == JAM_SF_RECEIVERNAME && to.empty()) to = data;
    }
    unsigned char fixed[kJamMsgHeaderSize];
    encodeJamMsgHeader(h, fixed);
    const uint32_t offset = uint32_t(jhr.size());
    jhr.append(reinterpret_cast<const char*>(fixed), sizeof fixed);
    jhr += subs;
    jdt += m.text;
    addRecord(JamIndexRecord{jamCrc(to), offset});
    if (!(m.attribute & JAM_MSG_DELETED)) ++header_.activeMsgs;
    ++header_.modCounter;
    sync();
    return offset;
  }

  void addRecord(const JamIndexRecord& r) {
    unsigned char rec[kJamIndexRecordSize];
    encodeJamIndexRecord(r, rec);
    jdx.append(reinterpret_cast<const char*>(rec), sizeof rec);
  }

  // Offset of the header of record `i`.
  uint32_t headerAt(size_t i) const { return get32(jdx, i * kJamIndexRecordSize + kJiHdrOffset); }

  JamBaseHeader& base() { return header_; }
  // Writes the base header fields into .jhr again.
  void sync() {
    encodeJamBaseHeader(header_, reinterpret_cast<unsigned char*>(jhr.data()));
  }

  // The files under `base` ("JAM/TECH"): name -> bytes.
  std::vector<std::pair<std::string, std::string>> files(const std::string& base) const {
    return {{base + ".jhr", jhr}, {base + ".jdt", jdt}, {base + ".jdx", jdx},
            {base + ".jlr", jlr}};
  }

  std::string jhr;
  std::string jdt;
  std::string jdx;
  std::string jlr;

 private:
  JamBaseHeader header_;
};

}  // namespace jam_testing

#endif  // QUARLO_MSGBASE_JAM_TEST_UTIL_H_
