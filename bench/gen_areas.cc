// Generates realistic echomail areas for the benchmark: the same messages
// as a directory of *.msg files, as an indexed base and as a JAM base.
//
// usage: gen_areas OUT_DIR COUNT [SEED]
// Creates OUT_DIR/MSG/1.msg ..., OUT_DIR/IDX.ibd, OUT_DIR/IDX.ibi and the
// JAM base OUT_DIR/JAM (.jhr, .jdt, .jdx, .jlr). OUT_DIR is a host path.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "msgbase/header.h"
#include "msgbase/indexed.h"
#include "msgbase/jam_write.h"
#include "support/coding.h"

namespace {

// The seeded generator and the table lengths together decide each choice, so adding, removing or
// reordering entries here changes the messages that a given seed produces.
const char* const kFirstNames[] = {"Anna", "Bert", "Carla", "Dieter", "Elena", "Frank", "Greta",
                                   "Hans", "Ingrid", "Jonas", "Karin", "Lars", "Maria", "Nils",
                                   "Olga", "Peter", "Rita", "Sven", "Tanja", "Uwe"};
const char* const kLastNames[] = {"Berger", "Novak", "Jensen", "Moreau", "Rossi", "Svensson",
                                  "Kowalski", "Meyer", "Dubois", "Horvat", "Lindqvist", "Weber"};
const char* const kWords[] = {
    "the", "modem", "line", "node", "mail", "point", "system", "call", "night", "hub",
    "packet", "echo", "area", "file", "speed", "board", "message", "reply", "list", "today",
    "network", "zone", "net", "setup", "driver", "port", "cable", "serial", "config", "error",
    "works", "fine", "after", "before", "again", "never", "always", "with", "without", "from",
    "into", "about", "because", "which", "there", "their", "would", "could", "should", "might",
    "sysop", "tosser", "mailer", "editor", "archive", "nodelist", "session", "poll", "route",
    "problem", "question", "answer", "thanks", "regards", "hello", "everyone", "here", "some"};
const char* const kSubjects[] = {"Re: modem settings", "Nodelist update", "Mailer problem",
                                 "Re: echo feeds", "Points and routing", "Weekend poll",
                                 "Re: Re: cable length", "Hub schedule", "New tosser version",
                                 "Packet errors"};
// ~1 % of messages carry one of these, in the subject, the names or the text.
const char* const kTopicSubjects[] = {"Quarterly report", "Zeppelin sighting", "Firmware update"};
const char* const kTopicNames[] = {"Xavier Quill", "Moderator"};
const char* const kTopicTexts[] = {"ionosphere", "antenna tuner", "flux capacitor", "parallax",
                                   "the satellite left its orbit"};

// The array length N is deduced from the argument, so a table can grow without a count to keep in
// step. Each call takes one number from the generator.
template <size_t N>
const char* pick(std::mt19937& rng, const char* const (&table)[N]) {
  return table[rng() % N];
}

// One message in a neutral form, from which all three bases are encoded. In control each item
// starts with \x01 and has no line end, while text already holds its CR line ends.
struct Message {
  std::string from, to, subject, dateText, control, text;
  PackedStamp written;
};

std::string personName(std::mt19937& rng) {
  return std::string(pick(rng, kFirstNames)) + " " + pick(rng, kLastNames);
}

// All messages draw from one generator in sequence, so an extra draw anywhere in here shifts every
// later choice, in this message and in those after it.
Message makeMessage(std::mt19937& rng, uint32_t n) {
  Message m;
  m.from = personName(rng);
  m.to = rng() % 4 == 0 ? "All" : personName(rng);
  m.subject = pick(rng, kSubjects);
  // The day follows the message number and stays within 1 to 28: message 1 gets day 2, message 28
  // gets day 1.
  int day = 1 + static_cast<int>(n % 28), hour = static_cast<int>(rng() % 24),
      minute = static_cast<int>(rng() % 60);
  char date[32];
  snprintf(date, sizeof date, "%02d %s 26  %02d:%02d:%02d", day, "Nov", hour, minute, 0);
  m.dateText = date;
  // DOS date packing: day in the low five bits, month from bit 5, years since 1980 from bit 9. Day
  // 2 gives 2 + 352 + 23552 = 23906, which is 2 November 2026 and agrees with the text date above.
  m.written.dateWord = static_cast<uint16_t>(day | (11 << 5) | (46 << 9));
  m.written.timeWord = static_cast<uint16_t>((hour << 11) | (minute << 5));

  char kludges[160];
  // The two items are joined with no separator but the \x01 that starts each. directoryFile relies
  // on that byte to split them into lines.
  snprintf(kludges, sizeof kludges, "\x01MSGID: 2:250/%u %08x\x01PID: Tosser 2.1",
           static_cast<unsigned>(rng() % 200), static_cast<unsigned>(rng()));
  m.control = kludges;

  bool topic = rng() % 100 == 0;
  // Kind 0 replaces the subject, 1 the recipient, and 2 adds a phrase to the text. It is drawn
  // even for messages that carry no topic.
  int topicKind = static_cast<int>(rng() % 3);
  if (topic && topicKind == 0) m.subject = pick(rng, kTopicSubjects);
  if (topic && topicKind == 1) m.to = pick(rng, kTopicNames);

  // About 2 KB of text in lines of 60-75 characters.
  std::string text;
  // The target lies between 1700 and 2299 bytes and is compared with finished lines only. The
  // pending line and the trailer come on top.
  size_t target = 1700 + rng() % 600;
  std::string line;
  while (text.size() < target) {
    const char* w = pick(rng, kWords);
    // The limit is drawn anew for every word, from 60 to 75, which gives the ragged right edge.
    // The 1 counts the joining space.
    if (line.size() + strlen(w) + 1 > 60 + rng() % 16) {
      text += line + "\r";
      line.clear();
      if (rng() % 6 == 0) text += "\r";
    }
    if (!line.empty()) line += ' ';
    line += w;
  }
  // The loop always leaves at least one word in the line, so the leading space is right. The
  // phrase skips the wrap check and so is not split over two lines, where a search for "antenna
  // tuner" would miss it.
  if (topic && topicKind == 2) line += std::string(" ") + pick(rng, kTopicTexts);
  text += line + "\r\r";
  text += "--- Tosser 2.1\r * Origin: Generated BBS (2:250/" + std::to_string(rng() % 200) +
          ")\rSEEN-BY: 250/1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20\r"
          "SEEN-BY: 250/21 22 23 24 25 26 27 28 29 30\r\x01PATH: 250/1 2\r";
  m.text = text;
  return m;
}

// Serves the indexed and the JAM base. Each snprintf cuts a text to its field and ends it with a
// zero byte.
MsgHeader toHeader(const Message& m) {
  MsgHeader h;
  snprintf(h.fromName, sizeof h.fromName, "%s", m.from.c_str());
  snprintf(h.toName, sizeof h.toName, "%s", m.to.c_str());
  snprintf(h.subject, sizeof h.subject, "%s", m.subject.c_str());
  snprintf(h.dateText, sizeof h.dateText, "%s", m.dateText.c_str());
  h.dateWritten = m.written;
  h.dateArrived = m.written;
  h.origAddr = {2, 250, 1, 0};
  h.destAddr = {2, 250, 0, 0};
  return h;
}

// Buffered data may fail to reach the disk only at fclose, so its result counts too. Directories
// are not created here: OUT_DIR and its MSG folder must exist beforehand.
void writeFile(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0) {
    perror(path.c_str());
    std::exit(1);
  }
}

std::string directoryFile(const Message& m) {
  MsgFileHeader fh;
  snprintf(fh.fromUserName, sizeof fh.fromUserName, "%s", m.from.c_str());
  snprintf(fh.toUserName, sizeof fh.toUserName, "%s", m.to.c_str());
  snprintf(fh.fileSubject, sizeof fh.fileSubject, "%s", m.subject.c_str());
  snprintf(fh.dateTime, sizeof fh.dateTime, "%s", m.dateText.c_str());
  fh.origNet = 250;
  fh.origNode = 1;
  fh.destNet = 250;
  fh.writtenStamp = m.written;
  fh.arrivedStamp = m.written;
  unsigned char raw[kMsgFileHeaderSize];
  encodeMsgFileHeader(fh, raw);
  std::string file(reinterpret_cast<char*>(raw), sizeof raw);
  // Control items become kludge lines, each ended by CR.
  std::string kludges;
  for (size_t i = 0; i < m.control.size(); ++i) {
    // The CR goes before every \x01 but the first, so no empty line leads the block. The last item
    // gets its CR when the parts are joined below.
    if (m.control[i] == '\x01' && i != 0) kludges += '\r';
    kludges += m.control[i];
  }
  file += "AREA:BENCH\r" + kludges + "\r" + m.text;
  // The zero byte ends the text; match_pass cuts its copy there with strlen.
  file += '\0';
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: gen_areas OUT_DIR COUNT [SEED]\n");
    return 2;
  }
  std::string out = argv[1];
  uint32_t count = static_cast<uint32_t>(strtoul(argv[2], nullptr, 10));
  std::mt19937 rng(argc > 3 ? static_cast<unsigned>(strtoul(argv[3], nullptr, 10)) : 1991u);

  // The JAM base is written through the message-base library, as a tosser
  // stores echomail, a thousand messages per lock period. Host paths are
  // DOS paths of drive C: here.
  std::string jamBase = "C:" + out + "/JAM";
  // An OUT_DIR of /tmp/x becomes C:\tmp\x\JAM.
  for (char& c : jamBase) {
    if (c == '/') c = '\\';
  }
  std::vector<JamNewMessage> jamBatch;
  auto flushJam = [&]() {
    // A COUNT that is a multiple of 1000, or zero, leaves nothing for the last call after the
    // loop.
    if (jamBatch.empty()) return;
    if (jamAppend(jamBase.c_str(), true, jamBatch).error != JamAppendError::kNone) {
      fprintf(stderr, "gen_areas: cannot write the JAM base %s\n", jamBase.c_str());
      std::exit(1);
    }
    jamBatch.clear();
  };

  // Room for the base header, which is filled in after the loop, once the totals are known. It
  // also puts the first frame at offset 256, so a zero offset can mean "no frame".
  std::string dataFile(256, '\0');
  std::string indexFile;
  uint32_t previous = 0;
  for (uint32_t n = 1; n <= count; ++n) {
    Message m = makeMessage(rng, n);
    writeFile(out + "/MSG/" + std::to_string(n) + ".msg", directoryFile(m));

    // Indexed: a frame appended at the end, chained to the one before.
    uint32_t offset = static_cast<uint32_t>(dataFile.size());
    // The 1 is the closing zero byte, which the appends below copy along from c_str().
    uint32_t controlLength = static_cast<uint32_t>(m.control.size() + 1);
    uint32_t textLength = static_cast<uint32_t>(m.text.size() + 1);
    uint32_t messageLength = static_cast<uint32_t>(kMsgHeaderSize) + controlLength + textLength;
    unsigned char frame[28] = {};
    encodeFixed32(frame + 0, 0xAFAE5A4B);
    encodeFixed32(frame + 8, previous);
    encodeFixed32(frame + 12, messageLength);
    encodeFixed32(frame + 16, messageLength);
    encodeFixed32(frame + 20, controlLength);
    // Writes this frame's offset into bytes 4 to 7 of the one before, which makes the chain run
    // both ways. The last frame keeps zero there.
    if (previous != 0) encodeFixed32(reinterpret_cast<unsigned char*>(&dataFile[previous + 4]), offset);
    unsigned char header[kMsgHeaderSize];
    MsgHeader h = toHeader(m);
    encodeMsgHeader(h, header);
    dataFile.append(reinterpret_cast<char*>(frame), sizeof frame);
    dataFile.append(reinterpret_cast<char*>(header), sizeof header);
    dataFile.append(m.control.c_str(), controlLength);
    dataFile.append(m.text.c_str(), textLength);
    previous = offset;

    unsigned char record[12];
    encodeFixed32(record + 0, offset);
    encodeFixed32(record + 4, n);
    // Hashed from the header's field, so a name cut to fit gives the hash of what is stored.
    encodeFixed32(record + 8, nameHash(h.toName));
    indexFile.append(reinterpret_cast<char*>(record), sizeof record);

    jamBatch.push_back(jamMessageFromFts(h, m.control, m.text, false));
    if (jamBatch.size() == 1000) flushJam();
  }
  flushJam();

  // Taken only now, because the appends in the loop may have moved the string's buffer.
  unsigned char* base = reinterpret_cast<unsigned char*>(&dataFile[0]);
  encodeFixed16(base + 0, 256);
  encodeFixed32(base + 4, count);
  encodeFixed32(base + 8, count);
  encodeFixed32(base + 20, count + 1);
  snprintf(reinterpret_cast<char*>(base + 24), 80, "%s", "IDX");
  // Offsets of the first and the last frame: both are 256 for one message and both zero for none.
  encodeFixed32(base + 104, count ? 256 : 0);
  encodeFixed32(base + 108, previous);
  encodeFixed32(base + 120, static_cast<uint32_t>(dataFile.size()));
  encodeFixed16(base + 130, 28);
  writeFile(out + "/IDX.ibd", dataFile);
  writeFile(out + "/IDX.ibi", indexFile);
  return 0;
}
