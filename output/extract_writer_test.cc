/*
 * Checks that an extract block comes out with the expected header lines, re-flowed body, end rule
 * and divider, and that writing one to a file survives a full disk. The body tests pass a text
 * through copyBody into a stream that collects bytes in memory, and compare the result with
 * literal strings. For inputs too many to list, slow and plain reference implementations of header
 * and body are run on the same data, and the two outputs must agree exactly. The file tests map
 * drive letters first, write through real handles and read the bytes back, line ends included.
 */
#include "output/extract_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "status/exit.h"
#include "platform/drives.h"
#include "platform/file.h"
#include "support/dates.h"
#include "support/net_address.h"
#include "testing/blackbox.h"
#include "testing/console_capture.h"

namespace {

// Collects what a block writes instead of sending it to a file.
class StringStream : public ExtractStream {
 public:
  // The base class wants a handle, but the override of deliver below takes the bytes, so -1
  // serves.
  StringStream() : ExtractStream(-1) {}
  std::string bytes;

 protected:
  // Receives the base class's buffer when it fills or is flushed, so one block may arrive in
  // several pieces; appending keeps them in order. Returning true means that flush sees no short
  // delivery.
  bool deliver(const char* data, size_t length) override {
    bytes.append(data, length);
    return true;
  }
};

// The text is passed as a C string, so the copy ends at its first NUL. The two-character divider
// keeps the expected strings short and is easy to tell from the body.
std::string body(const std::string& text, bool skipBlank = false, bool originNoPrint = false) {
  BodyRules rules;
  rules.divider = "==";
  rules.skipBlank = skipBlank;
  rules.originNoPrint = originNoPrint;
  StringStream out;
  copyBody(text.c_str(), rules, &out);
  // Without the flush the last bytes, up to a whole buffer of 4096, would still sit in the stream
  // and be absent from the result.
  out.flush();
  return out.bytes;
}

// Packs a date into two 16-bit words: day in bits 0-4, month in 5-8, years since 1980 from bit 9;
// seconds halved in bits 0-4, minutes in 5-10, hours from bit 11. 5 Jan 1993 14:22:10 gives 5 + 32
// + 6656 = 6693 and 5 + 704 + 28672 = 29381. Odd seconds lose one, and a year before 1980 does not
// fit.
PackedStamp stamp(int year, int month, int day, int hours, int minutes, int seconds) {
  PackedStamp s;
  s.dateWord = static_cast<uint16_t>(day | (month << 5) | ((year - 1980) << 9));
  s.timeWord = static_cast<uint16_t>((seconds / 2) | (minutes << 5) | (hours << 11));
  return s;
}

// The message most header tests start from and then alter. The last number of each address is 0,
// and the expected texts show such an address without it: 2:250/10, not 2:250/10.0.
MsgHeader sysopHeader() {
  MsgHeader h;
  strcpy(h.fromName, "Sysop");
  strcpy(h.toName, "All");
  strcpy(h.subject, "Test");
  h.attributes = AttrPrivate | AttrCrash;
  h.dateWritten = stamp(1993, 1, 5, 14, 22, 10);
  h.origAddr = {2, 250, 10, 0};
  h.destAddr = {2, 250, 0, 0};
  return h;
}

// Pads on the right as "%-38s" would: a string already at the width or beyond it is returned
// whole, not cut.
std::string pad(const std::string& s, size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// Joins the lines with nothing between them, because each already carries its own line breaks, two
// of them after the subject.
std::string headerText(const MsgHeader& h, const AreaEntry& area) {
  HeaderLines lines;
  composeHeader(h, area, &lines);
  return std::string(lines.first) + lines.second + lines.third;
}

// ---- attribute names --------------------------------------------------------

TEST(ExtractAttributes, NamesRunTogetherInBitOrder) {
  // Names carry their own trailing space where they have one. Two have none, so "MsgXx2" and
  // "Rcpt" run into the name after them.
  struct Case {
    uint32_t attributes;
    const char* text;
  } cases[] = {
      {0x0000, ""},
      {AttrLocal, ""},  // bit 8 has no name
      {AttrPrivate | AttrCrash, "Pvt Crash "},
      {AttrIsReceipt | AttrAuditRequest, "RcptAudtReq "},
      {AttrReserved10 | AttrFileRequest, "MsgXx2FReq "},
      {AttrUpdateRequest | 0xFFFF0000u, "UpdReq "},  // bits above 15 play no part
      {0xFFFF,
       "Pvt Crash Rec'd Sent w/File Frwd Orphan Kill Hold MsgXx2FReq RcptReq RcptAudtReq UpdReq "},
  };
  for (const Case& c : cases) {
    // The longest text, with bits 0-15 all set, has 88 characters and a NUL, well within the 128
    // bytes.
    char out[kAttributeTextSize];
    size_t n = formatAttributes(c.attributes, out);
    EXPECT_EQ(std::string(c.text), out) << std::hex << c.attributes;
    EXPECT_EQ(strlen(c.text), n);
  }
}

// ---- header block -------------------------------------------------------------

TEST(ExtractHeader, LayoutWithoutDescriptionMatchesWorkedExample) {
  // The description is left unassigned, which selects the layout with the attribute names on the
  // first line and nothing after the subject. The label takes 9 columns, the name 38 and a space
  // one, so the right-hand part starts at column 49.
  AreaEntry area;
  area.typeMask = AT_AREA;
  EXPECT_EQ(
      "From:    Sysop                                  Pvt Crash \n"
      "To:      All                                     5 Jan 93 14:22:10\n"
      "Subject: Test\n\n",
      headerText(sysopHeader(), area));
}

TEST(ExtractHeader, NetAreaWithDescriptionMatchesWorkedExample) {
  // An assigned description moves "Area:" to the first line and the attribute names to the third.
  // The net area type is what adds the addresses after the names.
  AreaEntry area;
  area.typeMask = AT_NETAREA;
  area.description.assign("Local sysop mail");
  EXPECT_EQ(
      "From:    Sysop (2:250/10)                       Area: Local sysop mail\n"
      "To:      All (2:250/0)                           5 Jan 93 14:22:10\n"
      "Subject: Test                                   Pvt Crash \n\n",
      headerText(sysopHeader(), area));
}

TEST(ExtractHeader, EchoAreaShowsNoAddressesAndEmptyDescriptionStillSelectsLayoutA) {
  // Being present and being non-empty are different things for a description: assigning "" makes
  // it present, and the layout follows from that alone. With neither date nor attributes the space
  // before the date column is still written.
  AreaEntry area;
  area.typeMask = AT_ECHOAREA;
  area.description.assign("");
  MsgHeader h = sysopHeader();
  h.attributes = 0;
  h.dateWritten = PackedStamp();  // no date
  EXPECT_EQ("From:    " + pad("Sysop", 38) + " Area: \n" + "To:      " + pad("All", 38) + " \n" +
                "Subject: " + pad("Test", 39) + "\n\n",
            headerText(h, area));
}

TEST(ExtractHeader, LongFieldsAreCutAtColumn79) {
  AreaEntry area;
  area.typeMask = AT_NETAREA;
  area.description.assign(std::string(300, 'd'));
  MsgHeader h = sysopHeader();
  // 35 characters and a point address push "Area:" to the right.
  strcpy(h.fromName, "Bartholomew Fitzgerald Montgomery Q");
  // The widest address takes 26 characters with its space and brackets, so the sender has 35 + 26
  // = 61. Label, sender and " Area: " make 9 + 61 + 7 = 77 columns, and just two characters of the
  // description fit before column 79.
  h.origAddr = {65535, 65535, 65535, 65535};
  HeaderLines lines;
  composeHeader(h, area, &lines);
  std::string sender = "Bartholomew Fitzgerald Montgomery Q (65535:65535/65535.65535)";
  EXPECT_EQ(("From:    " + sender + " Area: " + std::string(300, 'd')).substr(0, 79) + "\n",
            lines.first);

  // A subject of 70 characters leaves no room for attribute names.
  memset(h.subject, 's', 70);
  // The 9 columns of the label and 70 of subject fill the 79 exactly, so the attribute names are
  // cut off entirely.
  h.subject[70] = '\0';
  composeHeader(h, area, &lines);
  EXPECT_EQ("Subject: " + std::string(70, 's') + "\n\n", lines.third);

  // A subject holding all 72 bytes without a NUL is itself cut.
  memset(h.subject, 't', sizeof h.subject);
  // There is no NUL to stop at here, so the length has to come from the size of the field. Of the
  // 72 characters 70 remain, and both line breaks still follow the cut.
  composeHeader(h, area, &lines);
  EXPECT_EQ("Subject: " + std::string(70, 't') + "\n\n", lines.third);
}

TEST(ExtractHeader, NamesWithoutTerminatorStayInTheirFields) {
  AreaEntry area;
  area.typeMask = AT_AREA;
  MsgHeader h = sysopHeader();
  memset(h.fromName, 'F', sizeof h.fromName);
  memset(h.toName, 'T', sizeof h.toName);
  memset(h.subject, 'S', sizeof h.subject);
  HeaderLines lines;
  // Reading past a full field would bring bytes of its neighbour into the line. In this layout the
  // subject line is not held to 79 columns: 9 + 72 gives 81.
  composeHeader(h, area, &lines);
  EXPECT_EQ("From:    " + std::string(36, 'F') + "   Pvt Crash \n", lines.first);
  EXPECT_EQ("To:      " + std::string(36, 'T') + "    5 Jan 93 14:22:10\n", lines.second);
  // Layout B shows at most 72 characters of the subject.
  EXPECT_EQ("Subject: " + std::string(72, 'S') + "\n\n", lines.third);
}

// The header lines as they were first composed, with the formatted print,
// kept as the reference the composition in place must match.
void referenceHeader(const MsgHeader& header, const AreaEntry& area, HeaderLines* lines) {
  // Copies at most `size` bytes and adds the NUL itself, so `out` needs one byte more than the
  // field; the three arrays below are sized that way.
  auto field = [](char* out, const char* f, size_t size) {
    size_t n = strnlen(f, size);
    memcpy(out, f, n);
    out[n] = '\0';
  };
  // The address is added just for an area type equal to AT_NETAREA; for the other types the name
  // stands alone.
  auto person = [&](char* out, size_t size, const char* name, const NetAddress& address) {
    if (area.typeMask == AT_NETAREA) {
      snprintf(out, size, "%s (%s)", name, formatNetAddress(address));
    } else {
      snprintf(out, size, "%s", name);
    }
  };
  // Cuts the composed text to 79 characters before the ending is added, so that the line breaks
  // cannot be lost to a long field. With two breaks and the NUL this needs 82 of the 96 bytes.
  auto cut = [](char* out, size_t size, const char* composed, const char* ending) {
    snprintf(out, size, "%.*s%s", 79, composed, ending);
  };
  char from[sizeof header.fromName + 1];
  char to[sizeof header.toName + 1];
  char subject[sizeof header.subject + 1];
  field(from, header.fromName, sizeof header.fromName);
  field(to, header.toName, sizeof header.toName);
  field(subject, header.subject, sizeof header.subject);
  // 36 characters of name, 26 of address and a NUL come to 63 bytes, so neither person is cut
  // here.
  char sender[96];
  char addressee[96];
  person(sender, sizeof sender, from, header.origAddr);
  person(addressee, sizeof addressee, to, header.destAddr);
  char date[32];
  formatStamp(header.dateWritten, date);
  char attributes[kAttributeTextSize];
  formatAttributes(header.attributes, attributes);
  // A description too long for this buffer is shortened by snprintf to 255 characters in total.
  // That does not change the outcome, since the line is cut at 79 afterwards.
  char composed[256];
  // The layouts differ in more than the place of the attributes: with a description the date is
  // limited to 20 characters, without one the subject is limited to 72 and its line is not cut at
  // 79.
  if (area.description.present()) {
    snprintf(composed, sizeof composed, "From:    %-38s Area: %s", sender, area.description.c_str());
    cut(lines->first, sizeof lines->first, composed, "\n");
    snprintf(lines->second, sizeof lines->second, "To:      %-38s %.20s\n", addressee, date);
    snprintf(composed, sizeof composed, "Subject: %-39s%s", subject, attributes);
    cut(lines->third, sizeof lines->third, composed, "\n\n");
  } else {
    snprintf(composed, sizeof composed, "From:    %-38s %s", sender, attributes);
    cut(lines->first, sizeof lines->first, composed, "\n");
    snprintf(lines->second, sizeof lines->second, "To:      %-38s %s\n", addressee, date);
    snprintf(lines->third, sizeof lines->third, "Subject: %.72s\n\n", subject);
  }
}

// The ASSERT macros return from this function alone, so after a mismatch the calling loop goes on
// to its next header and may report more. The comparison ends at the NUL; bytes behind it in the
// line buffers play no part.
void expectSameHeader(const MsgHeader& h, const AreaEntry& area) {
  HeaderLines got;
  HeaderLines want;
  composeHeader(h, area, &got);
  referenceHeader(h, area, &want);
  ASSERT_STREQ(want.first, got.first);
  ASSERT_STREQ(want.second, got.second);
  ASSERT_STREQ(want.third, got.third);
}

// Names and subjects of every length up to their fields (and filling them
// without a NUL), addresses up to their widest, every attribute bit, in
// every kind of area with and without a description of any length.
TEST(ExtractHeader, MatchesTheFormattedPrintOnRandomHeaders) {
  // A fixed seed repeats the same sequence in each run, so a failure can be reproduced.
  std::mt19937 random(5);
  auto fill = [&](char* f, size_t size) {
    memset(f, 0, size);
    // One field in three is filled to its last byte and has no NUL. The others get 0 to size - 1
    // characters, and the zeroes set before end them. The characters run from 1 to 255, so no NUL
    // turns up early.
    const size_t n = random() % 3 == 0 ? size : random() % size;
    for (size_t i = 0; i < n; ++i) f[i] = static_cast<char>(1 + random() % 255);
  };
  auto number = [&]() -> uint16_t {
    // Half of the numbers come from values where the count of digits changes or the range ends,
    // which purely random 16-bit numbers would seldom hit.
    static const uint16_t edges[] = {0, 1, 9, 10, 99, 100, 9999, 10000, 65535};
    return random() % 2 ? edges[random() % 9] : static_cast<uint16_t>(random());
  };
  const uint8_t types[] = {AT_NETAREA, AT_ECHOAREA, AT_AREA};
  for (int round = 0; round < 20000; ++round) {
    MsgHeader h;
    fill(h.fromName, sizeof h.fromName);
    fill(h.toName, sizeof h.toName);
    fill(h.subject, sizeof h.subject);
    h.origAddr = {number(), number(), number(), number()};
    // Half of the destinations get a last number of 0, the case in which the address is printed in
    // its short form.
    h.destAddr = {number(), number(), number(), random() % 2 ? uint16_t{0} : number()};
    h.attributes = static_cast<uint32_t>(random());
    h.dateWritten.dateWord = static_cast<uint16_t>(random());
    h.dateWritten.timeWord = static_cast<uint16_t>(random());
    AreaEntry area;
    area.typeMask = types[random() % 3];
    // Half of the areas stay without a description. The others get 0 to 119 characters, which
    // covers a present but empty one and lines that must be cut.
    if (random() % 2) area.description.assign(std::string(random() % 120, 'd'));
    expectSameHeader(h, area);
  }
}

// Every date a stamp can hold, day, month and year fields out of range
// included, each at another time; every time on one date.
TEST(ExtractHeader, MatchesTheFormattedPrintOnEveryDateAndTime) {
  MsgHeader h = sysopHeader();
  AreaEntry plain;
  plain.typeMask = AT_ECHOAREA;
  AreaEntry described = plain;
  described.description.assign("D");
  // The counter is wider than the 16-bit field it fills: a uint16_t could not exceed 0xFFFF, and
  // the loop would not end.
  for (uint32_t word = 0; word <= 0xFFFF; ++word) {
    h.dateWritten.dateWord = static_cast<uint16_t>(word);
    // The multiplier is odd, so modulo 65536 the products go through every 16-bit value once: each
    // date meets a different time.
    h.dateWritten.timeWord = static_cast<uint16_t>(word * 7919u);
    // Odd words use the area with a description and even words the one without, so both layouts
    // meet many dates, though each single date is tried in one.
    expectSameHeader(h, word % 2 ? described : plain);
  }
  // All bits set mean day 31, month 15 and year 1980 + 127 = 2107, so the time loop runs on a date
  // whose month is out of range.
  h.dateWritten.dateWord = 0xFFFF;
  for (uint32_t word = 0; word <= 0xFFFF; ++word) {
    h.dateWritten.timeWord = static_cast<uint16_t>(word);
    expectSameHeader(h, word % 2 ? described : plain);
  }
}

// ---- body ---------------------------------------------------------------------

TEST(ExtractBody, WorkedExampleWithAndWithoutSkipBlank) {
  // The area line goes together with its CR, and the CR after "First" ends that line. The next CR
  // directly follows another one, so it makes an empty line, or nothing when blank lines are
  // skipped. Two more breaks come before the divider.
  const std::string text = "AREA:FOO\rFirst\r\rSecond\r";
  EXPECT_EQ("First\n\nSecond\n\n\n==\n\n", body(text));
  EXPECT_EQ("First\nSecond\n\n\n==\n\n", body(text, true));
}

TEST(ExtractBody, EndRule) {
  // With s the position where the copy stopped, one break is added unless byte s-2 of the text is
  // a CR, and another unless byte s-4 is. "Hello\r\n" stops at 7; byte 5 is the CR, so one break
  // is added. "Hello\r" stops at 6, where bytes 4 and 2 are letters, so both are.
  struct Case {
    const char* text;
    const char* out;
  } cases[] = {
      {"", "\n\n==\n\n"},
      {"Hello\r", "Hello\n\n\n==\n\n"},
      {"Hello\r\n", "Hello\n\n==\n\n"},
      {"Hello", "Hello\n\n==\n\n"},
      {"Hi\r\r\r", "Hi\n\n\n\n==\n\n"},  // s-2 is CR: one break less
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, body(c.text)) << c.text;
}

TEST(ExtractBody, AreaLineOnlyAtTheVeryStart) {
  // The prefix counts in capitals and at offset 0 alone. A run of line ends after it, of whatever
  // kinds, is skipped with it, so the body does not open with empty lines.
  struct Case {
    const char* text;
    const char* out;
  } cases[] = {
      {"AREA:FOO\r\n\x8d\rBody\r", "Body\n\n\n==\n\n"},
      {"AREA:FOO", "\n\n==\n\n"},
      {"x\rAREA:FOO\r", "x\nAREA:FOO\n\n\n==\n\n"},
      {"area:foo\r", "area:foo\n\n\n==\n\n"},
      {" AREA:FOO\r", " AREA:FOO\n\n\n==\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, body(c.text)) << c.text;
}

TEST(ExtractBody, SeenByEndsTheCopyOnlyAfterLineFeed) {
  // Three things must hold: an LF directly before, capitals, and the space after the colon. In the
  // last case the copy stops where it starts, at 8; byte 6 is the CR of the dropped area line and
  // still counts for the end rule, so one break remains.
  struct Case {
    const char* text;
    const char* out;
  } cases[] = {
      {"Hi\r\nSEEN-BY: 1/2\r", "Hi\n\n==\n\n"},
      {"Hi\rSEEN-BY: 1/2\r", "Hi\nSEEN-BY: 1/2\n\n\n==\n\n"},
      {"Hi\r\nSEEN-BY:1/2\r", "Hi\nSEEN-BY:1/2\n\n\n==\n\n"},
      {"Hi\r\nseen-by: 1/2\r", "Hi\nseen-by: 1/2\n\n\n==\n\n"},
      // The first byte has no line end before it: the line is text.
      {"SEEN-BY: 1/2\r", "SEEN-BY: 1/2\n\n\n==\n\n"},
      {"AREA:X\r\nSEEN-BY: 1/2\r", "\n==\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, body(c.text)) << c.text;
}

TEST(ExtractBody, TearAndOriginLines) {
  const std::string signedOff = "Hi\r--- Ed 1.0\r * Origin: Home (1:2/3)\rSEEN-BY: 1/2\r";
  // Without the origin setting everything is text (SEEN-BY after CR alone).
  EXPECT_EQ("Hi\n--- Ed 1.0\n * Origin: Home (1:2/3)\nSEEN-BY: 1/2\n\n\n==\n\n", body(signedOff));
  // The copy stops at the first dash, position 3. Bytes 1 and, for want of a fourth byte back,
  // nothing else are looked at, so both breaks of the end rule are added to the one after "Hi".
  EXPECT_EQ("Hi\n\n\n==\n\n", body(signedOff, false, true));

  struct Case {
    const char* text;
    const char* out;
  } stopping[] = {
      {"Hi\r---\r * Origin: x\r", "Hi\n\n\n==\n\n"},
      {"Hi\r---\r\n * Origin: x\r", "Hi\n\n\n==\n\n"},
      {"Hi\r\n--- x\r\n\r\n * Origin: x\r", "Hi\n\n==\n\n"},
      {"Hi\r--- x\x8d # Origin: x", "Hi\n\n\n==\n\n"},  // the byte after the space is not examined
  };
  for (const Case& c : stopping) EXPECT_EQ(c.out, body(c.text, false, true)) << c.text;

  // No expected text is needed: a tear line that fails the test must be copied exactly as it is
  // with the setting off.
  struct Copied {
    const char* text;
  } copied[] = {
      {"Hi\r--- Ed\rBye\r"},                // no origin line after it
      {"Hi\r--- Ed\r * Origin"},           // text ends inside the test
      {"Hi\r--- Ed"},                       // text ends inside the tear line
      {"Hi\r---"},
      {"Hi\r---x\r * Origin: x\r"},         // no space or line end after the dashes
      {"Hi -- - x\r * Origin: x\r"},        // not at a line start
      {"Hi\r--- x\r *Origin: x\r"},         // second space missing
      {"--- x\r * Origin: x\r"},            // the first byte has no line end before it
  };
  for (const Copied& c : copied) {
    EXPECT_EQ(body(c.text), body(c.text, false, true)) << c.text;
  }
}

TEST(ExtractBody, SkipBlank) {
  // A CR counts as blank when a CR or LF stands one or two bytes before it, or when it is the
  // first or second byte of the body. In "a\r\r\rb\r" the first CR is the second byte, the next
  // two follow CRs and the last has one two bytes back, so no line ends and "ab" is joined. Byte 2
  // being a CR, the end rule adds a single break.
  struct Case {
    const char* text;
    bool originNoPrint;
    const char* out;
  } cases[] = {
      {"\rHi\r", false, "Hi\n\n==\n\n"},                      // CR at the start position
      {"Line one\r\r\rLine two\r", false, "Line one\nLine two\n\n\n==\n\n"},
      {"a\r\r\rb\r", false, "ab\n==\n\n"},  // a CR right after the start counts as blank
      {"Hello\rA\rWorld\r", false, "Hello\nAWorld\n\n\n==\n\n"},  // one-character line joins
      {"One\n\rTwo\r", false, "OneTwo\n\n\n==\n\n"},            // LF before the CR counts too
      {"Hi\r\r--- x\r * Origin: y\r", true, "Hi\n\n\n==\n\n"},  // blank line before tear kept
      {"Hi\r\r--- x\r * Origin: y\r", false, "Hi\n--- x\n * Origin: y\n\n\n==\n\n"},
      {"Hi\r\r -x\r", true, "Hi\n\n -x\n\n\n==\n\n"},          // "-" two bytes after the CR
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, body(c.text, true, c.originNoPrint)) << c.text;
}

TEST(ExtractBody, ControlLinesAreSkippedWithoutLineBreak) {
  // A control line runs from byte 0x01 through the next CR or soft CR, or to the end of the text.
  // Its terminator is swallowed without ending the output line, which is why "Hi" and "there"
  // join.
  struct Case {
    const char* text;
    const char* out;
  } cases[] = {
      {"\x01PID: x\rBody\r", "Body\n\n\n==\n\n"},
      {"Hi\x01MSGID: 1 2\rthere\r", "Hithere\n\n\n==\n\n"},
      {"\x01" "A\x8d" "B\r", "B\n\n\n==\n\n"},
      {"Hi\r\x01PID", "Hi\n\n\n==\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, body(c.text)) << c.text;
}

TEST(ExtractBody, OnlySevenBitTextAndTabsSurvive) {
  // Dropped bytes leave no space behind, and a lone LF or soft CR is dropped like them: it does
  // not break the line. 0x7F still counts as text, and so does the tab.
  EXPECT_EQ("Caf \n\n\n==\n\n", body("Caf\xe9 \xc4\xcd\r"));
  EXPECT_EQ("abc\td\x7f" "e\n\n\n==\n\n", body("a\nb\x8d" "c\td\x7f\x02\x1b" "e\r"));
}

TEST(ExtractBody, WordWrapAt79Columns) {
  // The wrap happens when an 80th character arrives, and cuts after the last space or tab. In the
  // first case 75 letters and a space fill 76 columns and "bcd" reaches 79; the "e" overflows, so
  // the line ends after the space and "bcdef" starts the next.
  struct Case {
    std::string text;
    std::string out;
  } cases[] = {
      // A word that would reach column 80 moves down whole.
      {std::string(75, 'a') + " bcdef\r", std::string(75, 'a') + " \nbcdef\n"},
      // The word keeps the space after it when it moves.
      {std::string(10, 'a') + " " + std::string(68, 'b') + " c\r",
       std::string(10, 'a') + " \n" + std::string(68, 'b') + " c\n"},
      // A space in column 80 breaks the line and is dropped.
      {std::string(10, 'a') + " " + std::string(67, 'b') + "  c\r",
       std::string(10, 'a') + " " + std::string(67, 'b') + " \nc\n"},
      // A tab counts as one column.
      {"\t" + std::string(77, 'a') + " b\r", "\t" + std::string(77, 'a') + " \nb\n"},
      // Exactly 79 columns fit.
      {std::string(78, 'a') + " \r", std::string(78, 'a') + " \n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out + "\n\n==\n\n", body(c.text)) << c.text;
}

TEST(ExtractBody, LongWordsAreBrokenAtColumn79WithoutLoss) {
  // With no blank to cut at, the line is cut at 79 columns: 200 = 79 + 79 + 42. In the third case
  // the first overflow cuts after "hi ", and the 100 letters then split into 79 + 21.
  struct Case {
    std::string text;
    std::string out;
  } cases[] = {
      {std::string(79, 'x') + " y\r", std::string(79, 'x') + "\ny\n"},
      {std::string(200, 'z') + "\r",
       std::string(79, 'z') + "\n" + std::string(79, 'z') + "\n" + std::string(42, 'z') + "\n"},
      {"hi " + std::string(100, 'z') + " end\r",
       "hi \n" + std::string(79, 'z') + "\n" + std::string(21, 'z') + " end\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out + "\n\n==\n\n", body(c.text)) << c.text.size();

  // Thousands of characters without a space.
  std::string huge(20000, 'q');
  // 20000 letters need at least 253 full lines of 79, which the lower bound on the line count
  // checks; counting the letters shows that none was lost at a cut.
  std::string out = body(huge + "\r");
  size_t lines = 0;
  for (size_t start = 0; start < out.size();) {
    size_t end = out.find('\n', start);
    ASSERT_NE(std::string::npos, end);
    EXPECT_LE(end - start, 79u);
    start = end + 1;
    ++lines;
  }
  EXPECT_EQ(20000u, static_cast<size_t>(std::count(out.begin(), out.end(), 'q')));
  EXPECT_GE(lines, 20000u / 79);
}

// On texts of random words, lines, tabs, control lines and 8-bit bytes: no
// output line is wider than 79 columns and no kept character is lost or
// reordered.
TEST(ExtractBody, RandomTextsKeepEveryCharacterWithinTheWidth) {
  std::mt19937 random(12345);
  // Repeated entries make spaces and CRs more frequent. There are no capitals and no dashes, so
  // area, seen-by and tear lines cannot arise, and the expected text need not allow for them. The
  // NUL that ends the array is left out of the draw below.
  const char alphabet[] = "abcdefghij      \t\r\r\x01\xe4\n";
  for (int round = 0; round < 300; ++round) {
    std::string text;
    int length = static_cast<int>(random() % 2000);
    for (int i = 0; i < length; ++i) {
      if (random() % 50 == 0) {
        text += std::string(random() % 150, 'w');
      } else {
        text += alphabet[random() % (sizeof alphabet - 1)];
      }
    }
    // Collects the printable characters outside control lines. Spaces and tabs are left out on
    // both sides of the comparison, because a wrap may drop spaces. CR is the one terminator of a
    // control line to look for, as the alphabet holds no soft CR.
    std::string expected;
    for (size_t i = 0; i < text.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == 0x01) {
        while (i < text.size() && text[i] != '\r') ++i;
      } else if (c > ' ' && c < 0x80) {
        expected += static_cast<char>(c);
      }
    }
    std::string out = body(text);
    std::string kept;
    size_t start = 0;
    // The index runs one past the end so that a last line without a break would be measured too.
    for (size_t i = 0; i <= out.size(); ++i) {
      if (i == out.size() || out[i] == '\n') {
        ASSERT_LE(i - start, 79u) << "round " << round;
        start = i + 1;
      } else if (out[i] != ' ' && out[i] != '\t') {
        kept += out[i];
      }
    }
    // The two equals signs are the divider, which follows the text in the output.
    ASSERT_EQ(expected + "==", kept) << "round " << round;
  }
}

// The body copy as it was first written, one character at a time, kept as
// the reference the faster copy must match byte for byte.
class ReferenceBody {
 public:
  // The text is not copied, so it must outlive the object. It is read as unsigned bytes because
  // 0x8D would be negative in a signed char and equal none of the constants.
  ReferenceBody(const char* text, const BodyRules& rules)
      : text_(reinterpret_cast<const unsigned char*>(text)), rules_(rules) {}

  // Walks the text once and stops at the NUL, a seen-by line or a tear line followed by an origin
  // line. start_ is set first because blankReturn compares with it. The two line tests come before
  // the one for printable text, since 'S' and '-' are printable as well.
  std::string run() {
    start_ = startPosition();
    size_t i = start_;
    for (;;) {
      unsigned char c = at(i);
      if (c == 0) break;
      if (c == 'S' && before(i, 1, kLF) && startsWith(i, "SEEN-BY: ")) break;
      if (c == '-' && rules_.originNoPrint && tearBeforeOrigin(i)) break;
      if ((c >= 0x20 && c <= 0x7F) || c == '\t') {
        // The run can skip the seen-by and tear tests: both require a line end directly before,
        // and a line end is not among the characters that continue a run.
        do {
          keep(static_cast<char>(c));
          c = at(++i);
        } while ((c >= 0x20 && c <= 0x7F) || c == '\t');
      } else if (c == kCR) {
        // A blank CR is passed over without endLine, so the text collected so far stays in line_
        // and the next text is joined to it.
        if (!(rules_.skipBlank && blankReturn(i))) endLine(true);
        ++i;
      } else if (c == kControl) {
        while (at(i) != 0 && at(i) != kCR && at(i) != kSoftCR) ++i;
        // The terminator is stepped over, but not the NUL, since reading beyond it would leave the
        // text.
        if (at(i) != 0) ++i;
      } else {
        ++i;
      }
    }
    endLine(false);
    // The end rule looks at the bytes before this position in the source text, whatever became of
    // them in the output. Skipped bytes therefore count as well.
    const size_t stop = i;
    if (!before(stop, 2, kCR)) out_ += '\n';
    if (!before(stop, 4, kCR)) out_ += '\n';
    out_ += rules_.divider;
    out_ += "\n\n";
    return out_;
  }

 private:
  static constexpr int kLineWidth = 79;
  static constexpr unsigned char kCR = 0x0D, kLF = 0x0A, kSoftCR = 0x8D, kControl = 0x01;
  static bool isLineEnd(unsigned char c) { return c == kCR || c == kLF || c == kSoftCR; }
  // There is no bounds check: a caller may look beyond a byte only after finding that it is not
  // the NUL.
  unsigned char at(size_t i) const { return text_[i]; }
  // The test on `i` comes first, because near the start of the text i - back would wrap around to
  // a huge index.
  bool before(size_t i, size_t back, unsigned char c) const {
    return i >= back && text_[i - back] == c;
  }
  // Cannot run past the text: its NUL differs from each character of the word and ends the
  // comparison.
  bool startsWith(size_t i, const char* word) const {
    for (size_t k = 0; word[k] != '\0'; ++k) {
      if (text_[i + k] != static_cast<unsigned char>(word[k])) return false;
    }
    return true;
  }
  // Gives 0 or the first byte after the area line and the line ends behind it. For
  // "AREA:FOO\rFirst" that is 9; for "AREA:FOO" it is 8, the NUL, so the body is empty.
  size_t startPosition() const {
    if (!startsWith(0, "AREA:")) return 0;
    size_t i = 5;
    while (at(i) != 0 && !isLineEnd(at(i))) ++i;
    while (at(i) != 0 && isLineEnd(at(i))) ++i;
    return i;
  }
  // Looks ahead from a dash at a line start: three dashes, then a space or line end, then the rest
  // of that line and further line ends, and at last an origin line. It reports false when the text
  // ends on the way, and moves nothing, so the caller can copy the dash as text.
  bool tearBeforeOrigin(size_t i) const {
    if (i == 0 || !isLineEnd(at(i - 1))) return false;
    if (at(i + 1) != '-' || at(i + 2) != '-') return false;
    unsigned char after = at(i + 3);
    if (after != ' ' && after != kCR && after != kLF) return false;
    // The loop steps forward before it tests. When a CR directly follows the dashes, starting on
    // the third dash lets the first step land on that CR; starting on the CR itself would miss it.
    size_t p = (after == kCR || after == kLF) ? i + 2 : i + 3;
    for (;;) {
      if (at(p) == 0) return false;
      ++p;
      if (at(p - 1) == kLF || at(p) == kCR || at(p) == kSoftCR) break;
    }
    if (at(p) == 0) return false;
    ++p;
    while (at(p) != 0 && isLineEnd(at(p))) ++p;
    // The byte at p + 1 may be anything but the NUL, and it is checked before p + 2 is read so
    // that the look-ahead stays within the text.
    if (at(p) != ' ' || at(p + 1) == 0 || at(p + 2) != ' ') return false;
    return startsWith(p + 3, "Origin:");
  }
  // Looking two bytes back makes the CR after a one-character line count as blank too: in
  // "Hello\rA\rWorld" the second CR is dropped and "AWorld" becomes one line.
  bool blankReturn(size_t i) const {
    bool blank = i == start_ || i == start_ + 1 || before(i, 1, kCR) || before(i, 1, kLF) ||
                 before(i, 2, kCR) || before(i, 2, kLF);
    if (!blank) return false;
    // With the origin setting a blank line is kept when a dash stands one or two bytes after the
    // CR, tear line or not. The NUL check keeps the second look within the text.
    if (rules_.originNoPrint && (at(i + 1) == '-' || (at(i + 1) != 0 && at(i + 2) == '-'))) {
      return false;
    }
    return true;
  }
  // The wrap comes before wordStart_ is updated. If a blank is the 80th character, updating first
  // would put the cut at 80 and make the line one column too wide.
  void keep(char c) {
    line_[length_++] = c;
    if (length_ > kLineWidth) wrap();
    if (c == ' ' || c == '\t') wordStart_ = length_;
  }
  // Writes the line up to the last blank, or 79 columns when it has none, and moves the rest to
  // the front. Spaces at the start of the rest are dropped, tabs are kept. What remains holds no
  // earlier blank to cut at, so wordStart_ goes back to 0.
  void wrap() {
    const int cut = wordStart_ > 0 ? wordStart_ : kLineWidth;
    out_.append(line_, static_cast<size_t>(cut));
    out_ += '\n';
    int from = cut;
    while (from < length_ && line_[from] == ' ') ++from;
    memmove(line_, line_ + from, static_cast<size_t>(length_ - from));
    length_ -= from;
    wordStart_ = 0;
  }
  // keep leaves at most 79 characters in the line, so there is room for the break. With
  // `lineBreak` false the rest goes out bare, as for a text that stops in mid-line.
  void endLine(bool lineBreak) {
    if (lineBreak) line_[length_++] = '\n';
    out_.append(line_, static_cast<size_t>(length_));
    length_ = 0;
    wordStart_ = 0;
  }

  const unsigned char* text_;
  BodyRules rules_;
  std::string out_;
  size_t start_ = 0;
  // Must hold 80 characters: the 79 of a full line and either the one that triggers the wrap or
  // the line break.
  char line_[kLineWidth + 2];
  int length_ = 0;
  // Index just after the last space or tab of the current line; 0 means there is no blank to cut
  // at.
  int wordStart_ = 0;
};

// Sets the same rules as body, so that the two results can be compared directly.
std::string referenceBody(const std::string& text, bool skipBlank, bool originNoPrint) {
  BodyRules rules;
  rules.divider = "==";
  rules.skipBlank = skipBlank;
  rules.originNoPrint = originNoPrint;
  return ReferenceBody(text.c_str(), rules).run();
}

// A message text of the pieces that steer the copy: words short and far
// too long, runs of spaces and tabs, lines that end just before, at and just
// after column 80, every kind of line end, control lines, seen-by, tear and
// origin lines, 8-bit bytes.
std::string randomMessageText(std::mt19937& random) {
  auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
  static const char* const pieces[] = {
      "\r", "\r\n", "\n", "\x8d", "\r\r", "\x01MSGID: 1:2/3 4567\r", "\x01PID: x\x8d",
      "\r\nSEEN-BY: 1/2 3\r", "\rSEEN-BY: 1/2\r", "\r--- Ed 1.0\r * Origin: Home (1:2/3)\r",
      "\r---\r\n * Origin: x\r", "\r--- x\r *Origin: y\r", "\r\r--- x\r", "-", "--", "\x7f",
      "\xe4", "\xc4\xcd", "\x02", "\x1b", "AREA:FOO\r",
  };
  std::string text;
  // One text in ten opens with an area line. The "AREA:FOO" among the pieces mostly lands further
  // in, where it has to be copied as text.
  if (pick(10) == 0) text = "AREA:TEST\r\n";
  const size_t target = pick(3000);
  // The target is a lower limit: the last piece may carry the text past it.
  while (text.size() < target) {
    switch (pick(12)) {
      case 0:
      case 1:
      case 2:
      case 3:
        // Any 7-bit character but the space, next to the blank before it.
        for (unsigned n = 1 + pick(9); n > 0; --n) text += static_cast<char>(0x21 + pick(0x5F));
        text += ' ';
        break;
      case 4:
        // Runs of one to four spaces let a wrap fall inside a run, where the spaces that would
        // open the next line are dropped.
        text += std::string(1 + pick(4), ' ');
        break;
      case 5:
        text += std::string(1 + pick(3), "\t \t"[pick(3)]);
        break;
      case 6: {
        // A line of 78 to 82 columns, in words or as one.
        const size_t width = 78 + pick(5);
        std::string line;
        while (line.size() < width) {
          line += pick(4) == 0 ? ' ' : static_cast<char>('A' + pick(26));
        }
        // Each of the three line ends may follow, and two of them, LF and soft CR, do not end the
        // output line, so such a line runs on into the next piece.
        text += line.substr(0, width);
        text += "\r\n\x8d"[pick(3)];
        break;
      }
      case 7:
        // 60 to 259 letters: some words still fit a line, others must be cut up to three times.
        text += std::string(60 + pick(200), 'w');
        break;
      default:
        text += pieces[pick(sizeof pieces / sizeof pieces[0])];
        break;
    }
  }
  return text;
}

TEST(ExtractBody, MatchesTheCharacterByCharacterCopyOnRandomTexts) {
  std::mt19937 random(20261220);
  for (int round = 0; round < 4000; ++round) {
    const std::string text = randomMessageText(random);
    // The two low bits of the round number go through the four combinations of settings, 1000
    // rounds each.
    const bool skipBlank = (round & 1) != 0;
    const bool originNoPrint = (round & 2) != 0;
    ASSERT_EQ(referenceBody(text, skipBlank, originNoPrint), body(text, skipBlank, originNoPrint))
        << "round " << round << " text " << ::testing::PrintToString(text);
  }
}

// Where the line fills up on the last character of a run, of a word, or in
// the middle of a run of spaces or tabs, and on texts too short for a word
// of eight bytes.
TEST(ExtractBody, MatchesTheCharacterByCharacterCopyAtTheLineEdge) {
  std::vector<std::string> texts;
  // The lead alone ends between column 70 and 82, so over the loop the line fills up before,
  // inside and after each tail.
  for (size_t lead = 70; lead <= 82; ++lead) {
    for (const char* tail : {"", " ", "  ", "\t", " \t ", "x", " x", "  xy", "\r", "\x8d", "\x01" "A\r",
                             "\xe4y", "\r\nSEEN-BY: 1\r", "\r--- \r * Origin: x\r"}) {
      texts.push_back(std::string(lead, 'a') + tail + "b c\r");
      // The same number of columns as the plain lead, but with a space in the middle, so that the
      // wrap has a place to cut.
      texts.push_back(std::string(lead / 2, 'a') + " " + std::string(lead - lead / 2 - 1, 'b') +
                      tail + "cd\r");
      // Lines of nothing but spaces or tabs: spaces are dropped after a wrap and tabs are not, so
      // the two take different paths.
      texts.push_back(std::string(lead, ' ') + tail + "e");
      texts.push_back(std::string(lead, '\t') + tail);
      texts.push_back("a" + std::string(lead, ' ') + tail + std::string(lead, 'z'));
    }
  }
  // Texts of 1 to 20 bytes, ending in a space or a tab by turns.
  for (size_t n = 0; n < 20; ++n) texts.push_back(std::string(n, 'k') + (n % 2 ? " " : "\t"));
  for (const std::string& text : texts) {
    for (int rules = 0; rules < 4; ++rules) {
      ASSERT_EQ(referenceBody(text, rules & 1, rules & 2), body(text, rules & 1, rules & 2))
          << ::testing::PrintToString(text);
    }
  }
}

// ---- writing to files ------------------------------------------------------

class ExtractFileTest : public ::testing::Test {
 protected:
  // The variables are set before initDrives is called, so that W: leads to the sandbox and V: to
  // /dev. The configuration is reset because writeExtract takes the divider and the body settings
  // from it rather than from an argument.
  void SetUp() override {
    resetConfig();
    setenv("QUARLO_DRIVE_W", box_.root().c_str(), 1);
    setenv("QUARLO_DRIVE_V", "/dev", 1);
    platform::initDrives();
  }
  // Removes the variables and calls initDrives again, so that the two drives do not carry over
  // into a later test.
  void TearDown() override {
    unsetenv("QUARLO_DRIVE_W");
    unsetenv("QUARLO_DRIVE_V");
    platform::initDrives();
  }
  testing_support::Sandbox box_;
};

TEST_F(ExtractFileTest, BlockReachesTheDiskWithCrLfAndAppends) {
  AreaEntry area;
  area.typeMask = AT_AREA;
  int handle = platform::createFile("W:\\OUT.TXT", true);
  ASSERT_GE(handle, 0);
  writeExtract(handle, sysopHeader(), "Hello\r", area);
  writeExtract(handle, sysopHeader(), "", area);
  // Closed without flushExtract: both blocks must be in the file after the plain close. The second
  // has an empty text, so just the two breaks of the end rule stand between its header and the
  // divider.
  platform::closeFile(handle);
  const std::string block =
      "From:    Sysop                                  Pvt Crash \r\n"
      "To:      All                                     5 Jan 93 14:22:10\r\n"
      "Subject: Test\r\n\r\n";
  // The divider is checked on its own first, so that a wrong default shows up as such and not just
  // as a difference in the whole file.
  const std::string divider = config.divider.c_str();
  EXPECT_EQ(std::string(79, '-'), divider);
  EXPECT_EQ(block + "Hello\r\n\r\n\r\n" + divider + "\r\n\r\n" + block + "\r\n\r\n" + divider +
                "\r\n\r\n",
            box_.read("OUT.TXT"));
}

TEST_F(ExtractFileTest, FullDiskEndsTheRunWithCode4) {
  AreaEntry area;
  area.typeMask = AT_AREA;
  int handle = platform::openFile("V:\\full", platform::Access::kWrite, true);
  // /dev/full is a Linux device that opens normally and refuses each write for lack of space.
  // Systems without it skip the test instead of failing it.
  if (handle < 0) GTEST_SKIP() << "no /dev/full";
  EXPECT_EQ(-1, writeFormatted(handle, "%s\n", "line"));
  // writeExtract does not come back after a failed write, so it runs inside the capture, which
  // hands over the exit code and the console output.
  testing_support::Captured c = testing_support::captureConsole(
      [&] { writeExtract(handle, sysopHeader(), "Hello\r", area); });
  EXPECT_EQ(EXIT_FILE, c.code);
  EXPECT_NE(std::string::npos, c.output.find(" QUAR Disk full?\n"));
  platform::closeFile(handle);
}

// Many blocks through one handle, more than are ever kept track of at once,
// with the disk full part-way through one of them: the file is cut back to
// the whole blocks before it.
TEST_F(ExtractFileTest, FullDiskCutsTheFileBackToItsLastWholeBlock) {
  AreaEntry area;
  area.typeMask = AT_AREA;
  // A file closed without closeExtract leaves its block starts behind; the
  // next file on the same handle number must not be cut by them.
  int first = platform::createFile("W:\\FIRST.TXT", true);
  ASSERT_GE(first, 0);
  for (int i = 0; i < 3; ++i) writeExtract(first, sysopHeader(), "Hello\r", area);
  platform::closeFile(first);
  // The three blocks are identical, so a third of the file is one block as it stands on disk, with
  // CR LF line ends. The size limit below has to be reckoned in these bytes.
  const std::string block = box_.read("FIRST.TXT").substr(0, box_.read("FIRST.TXT").size() / 3);

  int handle = platform::createFile("W:\\OUT.TXT", true);
  ASSERT_GE(handle, 0);
  // Room for 150 blocks and half of the next, so the write that fails leaves a fragment to be cut
  // off.
  const rlim_t limit = 150 * block.size() + block.size() / 2;
  rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = limit;
  // By default exceeding the file size limit raises SIGXFSZ, which ends the process. With the
  // signal ignored the write fails instead, much as on a full disk.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  // Lowers just the soft limit; the hard one keeps its value, so the old setting can be restored
  // without privileges.
  setrlimit(RLIMIT_FSIZE, &small);
  testing_support::Captured c = testing_support::captureConsole([&] {
    // 400 blocks go far beyond the limit, so the run ends within these calls and a normal return
    // would be an error. The failure may show up later than the block that caused it, which is why
    // the check is on the file and not on the count of calls.
    for (int i = 0; i < 400; ++i) writeExtract(handle, sysopHeader(), "Hello\r", area);
    closeExtract(handle);
  });
  // The limit holds for the whole process, so it is lifted before anything else writes a file.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  platform::closeFile(handle);

  EXPECT_EQ(EXIT_FILE, c.code);
  EXPECT_NE(std::string::npos, c.output.find(" QUAR Disk full?\n"));
  std::string whole;
  for (int i = 0; i < 150; ++i) whole += block;
  EXPECT_EQ(whole, box_.read("OUT.TXT"));
}

TEST_F(ExtractFileTest, WriteFormattedRefusesTextsThatDoNotFit) {
  int handle = platform::createFile("W:\\F.TXT", true);
  ASSERT_GE(handle, 0);
  // The count is of the characters formatted, 4, although the file receives 5 bytes once the line
  // feed has become CR LF.
  EXPECT_EQ(4, writeFormatted(handle, "%s\n", "abc"));
  // 300 characters exceed the 256-byte buffer. The file read at the end shows that a refused text
  // is left out whole, not written in part.
  EXPECT_EQ(-1, writeFormatted(handle, "%s", std::string(300, 'x').c_str()));
  platform::closeFile(handle);
  EXPECT_EQ("abc\r\n", box_.read("F.TXT"));
}

}  // namespace
