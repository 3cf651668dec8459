/*
 * Carries out the qmsg commands on a JAM base. List and dump load the header, text and index files
 * whole and decode them in memory, one index record at a time, checking the offsets and lengths
 * found there against the loaded sizes before following them. Add turns JSON, in one of two forms,
 * into a new message for jamAppend; delete goes through the message library, and check through
 * checkJamBase. runQmsgJam chooses the command, and its caller must have opened the library, which
 * delete uses.
 */
#include "tools/qmsg_jam.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "msgbase/area.h"
#include "msgbase/jam_check.h"
#include "msgbase/jam_format.h"
#include "msgbase/jam_write.h"
#include "platform/file.h"
#include "tools/message_json.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The four files as read at one moment. Reading needs no lock; a message a
// tosser is still writing shows as damaged, and whole on the next run.
struct Base {
  std::string jhr, jdt, jdx;
  JamBaseHeader header;
  // The message number of index record 0. Both counts have 64 bits so that their sum cannot wrap
  // at 2^32.
  uint64_t first = 1;
  uint64_t records = 0;
};

bool loadBase(const std::string& path, Base* base, std::string* error) {
  if (!platform::readWholeFile(jamFileName(path, JamFile::kHeader).c_str(), &base->jhr) ||
      !platform::readWholeFile(jamFileName(path, JamFile::kText).c_str(), &base->jdt) ||
      !platform::readWholeFile(jamFileName(path, JamFile::kIndex).c_str(), &base->jdx)) {
    *error = "no JAM base";
    return false;
  }
  // Size and signature are tested before anything is decoded, so a short or foreign file is
  // refused without reading past its end.
  const auto* bytes = reinterpret_cast<const unsigned char*>(base->jhr.data());
  if (base->jhr.size() < kJamBaseHeaderSize || !jamSignatureAt(bytes + kJbSignature)) {
    *error = "no JAM base header";
    return false;
  }
  decodeJamBaseHeader(bytes, &base->header);
  // A base number of 0 counts as 1, because 0 is no message number here: walk takes it to mean all
  // messages.
  base->first = base->header.baseMsgNum == 0 ? 1 : base->header.baseMsgNum;
  // The division drops an incomplete record at the end of the index. The limit below then cuts the
  // count: with `first` at 4294967295 only one record is kept.
  base->records = base->jdx.size() / kJamIndexRecordSize;
  // Numbers stop at 2^32 - 1.
  if (base->first + base->records > 0x100000000ull) base->records = 0x100000000ull - base->first;
  return true;
}

// An empty index record is a normal outcome; a damaged one comes with a reason and spoils only its
// own message.
enum class Record { kEmpty, kDamaged, kMessage };

struct Message {
  uint32_t number = 0;
  JamMsgHeader header;
  std::vector<JamSubfield> subfields;
  // A view into the text file held by Base, not a copy: the Base must outlive the message and stay
  // unchanged.
  std::string_view text;
};

// The caller must keep `i` below base.records, as the index is read without another test. The
// number is set first, so that empty and damaged records can be named too. Each check relies on
// the ones before it, so their order matters.
Record readRecord(const Base& base, uint64_t i, Message* m, std::string* why) {
  m->number = uint32_t(base.first + i);
  JamIndexRecord record;
  decodeJamIndexRecord(reinterpret_cast<const unsigned char*>(base.jdx.data()) +
                           i * kJamIndexRecordSize,
                       &record);
  if (record.empty()) return Record::kEmpty;
  const uint64_t offset = record.hdrOffset;
  const auto* jhr = reinterpret_cast<const unsigned char*>(base.jhr.data());
  // A header cannot lie inside the base header at the start of the file. The offset was widened to
  // 64 bits, so the sum cannot wrap.
  if (offset < kJamBaseHeaderSize || offset + kJamMsgHeaderSize > base.jhr.size()) {
    *why = "header offset outside the header file";
    return Record::kDamaged;
  }
  decodeJamMsgHeader(jhr + offset, &m->header);
  if (!jamSignatureAt(jhr + offset + kJhSignature) || m->header.revision != kJamRevision) {
    *why = "no message header at its offset";
    return Record::kDamaged;
  }
  // The subtraction cannot go below zero, because the test above has shown that the fixed header
  // fits into the file.
  if (m->header.subfieldLen > base.jhr.size() - offset - kJamMsgHeaderSize) {
    *why = "subfields past the end of the header file";
    return Record::kDamaged;
  }
  JamSubfieldWalk walk(jhr + offset + kJamMsgHeaderSize, m->header.subfieldLen);
  m->subfields.clear();
  // The walk ends in the same way at the last subfield and at a broken one; only damaged()
  // afterwards tells the two apart.
  for (JamSubfield sf; walk.next(&sf);) m->subfields.push_back(sf);
  if (walk.damaged()) {
    *why = "a subfield runs past SubfieldLen";
    return Record::kDamaged;
  }
  // Added in 64 bits: offset 4294967295 with length 1 would wrap to 0 in 32 bits and pass.
  if (uint64_t(m->header.txtOffset) + m->header.txtLen > base.jdt.size()) {
    *why = "text past the end of the text file";
    return Record::kDamaged;
  }
  // substr throws for a start past the end, which the test above rules out.
  m->text = std::string_view(base.jdt).substr(m->header.txtOffset, m->header.txtLen);
  return Record::kMessage;
}

// If an id occurs several times the first one wins; if it is absent the empty string leaves its
// column blank.
std::string firstOf(const Message& m, uint16_t id) {
  for (const JamSubfield& sf : m.subfields) {
    if (sf.loId == id) return std::string(sf.text());
  }
  return "";
}

std::string dateText(uint32_t seconds) {
  char text[32];
  jamDateText(seconds, text);
  return text;
}

// A null message stands for an empty index record. Both forms hold six tabs, so the columns stay
// aligned for a program that splits the line.
std::string listLine(const Message* m, uint32_t number) {
  std::string line = std::to_string(number) + "\t";
  if (m == nullptr) return line + "-\t\t\t\t\t\n";
  if (m->header.attribute & JAM_MSG_DELETED) line += "D";
  for (uint16_t id : {JAM_SF_SENDERNAME, JAM_SF_RECEIVERNAME, JAM_SF_SUBJECT}) {
    line += "\t" + bytesToUtf8(firstOf(*m, id));
  }
  return line + "\t" + dateText(m->header.dateWritten) + "\t" +
         dateText(m->header.dateProcessed) + "\n";
}

// Zero seconds stand for "no date" and become null. CalendarTime counts years from 1900 and months
// from 0, so 19 December 2026 is held as 126, 11, 19 and is shifted here.
ordered_json dateToJson(uint32_t seconds) {
  if (seconds == 0) return nullptr;
  CalendarTime t = jamCalendar(seconds);
  return ordered_json::array({t.year + 1900, t.mon + 1, t.mday, t.hour, t.min, t.sec});
}

// The names match those jamFormFromJson reads, so a dumped message can be added again. Not read
// back are number, deleted, msgIdCrc, replyCrc and messageNumber.
ordered_json messageJson(const Message& m) {
  const JamMsgHeader& h = m.header;
  ordered_json j;
  j["number"] = m.number;
  j["deleted"] = (h.attribute & JAM_MSG_DELETED) != 0;
  j["attribute"] = h.attribute;
  j["written"] = dateToJson(h.dateWritten);
  j["received"] = dateToJson(h.dateReceived);
  j["processed"] = dateToJson(h.dateProcessed);
  j["replyTo"] = h.replyTo;
  j["reply1st"] = h.reply1st;
  j["replyNext"] = h.replyNext;
  j["timesRead"] = h.timesRead;
  j["cost"] = h.cost;
  j["msgIdCrc"] = h.msgIdCrc;
  j["replyCrc"] = h.replyCrc;
  j["passwordCrc"] = h.passwordCrc;
  j["messageNumber"] = h.messageNumber;
  ordered_json subfields = ordered_json::array();
  for (const JamSubfield& sf : m.subfields) {
    const char* name = jamSubfieldName(sf.loId);
    // An id without a known name is written as its number; subfieldId accepts both forms.
    ordered_json id = name != nullptr ? ordered_json(name) : ordered_json(sf.loId);
    subfields.push_back(ordered_json::array({id, bytesToUtf8(sf.text())}));
  }
  j["subfields"] = subfields;
  j["text"] = bytesToUtf8(m.text);
  return j;
}

// Allows 1 to 4294967295 in at most ten digits, so the 64-bit sum cannot overflow; leading zeros
// are fine, and "0010" gives 10. Zero is refused because walk would take it for the whole base.
bool parseNumber(const std::string& text, uint32_t* number) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + uint64_t(c - '0');
  }
  if (value == 0 || value > 0xFFFFFFFFull) return false;
  *number = uint32_t(value);
  return true;
}

int walk(const std::string& path, const std::string& given, uint32_t only, bool asJson,
         const QmsgIo& io) {
  Base base;
  std::string error;
  if (!loadBase(path, &base, &error)) {
    io.errors("qmsg: cannot open area " + given + " (" + error + ")\n");
    return QMSG_FAILED;
  }
  // `from` and `to` are positions in the index, not message numbers, and `to` is one past the
  // last.
  uint64_t from = 0, to = base.records;
  if (only != 0) {
    // With `first` 100 and 5 records, number 102 is position 2 and 105 is refused. The test for
    // smaller numbers comes first, so the subtraction cannot wrap.
    if (only < base.first || only - base.first >= base.records) {
      io.errors("qmsg: no message " + std::to_string(only) + "\n");
      return QMSG_FAILED;
    }
    from = only - base.first;
    to = from + 1;
  }
  int status = QMSG_OK;
  for (uint64_t i = from; i < to; ++i) {
    Message m;
    std::string why;
    switch (readRecord(base, i, &m, &why)) {
      case Record::kEmpty:
        // An empty record still gets a line, even when asked for by number, and does not count as
        // a failure.
        io.output(asJson ? ordered_json{{"number", m.number}, {"empty", true}}.dump() + "\n"
                         : listLine(nullptr, m.number));
        break;
      case Record::kDamaged:
        io.errors("qmsg: message " + std::to_string(m.number) + " cannot be read (" + why + ")\n");
        status = QMSG_FAILED;
        break;
      case Record::kMessage:
        io.output(asJson ? messageJson(m).dump() + "\n" : listLine(&m, m.number));
        break;
    }
  }
  return status;
}

// A missing or null field succeeds and leaves `out` as it was. Negative numbers and fractions are
// not unsigned and fail; the range is tested in 64 bits, so 4294967296 is refused and not cut to
// 0.
bool uintField(const json& j, const char* name, uint32_t* out, std::string* error) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_number_unsigned() || it->get<uint64_t>() > 0xFFFFFFFFull) {
    *error = std::string(name) + ": not a number from 0 to 4294967295";
    return false;
  }
  *out = uint32_t(it->get<uint64_t>());
  return true;
}

// [year, month, day, hour, minute, second], read as a wall-clock time.
bool dateField(const json& j, const char* name, uint32_t* out, std::string* error) {
  *out = 0;
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return true;
  static const int kLow[6] = {1970, 1, 1, 0, 0, 0};
  static const int kHigh[6] = {2106, 12, 31, 23, 59, 59};
  int v[6] = {};
  bool ok = it->is_array() && it->size() == 6;
  // The loop stops at the first bad element, and each type is tested before its value is fetched.
  for (size_t i = 0; ok && i < 6; ++i) {
    const json& e = (*it)[i];
    ok = e.is_number_integer() && e.get<int64_t>() >= kLow[i] && e.get<int64_t>() <= kHigh[i];
    if (ok) v[i] = int(e.get<int64_t>());
  }
  if (ok) {
    CalendarTime t{};
    t.year = v[0] - 1900;
    t.mon = v[1] - 1;
    t.mday = v[2];
    t.hour = v[3];
    t.min = v[4];
    t.sec = v[5];
    *out = jamSecondsFromCalendar(t);
    // A result of 0 is taken as a failed conversion, except on 1 January 1970, whose midnight
    // really is second 0.
    ok = *out != 0 || (v[0] == 1970 && v[1] == 1 && v[2] == 1);
  }
  if (!ok) {
    *error = std::string(name) + ": not [year, month, day, hour, minute, second] from 1970 to 2106";
    return false;
  }
  return true;
}

bool subfieldId(const json& id, uint16_t* out) {
  if (id.is_number_unsigned()) {
    if (id.get<uint64_t>() > 0xFFFF) return false;
    *out = uint16_t(id.get<uint64_t>());
    return true;
  }
  if (!id.is_string()) return false;
  const std::string& name = id.get_ref<const std::string&>();
  // The counter is wider than the id on purpose: a 16-bit one would wrap from 65535 to 0 and never
  // end the loop for an unknown name.
  for (uint32_t n = 0; n <= 0xFFFF; ++n) {
    const char* known = jamSubfieldName(uint16_t(n));
    if (known != nullptr && name == known) {
      *out = uint16_t(n);
      return true;
    }
  }
  return false;
}

// The type is tested first because get_ref throws for a value that is no string.
bool textOf(const json& value, std::string* bytes) {
  return value.is_string() && utf8ToBytes(value.get_ref<const std::string&>(), bytes);
}

// The dump's form: header fields by name, subfields as given.
bool jamFormFromJson(const json& j, JamNewMessage* m, std::string* error) {
  JamMsgHeader& h = m->header;
  // The chain stops at the first bad field, so `error` names that one.
  if (!uintField(j, "attribute", &h.attribute, error) ||
      !dateField(j, "written", &h.dateWritten, error) ||
      !dateField(j, "received", &h.dateReceived, error) ||
      !dateField(j, "processed", &h.dateProcessed, error) ||
      !uintField(j, "replyTo", &h.replyTo, error) ||
      !uintField(j, "reply1st", &h.reply1st, error) ||
      !uintField(j, "replyNext", &h.replyNext, error) ||
      !uintField(j, "timesRead", &h.timesRead, error) || !uintField(j, "cost", &h.cost, error) ||
      !uintField(j, "passwordCrc", &h.passwordCrc, error)) {
    return false;
  }
  // The object is const, so this lookup cannot add the key: it must exist, which add makes sure of
  // before it calls.
  const json& subfields = j["subfields"];
  if (!subfields.is_array()) {
    *error = "subfields: not an array";
    return false;
  }
  for (const json& sf : subfields) {
    uint16_t id = 0;
    std::string data;
    // The array and its size are tested before elements 0 and 1 are touched.
    if (!sf.is_array() || sf.size() != 2 || !subfieldId(sf[0], &id) || !textOf(sf[1], &data)) {
      *error = "subfields: each must be [name or number, text of bytes up to U+00FF]: " + sf.dump();
      return false;
    }
    m->subfields.emplace_back(id, std::move(data));
  }
  auto text = j.find("text");
  // A missing or null text is allowed and leaves the message's text as it was.
  if (text != j.end() && !text->is_null() && !textOf(*text, &m->text)) {
    *error = "text: not a string of bytes up to U+00FF";
    return false;
  }
  return true;
}

const char* appendFailure(JamAppendError error) {
  switch (error) {
    case JamAppendError::kNone: return "no error";
    case JamAppendError::kNoBase: return "the base cannot be created";
    case JamAppendError::kDamaged: return "the base is damaged";
    case JamAppendError::kLocked: return "another program held the base's lock";
    case JamAppendError::kWriteFailed: return "a write failed; the disk may be full";
    case JamAppendError::kTooLarge: return "the base would pass 4 GiB or 2^32 messages";
  }
  return "unknown error";
}

int add(const std::string& path, const std::string& given, const QmsgIo& io) {
  JamNewMessage m;
  std::string error;
  try {
    json j = json::parse(io.readInput());
    if (!j.is_object()) {
      io.errors("qmsg: the input is no JSON object\n");
      return QMSG_FAILED;
    }
    // The key "subfields" alone chooses the form: a dump from a JAM base has it, while the other
    // form is the one messageFromJson reads.
    if (j.contains("subfields")) {
      if (!jamFormFromJson(j, &m, &error)) {
        io.errors("qmsg: " + error + "\n");
        return QMSG_FAILED;
      }
    } else {
      ToolMessage fts;
      if (!messageFromJson(j, &fts, &error)) {
        io.errors("qmsg: " + error + "\n");
        return QMSG_FAILED;
      }
      // This must be asked of the JSON: in the ToolMessage a missing "dest" is just a zero
      // address. "dest": "1:100/1" makes it netmail; null or no field does not.
      bool netmail = j.contains("dest") && !j["dest"].is_null();
      m = jamMessageFromFts(fts.header, fts.control, fts.text, netmail);
    }
  } catch (const json::exception& e) {
    io.errors(std::string("qmsg: the input is no JSON object: ") + e.what() + "\n");
    return QMSG_FAILED;
  }
  JamAppendResult r = jamAppend(path.c_str(), true, {m});
  if (r.error != JamAppendError::kNone) {
    io.errors("qmsg: cannot add to " + given + " (" + appendFailure(r.error) + ")\n");
    return QMSG_FAILED;
  }
  // One message was appended, so the first number is its number.
  io.output(std::to_string(r.firstNumber) + "\n");
  return QMSG_OK;
}

const char* libraryFailure() {
  switch (msgLibError) {
    case MLE_LOCKED: return "another program held the base's lock";
    case MLE_NOT_FOUND: return "no such message";
    case MLE_NO_MEMORY: return "out of memory";
    default: return "damaged, unreadable or read-only base";
  }
}

// Through the library, so that qmsg deletes exactly as a search run does.
int remove(const std::string& path, const std::string& given, uint32_t number,
           const QmsgIo& io) {
  MsgArea* area = areaOpen(path.c_str(), AO_EXISTING, AREA_JAM);
  if (area == nullptr) {
    io.errors("qmsg: cannot open area " + given + " (" + libraryFailure() + ")\n");
    return QMSG_FAILED;
  }
  int status = QMSG_OK;
  // The reason is fetched before areaClose, which could set msgLibError anew.
  if (area->ops.msgDelete(area, number) != 0) {
    io.errors("qmsg: cannot delete message " + std::to_string(number) + " (" + libraryFailure() +
              ")\n");
    status = QMSG_FAILED;
  }
  area->ops.areaClose(area);
  return status;
}

// Notes are printed along with the report but do not count as problems, so a base with notes alone
// still ends with QMSG_OK.
int check(const std::string& path, const std::string& given, const QmsgIo& io) {
  std::string report, notes;
  int problems = checkJamBase(path.c_str(), &report, &notes);
  io.output(report);
  io.output(notes);
  if (problems > 0) {
    io.output(std::to_string(problems) + (problems == 1 ? " problem" : " problems") +
              " found in " + given + "\n");
    return QMSG_FAILED;
  }
  io.output("no problems found in " + given + "\n");
  return QMSG_OK;
}

}  // namespace

bool isJamAreaName(const std::string& name) { return !name.empty() && name[0] == '#'; }

// `args` must hold a command and a name that begins with '#', as runQmsg has checked. Anything
// that fits no line below, such as repair or a dump with a bad number, ends at the last return;
// the caller prints the usage text.
int runQmsgJam(const std::vector<std::string>& args, const QmsgIo& io) {
  const std::string& command = args[0];
  const std::string& given = args[1];
  const std::string path = given.substr(1);
  if (path.empty()) return QMSG_USAGE;
  uint32_t number = 0;
  if (command == "list" && args.size() == 2) return walk(path, given, 0, false, io);
  if (command == "dump" && args.size() == 2) return walk(path, given, 0, true, io);
  if (command == "dump" && args.size() == 3 && parseNumber(args[2], &number)) {
    return walk(path, given, number, true, io);
  }
  if (command == "add" && args.size() == 2) return add(path, given, io);
  if (command == "delete" && args.size() == 3 && parseNumber(args[2], &number)) {
    return remove(path, given, number, io);
  }
  if (command == "check" && args.size() == 2) return check(path, given, io);
  return QMSG_USAGE;
}
