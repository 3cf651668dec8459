/*
 * Runs one command on a message area and turns the outcome into text and an exit code. runQmsg
 * opens the library, passes names with a leading '#' to the JAM code and gives the others to one
 * function per command. List, dump, add and delete open the area, work through its table of
 * operations and close it before they return; check and repair go by the path instead. Reading
 * gathers a message into a ToolMessage, which becomes a list line or JSON, and adding goes the
 * opposite way. Reasons for failures come from the library's global msgLibError.
 */
#include "tools/qmsg.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "msgbase/area.h"
#include "msgbase/header.h"
#include "msgbase/indexed.h"
#include "msgbase/indexed_check.h"
#include "msgbase/indexed_repair.h"
#include "support/files.h"
#include "tools/message_json.h"
#include "tools/qmsg_jam.h"

namespace {

constexpr const char* kUsage =
    "usage: qmsg list AREA\n"
    "       qmsg dump AREA [N]\n"
    "       qmsg add AREA          (one JSON object on standard input)\n"
    "       qmsg delete AREA N\n"
    "       qmsg check AREA\n"
    "       qmsg repair AREA       (an indexed base)\n"
    "AREA is a DOS path; a leading '$' names an indexed base, a leading '#' a JAM base.\n";

// A damaged message may claim any lengths; this much is read of it at most.
constexpr size_t kMaxText = 16u << 20;
constexpr uint32_t kMaxControl = 1u << 20;
// One read or write of the library moves at most this many text bytes.
constexpr uint32_t kChunk = 65535;

// A code without a case still gets a text, so the result is never null and can be joined to a
// string.
const char* reason(uint16_t code) {
  switch (code) {
    case MLE_OK: return "no error";
    case MLE_BAD_HANDLE: return "bad handle";
    case MLE_BAD_FILE: return "damaged or unreadable file";
    case MLE_NO_MEMORY: return "out of memory";
    case MLE_DISK_FULL: return "disk full";
    case MLE_NOT_FOUND: return "not found";
    case MLE_BAD_ARGUMENT: return "bad argument";
    case MLE_MSGS_OPEN: return "messages still open";
    case MLE_LOCKED: return "another program kept the area locked";
    default: return "unknown error";
  }
}

// Takes the code in msgLibError at the moment of this call. Where closing calls come between the
// failure and the report, as in add, the code is saved and put back first.
std::string failure(const std::string& what) {
  return "qmsg: " + what + " (" + reason(msgLibError) + ")\n";
}

// Takes decimal digits only, for values from 1 to 4294967295, and leaves `number` alone on
// failure. Ten characters at most cannot overflow the 64-bit sum, so the range test sees the true
// value: "4294967296" is refused, not wrapped to 0. Zero is refused too, since walk uses it for
// "no number given".
bool parseNumber(const std::string& text, uint32_t* number) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value == 0 || value > 0xFFFFFFFFull) return false;
  *number = static_cast<uint32_t>(value);
  return true;
}

enum class ReadResult { kRead, kMissing, kDamaged };

// Reads message n as the area scan does: length, header, control
// information, then the text in pieces from where the last one ended.
ReadResult readMessage(MsgArea* area, uint32_t n, ToolMessage* m) {
  MsgHandle* msg = area->ops.msgOpen(area, MO_READ, n);
  // Nothing is open yet and `m` is still untouched; from here on each way out must close the
  // message.
  if (msg == nullptr) return ReadResult::kMissing;
  *m = ToolMessage{};
  m->number = n;
  uint32_t textLength = area->ops.textLength(msg);
  if (area->ops.msgRead(msg, &m->header, 0, 0, nullptr, 0, nullptr) == -1) {
    area->ops.msgClose(msg);
    return ReadResult::kDamaged;
  }
  // The cut comes before the buffer is allocated: a claimed length of 3 MiB asks for 1 MiB only.
  uint32_t controlLength = std::min(area->ops.controlLength(msg), kMaxControl);
  if (controlLength > 0) {
    // The extra byte stays NUL whatever is read. The control information is then kept up to its
    // first NUL, so padding behind it is dropped.
    std::vector<char> control(controlLength + 1, '\0');
    if (area->ops.msgRead(msg, nullptr, 0, 0, nullptr, controlLength, control.data()) == -1) {
      area->ops.msgClose(msg);
      return ReadResult::kDamaged;
    }
    m->control.assign(control.data(), strnlen(control.data(), controlLength));
  }
  std::vector<char> chunk(kChunk);
  // A text of 150000 bytes comes in pieces of 65535, 65535 and 18930. The loop condition keeps the
  // subtraction for `want` above zero.
  while (m->text.size() < textLength) {
    if (m->text.size() >= kMaxText) {
      m->textCut = true;
      break;
    }
    uint32_t want = std::min<uint32_t>(kChunk, textLength - static_cast<uint32_t>(m->text.size()));
    int32_t position = area->ops.msgTell(msg);
    int32_t got = area->ops.msgRead(msg, nullptr, static_cast<uint32_t>(position), want,
                                    chunk.data(), 0, nullptr);
    if (got < 0) {
      area->ops.msgClose(msg);
      return ReadResult::kDamaged;
    }
    // A declared length greater than what is stored ends here instead of looping forever; the
    // shorter text still counts as read.
    if (got == 0) break;
    m->text.append(chunk.data(), static_cast<size_t>(got));
  }
  // The library stores the text with its terminating NUL.
  if (!m->text.empty() && m->text.back() == '\0') m->text.pop_back();
  area->ops.msgClose(msg);
  return ReadResult::kRead;
}

// The length is bounded by the field's size, so a field filled to its last byte, without a NUL, is
// not read past its end.
std::string dateTextOf(const MsgHeader& h) {
  return std::string(h.dateText, strnlen(h.dateText, sizeof h.dateText));
}

std::string listLine(const ToolMessage& m) {
  const MsgHeader& h = m.header;
  auto text = [](const char* s, size_t size) {
    return bytesToUtf8(std::string(s, strnlen(s, size)));
  };
  return std::to_string(m.number) + "\t" + text(h.fromName, sizeof h.fromName) + "\t" +
         text(h.toName, sizeof h.toName) + "\t" + text(h.subject, sizeof h.subject) + "\t" +
         bytesToUtf8(dateTextOf(h)) + "\n";
}

// Reports the failure itself, so a caller that gets null only has to return. An area that was
// opened belongs to the caller, who must close it.
MsgArea* openExisting(const QmsgArea& name, const std::string& given, const QmsgIo& io) {
  MsgArea* area = areaOpen(name.path.c_str(), AO_EXISTING, name.type);
  if (area == nullptr) io.errors(failure("cannot open area " + given));
  return area;
}

// Serves both list and dump. `only` is 0 for the whole area; otherwise the range shrinks to that
// one number.
int walk(const std::vector<std::string>& args, const QmsgIo& io, bool asJson) {
  QmsgArea name = parseAreaName(args[1]);
  uint32_t only = 0;
  // A third argument is allowed for dump alone and must be a number; this is settled before the
  // area is opened, so there is nothing to close.
  if (args.size() == 3 && (!asJson || !parseNumber(args[2], &only))) {
    io.errors(kUsage);
    return QMSG_USAGE;
  }
  MsgArea* area = openExisting(name, args[1], io);
  if (area == nullptr) return QMSG_FAILED;
  int status = QMSG_OK;
  uint32_t first = only != 0 ? only : 1;
  uint32_t last = only != 0 ? only : area->highestNumber;
  // The test `n >= first` ends the loop when `last` is 4294967295 and ++n wraps to 0. In an area
  // whose highest number is 0 the body never runs.
  for (uint32_t n = first; n >= first && n <= last; ++n) {
    ToolMessage m;
    ReadResult result = readMessage(area, n, &m);
    if (result == ReadResult::kMissing) {
      // Gaps in the numbering are passed over in silence; a missing message is a failure only when
      // it was asked for by number.
      if (only != 0) {
        io.errors(failure("no message " + std::to_string(n)));
        status = QMSG_FAILED;
      }
      continue;
    }
    if (result == ReadResult::kDamaged) {
      io.errors(failure("message " + std::to_string(n) + " cannot be read"));
      // One damaged message does not stop the run: the rest are still printed, and the exit code
      // tells of the failure.
      status = QMSG_FAILED;
      continue;
    }
    io.output(asJson ? messageToJson(m).dump() + "\n" : listLine(m));
  }
  area->ops.areaClose(area);
  return status;
}

// The input is parsed and checked in full before the area is opened, so bad input neither creates
// an area nor starts a message.
int add(const std::vector<std::string>& args, const QmsgIo& io) {
  QmsgArea name = parseAreaName(args[1]);
  ToolMessage m;
  std::string error;
  try {
    nlohmann::json j = nlohmann::json::parse(io.readInput());
    if (!messageFromJson(j, &m, &error)) {
      io.errors("qmsg: " + error + "\n");
      return QMSG_FAILED;
    }
  } catch (const nlohmann::json::exception& e) {
    io.errors(std::string("qmsg: the input is no JSON object: ") + e.what() + "\n");
    return QMSG_FAILED;
  }

  MsgArea* area = areaOpen(name.path.c_str(), AO_OPEN_OR_CREATE, name.type);
  if (area == nullptr) {
    io.errors(failure("cannot open or create area " + args[1]));
    return QMSG_FAILED;
  }
  MsgHandle* msg = area->ops.msgOpen(area, MO_CREATE, 0);
  if (msg == nullptr) {
    io.errors(failure("cannot create a message in " + args[1]));
    area->ops.areaClose(area);
    return QMSG_FAILED;
  }
  uint32_t number = area->currentNumber;

  std::string text = m.text;
  // With the NUL even an empty text has one byte to write, and `total` is 1. readMessage takes the
  // NUL off again.
  text.push_back('\0');
  uint32_t total = static_cast<uint32_t>(text.size());
  // The NUL that c_str() supplies is counted too: 9 bytes of control information are passed as 10.
  // Without any, the length is 0.
  uint32_t controlLength = m.control.empty() ? 0 : static_cast<uint32_t>(m.control.size() + 1);
  // The first write carries the header, the control information and the
  // declared length; the rest of a long text follows in appends.
  size_t done = 0;
  int16_t result = 0;
  bool firstWrite = true;
  // 70000 bytes of text make 70001 with the NUL: the first write takes 65535 and the append 4466.
  // A result other than 0 stops the loop at once.
  while (result == 0 && (firstWrite || done < text.size())) {
    uint32_t piece = static_cast<uint32_t>(std::min<size_t>(kChunk, text.size() - done));
    result = area->ops.msgWrite(msg, firstWrite ? 0 : 1, firstWrite ? &m.header : nullptr,
                                text.data() + done, piece, total,
                                firstWrite ? controlLength : 0,
                                firstWrite ? m.control.c_str() : nullptr);
    done += piece;
    firstWrite = false;
  }
  // Saved here because the two closes below may change msgLibError before the failure is reported.
  uint16_t writeError = msgLibError;
  area->ops.msgClose(msg);
  // This must stand before areaClose, after which `area` may no longer be used. If the base holds
  // 12 messages now, the new one is number 12.
  if (name.type & AREA_INDEXED) number = area->messageCount;  // appended last
  area->ops.areaClose(area);
  if (result != 0) {
    msgLibError = writeError;
    io.errors(failure("cannot write the message"));
    return QMSG_FAILED;
  }
  io.output(std::to_string(number) + "\n");
  return QMSG_OK;
}

// Checks the number of arguments itself, as runQmsg passes on each delete without counting them.
int remove(const std::vector<std::string>& args, const QmsgIo& io) {
  uint32_t number = 0;
  if (args.size() != 3 || !parseNumber(args[2], &number)) {
    io.errors(kUsage);
    return QMSG_USAGE;
  }
  QmsgArea name = parseAreaName(args[1]);
  MsgArea* area = openExisting(name, args[1], io);
  if (area == nullptr) return QMSG_FAILED;
  int status = QMSG_OK;
  if (area->ops.msgDelete(area, number) != 0) {
    io.errors(failure("cannot delete message " + args[2]));
    status = QMSG_FAILED;
  }
  // areaClose stands first in the condition so that it runs in either case; its failure is
  // reported only if the deletion worked, which keeps it to one error per run.
  if (area->ops.areaClose(area) != 0 && status == QMSG_OK) {
    io.errors(failure("cannot close area " + args[1]));
    status = QMSG_FAILED;
  }
  return status;
}

// Every .msg file must hold at least the 190-byte header; a number the
// 16-bit list cannot hold, and two files of one number, leave a file that
// the area never shows.
int checkDirectory(const QmsgArea& name, std::string* report) {
  std::string dir = name.path;
  appendTrailingChar(&dir, '\\');
  std::string pattern = dir + "*.msg";
  std::map<uint32_t, std::string> seen;
  int problems = 0;
  FindRecord* found = findFirst(pattern.c_str(), 0);
  for (bool more = found != nullptr; more; more = findNext(found) == 0) {
    std::string file = found->name;
    uint64_t number = 0;
    size_t digits = 0;
    // Counting stops once the number passes 65535, so a long row of digits cannot overflow:
    // "99999999999.msg" stops at 99999 and is reported as out of range.
    while (digits < file.size() && file[digits] >= '0' && file[digits] <= '9' && number <= 0xFFFF) {
      number = number * 10 + static_cast<uint64_t>(file[digits++] - '0');
    }
    // The size is tested before the name, so a short .msg file is reported even if its name has no
    // number.
    if (found->size < kMsgFileHeaderSize) {
      *report += file + ": " + std::to_string(found->size) +
                 " bytes, shorter than the 190-byte message header\n";
      ++problems;
      continue;
    }
    if (digits == 0) continue;  // not a message file of the area
    if (number > 0xFFFF || number == 0) {
      *report += file + ": the number is out of the range 1-65535; the message is never read\n";
      ++problems;
      continue;
    }
    // "7.msg" and "007.msg" both give 7. The map keeps the first name found, and the later file is
    // reported against it.
    auto [at, inserted] = seen.emplace(static_cast<uint32_t>(number), file);
    if (!inserted) {
      *report += file + ": the number is that of " + at->second + " too; only one is read\n";
      ++problems;
    }
  }
  findClose(found);
  return problems;
}

int check(const std::vector<std::string>& args, const QmsgIo& io) {
  QmsgArea name = parseAreaName(args[1]);
  // Asked first, so that a missing area is reported as missing and not as one without problems.
  if (!areaExists(name.type, name.path.c_str())) {
    io.errors("qmsg: no area " + args[1] + "\n");
    return QMSG_FAILED;
  }
  std::string report;
  int problems = (name.type & AREA_INDEXED) ? checkIndexedArea(name.path.c_str(), &report)
                                             : checkDirectory(name, &report);
  if (problems > 0) {
    io.output(report);
    io.output(std::to_string(problems) + (problems == 1 ? " problem" : " problems") + " found in " +
              args[1] + "\n");
    return QMSG_FAILED;
  }
  io.output("no problems found in " + args[1] + "\n");
  return QMSG_OK;
}

// Mends an indexed base after a kill or damage; says what it changed.
int repair(const std::vector<std::string>& args, const QmsgIo& io) {
  QmsgArea name = parseAreaName(args[1]);
  if ((name.type & AREA_INDEXED) == 0) {
    io.errors("qmsg: repair mends indexed bases ($AREA) only\n");
    return QMSG_USAGE;
  }
  if (!areaExists(name.type, name.path.c_str())) {
    io.errors("qmsg: no area " + args[1] + "\n");
    return QMSG_FAILED;
  }
  std::string report;
  int changes = repairIndexedArea(name.path.c_str(), &report);
  // A negative result means the repair failed, and the report then goes to the errors; zero or
  // more is the number of changes made.
  if (changes < 0) {
    io.errors(report);
    io.errors("qmsg: " + args[1] + " cannot be repaired\n");
    return QMSG_FAILED;
  }
  io.output(report);
  if (changes == 0) {
    io.output("nothing to repair in " + args[1] + "\n");
  } else {
    io.output(std::to_string(changes) + (changes == 1 ? " change" : " changes") + " made to " +
              args[1] + "\n");
  }
  return QMSG_OK;
}

}  // namespace

// Only the first character decides, and a '$' is taken off the path. A '#' is not looked for here,
// as runQmsg has sent such names elsewhere before this is called.
QmsgArea parseAreaName(const std::string& name) {
  QmsgArea area;
  if (!name.empty() && name[0] == '$') {
    area.path = name.substr(1);
    area.type = AREA_INDEXED;
  } else {
    area.path = name;
    area.type = AREA_DIRECTORY;
  }
  return area;
}

// The early return comes before msgLibOpen and needs no close. After it, every branch only sets
// `status`, so that msgLibClose is reached whatever the command did.
int runQmsg(const std::vector<std::string>& args, const QmsgIo& io) {
  if (args.size() < 2 || args[1].empty()) {
    io.errors(kUsage);
    return QMSG_USAGE;
  }
  LibSettings settings;
  msgLibOpen(settings);
  const std::string& command = args[0];
  int status;
  // This test must come first: parseAreaName would take a name with '#' for a plain directory.
  if (isJamAreaName(args[1])) {
    status = runQmsgJam(args, io);
    // The JAM side returns QMSG_USAGE without printing anything, so the usage text is printed
    // here.
    if (status == QMSG_USAGE) io.errors(kUsage);
  } else if (command == "list" && args.size() == 2) {
    status = walk(args, io, false);
  } else if (command == "dump" && args.size() <= 3) {
    status = walk(args, io, true);
  } else if (command == "add" && args.size() == 2) {
    status = add(args, io);
  } else if (command == "delete") {
    status = remove(args, io);
  } else if (command == "check" && args.size() == 2) {
    status = check(args, io);
  } else if (command == "repair" && args.size() == 2) {
    status = repair(args, io);
  } else {
    io.errors(kUsage);
    status = QMSG_USAGE;
  }
  msgLibClose();
  return status;
}
