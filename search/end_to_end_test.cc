// Black-box tests of whole runs: the quarlo binary on message areas written
// byte by byte (directory areas) or through qmsg (indexed areas), with the
// extract files, the found-in lines and the areas checked afterwards.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "msgbase/area.h"
#include "msgbase/header.h"
#include "platform/drives.h"
#include "support/coding.h"
#include "testing/blackbox.h"

using testing_support::crlf;
using testing_support::qmsgBinary;
using testing_support::quarloBinary;
using testing_support::RunResult;
using testing_support::Sandbox;

namespace {

namespace fs = std::filesystem;

const std::string kDivider(79, '-');

struct Stamp {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

struct Msg {
  std::string from = "Sender";
  std::string to = "All";
  std::string subject;
  std::string text;  // the body as stored, with whatever line ends it has
  Stamp written{2024, 1, 5, 14, 22, 10};
  Stamp arrived{2024, 1, 6, 8, 0, 0};
  uint16_t attributes = 0;
  std::string dateText = "05 Jan 24  14:22:10";
};

void putText(std::string* b, size_t offset, const std::string& s, size_t width) {
  for (size_t i = 0; i < width && i < s.size(); ++i) (*b)[offset + i] = s[i];
}

void put16(std::string* b, size_t offset, uint16_t v) {
  unsigned char bytes[2];
  encodeFixed16(bytes, v);
  (*b)[offset] = static_cast<char>(bytes[0]);
  (*b)[offset + 1] = static_cast<char>(bytes[1]);
}

uint16_t dateWord(const Stamp& s) {
  return static_cast<uint16_t>(s.day | (s.month << 5) | ((s.year - 1980) << 9));
}
uint16_t timeWord(const Stamp& s) {
  return static_cast<uint16_t>((s.second / 2) | (s.minute << 5) | (s.hour << 11));
}

// A message file: the 190-byte header, then the body and its NUL.
std::string msgFile(const Msg& m) {
  std::string b(190, '\0');
  putText(&b, 0, m.from, 36);
  putText(&b, 36, m.to, 36);
  putText(&b, 72, m.subject, 72);
  putText(&b, 144, m.dateText, 20);
  put16(&b, 168, 10);   // origNode
  put16(&b, 172, 250);  // origNet
  put16(&b, 176, dateWord(m.written));
  put16(&b, 178, timeWord(m.written));
  put16(&b, 180, dateWord(m.arrived));
  put16(&b, 182, timeWord(m.arrived));
  put16(&b, 186, m.attributes);
  return b + m.text + std::string(1, '\0');
}

// The block Quarlo writes for `m` in an area without description, on disk.
std::string block(const Msg& m, const std::string& body) {
  auto pad = [](std::string s, size_t w) { return s.size() < w ? s + std::string(w - s.size(), ' ') : s; };
  char date[32];
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  snprintf(date, sizeof date, "%2d %s %d %02d:%02d:%02d", m.written.day, months[m.written.month - 1],
           m.written.year - 1900, m.written.hour, m.written.minute, m.written.second);
  return crlf("From:    " + pad(m.from, 38) + " \n" + "To:      " + pad(m.to, 38) + " " + date +
              "\n" + "Subject: " + m.subject + "\n\n" + body + kDivider + "\n\n");
}

// Sets environment variables for the runs of one test and restores them.
class ScopedEnv {
 public:
  void set(const char* name, const std::string& value) {
    if (!saved_.count(name)) {
      const char* old = getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      if (old) setenv(name.c_str(), old->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    box.makeDir("MSG");
    box.makeDir("OUT");
  }

  void writeArea(const std::vector<Msg>& messages, const std::string& dir = "MSG") {
    for (size_t i = 0; i < messages.size(); ++i) {
      box.write(dir + "/" + std::to_string(i + 1) + ".MSG", msgFile(messages[i]));
    }
  }

  RunResult run(const std::string& config, const std::vector<std::string>& options = {}) {
    box.write("QUARLO.CFG", crlf(config));
    std::vector<std::string> args = {"/CC:\\QUARLO.CFG"};
    args.insert(args.end(), options.begin(), options.end());
    return box.run(quarloBinary(), args);
  }

  // Runs with the clock of the process set to `when` ("2024-03-01 10:00:00"),
  // or gives nothing where the clock cannot be set from outside: without
  // faketime, and in the sanitizer build, where the preloaded library and the
  // sanitizer's start-up can deadlock each other. The normal build runs these.
  std::optional<RunResult> runAt(const std::string& when, const std::string& config,
                                 const std::vector<std::string>& options = {}) {
    std::vector<std::string> clock = testing_support::fakedClock(when);
    if (clock.empty()) return std::nullopt;
    ScopedEnv env;
    for (const std::string& entry : clock) {
      size_t eq = entry.find('=');
      env.set(entry.substr(0, eq).c_str(), entry.substr(eq + 1));
    }
    return run(config, options);
  }

  // Host files below `dir`, name -> bytes.
  std::map<std::string, std::string> files(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(box.path(dir))) {
      out[e.path().filename().string()] = box.read(dir + "/" + e.path().filename().string());
    }
    return out;
  }

  // The bytes of the file in OUT whose name matches ignoring case, or
  // nullopt when there is none.
  std::optional<std::string> extract(const std::string& name) {
    for (const auto& [file, bytes] : files("OUT")) {
      if (strcasecmp(file.c_str(), name.c_str()) == 0) return bytes;
    }
    return std::nullopt;
  }

  // Builds an indexed base at `dosBase` (on C:, the sandbox) through the
  // message-base library, one message after the other.
  void writeIndexed(const std::string& dosBase, const std::vector<Msg>& messages) {
    ScopedEnv env;
    env.set("QUARLO_DRIVE_C", box.root());
    platform::initDrives();
    MsgArea* area = areaOpen(dosBase.c_str(), AO_CREATE, AREA_INDEXED);
    ASSERT_NE(nullptr, area);
    for (const Msg& m : messages) {
      MsgHeader h = indexedHeader(m);
      MsgHandle* msg = area->ops.msgOpen(area, MO_CREATE, 0);
      ASSERT_NE(nullptr, msg);
      const uint32_t length = static_cast<uint32_t>(m.text.size());
      ASSERT_EQ(0, area->ops.msgWrite(msg, 0, &h, m.text.data(), length, length, 0, nullptr));
      area->ops.msgClose(msg);
    }
    EXPECT_EQ(0, area->ops.areaClose(area));
    unsetenv("QUARLO_DRIVE_C");
    platform::initDrives();
  }

  // Subject and text of every message of an indexed base, in number order.
  std::vector<std::pair<std::string, std::string>> readIndexed(const std::string& dosBase) {
    std::vector<std::pair<std::string, std::string>> out;
    ScopedEnv env;
    env.set("QUARLO_DRIVE_C", box.root());
    platform::initDrives();
    MsgArea* area = areaOpen(dosBase.c_str(), AO_EXISTING, AREA_INDEXED);
    if (area != nullptr) {
      for (uint32_t n = 1; n <= area->highestNumber; ++n) {
        MsgHandle* msg = area->ops.msgOpen(area, MO_READ, n);
        if (msg == nullptr) continue;
        MsgHeader h;
        area->ops.msgRead(msg, &h, 0, 0, nullptr, 0, nullptr);
        std::string text(area->ops.textLength(msg), '\0');
        int32_t got = area->ops.msgRead(msg, nullptr, static_cast<uint32_t>(area->ops.msgTell(msg)),
                                        static_cast<uint32_t>(text.size()), text.data(), 0, nullptr);
        text.resize(got > 0 ? static_cast<size_t>(got) : 0);
        out.emplace_back(h.subject, text);
        area->ops.msgClose(msg);
      }
      area->ops.areaClose(area);
    }
    unsetenv("QUARLO_DRIVE_C");
    platform::initDrives();
    return out;
  }

  static MsgHeader indexedHeader(const Msg& m) {
    MsgHeader h;
    strncpy(h.fromName, m.from.c_str(), sizeof h.fromName - 1);
    strncpy(h.toName, m.to.c_str(), sizeof h.toName - 1);
    strncpy(h.subject, m.subject.c_str(), sizeof h.subject - 1);
    strncpy(h.dateText, m.dateText.c_str(), sizeof h.dateText - 1);
    h.attributes = m.attributes;
    h.origAddr = {2, 250, 10, 0};
    h.dateWritten.dateWord = dateWord(m.written);
    h.dateWritten.timeWord = timeWord(m.written);
    h.dateArrived.dateWord = dateWord(m.arrived);
    h.dateArrived.timeWord = timeWord(m.arrived);
    return h;
  }

  static size_t count(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
  }

  Sandbox box;
};

TEST_F(EndToEndTest, ExtractsMatchingMessagesByteForByte) {
  Msg report;
  report.from = "Sysop";
  report.subject = "Quarterly report";
  report.text = "AREA:TECH\r\x01MSGID: 2:250/10 1\rFirst\r\rSecond\r\n--- Ed\r * Origin: Here (2:250/10)\r";
  Msg other;
  other.subject = "Something else";
  other.text = "Nothing to see\r";
  writeArea({report, other, report});

  RunResult r = run(
      "echoarea C:\\MSG\n"
      "SL \"quarterly\" C:\\OUT\\REPORTS.TXT\n");
  ASSERT_EQ(0, r.exitCode) << r.output;
  const std::string body = "First\n\nSecond\n--- Ed\n * Origin: Here (2:250/10)\n\n\n";
  EXPECT_EQ(block(report, body) + block(report, body), extract("REPORTS.TXT").value_or("<none>"));
  EXPECT_EQ(1u, count(r.output, " QUAR Found in #1: Quarterly\n")) << r.output;
  EXPECT_EQ(1u, count(r.output, " QUAR Found in #3: Quarterly\n")) << r.output;
  EXPECT_EQ(0u, count(r.output, "#2:"));
}

// The text ends at its first NUL, though the file holds more after it: a
// term or pattern standing only behind that NUL is not found, with the
// read-ahead or without it.
TEST_F(EndToEndTest, TermsBehindANulInTheTextAreNotFound) {
  struct Case {
    std::string text;
    bool found;
  };
  const std::vector<Case> cases = {
      {"alpha zeppelin\r", true},
      {std::string("alpha\0 zeppelin\r", 16), false},
      {std::string("zeppelin\0 omega\r", 16), true},
      // Longer than the prefilter's blocks, the term far behind the NUL.
      {std::string("x\0", 2) + std::string(300, 'y') + " zeppelin " + std::string(300, 'y') + "\r",
       false},
      {std::string("\0zeppelin\r", 10), false},
  };
  std::vector<Msg> messages;
  for (const Case& c : cases) {
    Msg m;
    m.subject = "Topic";
    m.text = c.text;
    messages.push_back(m);
  }
  writeArea(messages);
  box.write("QUARLO.CFG", crlf("echoarea C:\\MSG\n"
                               "ML \"zeppelin\" C:\\OUT\\Z.TXT\n"
                               "MRL \"zep+el[a-z]n\" C:\\OUT\\R.TXT\n"));
  for (int readers : {0, 2}) {
    SCOPED_TRACE(readers);
    for (const auto& [name, bytes] : files("OUT")) box.remove("OUT/" + name);
    RunResult r = box.run(quarloBinary(), {"/CC:\\QUARLO.CFG"},
                          {"QUARLO_READERS=" + std::to_string(readers)});
    ASSERT_EQ(0, r.exitCode) << r.output;
    for (size_t i = 0; i < cases.size(); ++i) {
      const std::string number = "#" + std::to_string(i + 1) + ": ";
      EXPECT_EQ(cases[i].found ? 1u : 0u, count(r.output, "Found in " + number + "Zeppelin\n"))
          << i << r.output;
      EXPECT_EQ(cases[i].found ? 1u : 0u, count(r.output, "Found in " + number + "Zep+El[A-Z]N\n"))
          << i << r.output;
    }
  }
}

TEST_F(EndToEndTest, OriginNoPrintAndSkipBlankShapeTheBody) {
  Msg m;
  m.subject = "signed";
  m.text = "One\r\r\rTwo\r\r--- Ed\r * Origin: Here (2:250/10)\rSEEN-BY: 250/1\r";
  writeArea({m});
  RunResult r = run(
      "origin noprint\n"
      "skipblank\n"
      "divider ====\n"
      "area C:\\MSG\n"
      "S \"signed\" C:\\OUT\\X.TXT\n");
  ASSERT_EQ(0, r.exitCode) << r.output;
  std::string expected = block(m, "One\nTwo\n\n\n");
  expected.replace(expected.find(crlf(kDivider)), kDivider.size(), "====");
  EXPECT_EQ(expected, extract("X.TXT").value_or("<none>"));
}

TEST_F(EndToEndTest, DeletesOnlyWhatDeleteGroupsMatch) {
  std::vector<Msg> messages;
  for (const char* s : {"keep one", "spam offer", "junk mail", "keep two", "spam again", "keep three"}) {
    Msg m;
    m.subject = s;
    m.text = std::string("Text of ") + s + "\r";
    messages.push_back(m);
  }
  writeArea(messages);
  std::map<std::string, std::string> before = files("MSG");

  RunResult r = run(
      "echoarea C:\\MSG\n"
      "SDL \"spam\" C:\\OUT\\SPAM.TXT\n"
      "SND \"junk\"\n"
      "S \"keep\" C:\\OUT\\KEEP.TXT\n");
  ASSERT_EQ(0, r.exitCode) << r.output;
  std::map<std::string, std::string> after = files("MSG");
  for (const char* gone : {"2.MSG", "3.MSG", "5.MSG"}) {
    EXPECT_EQ(0u, after.count(gone)) << gone;
    before.erase(gone);
  }
  EXPECT_EQ(before, after);
  EXPECT_EQ(1u, count(r.output, "Found in #2: Spam (Deleted)\n")) << r.output;
  EXPECT_EQ(1u, count(r.output, "Found in #5: Spam (Deleted)\n")) << r.output;
  EXPECT_EQ(2u, count(extract("SPAM.TXT").value_or(""), "Subject: spam"));
  EXPECT_EQ(3u, count(extract("KEEP.TXT").value_or(""), "Subject: keep"));
}

TEST_F(EndToEndTest, AreaBelowItsMinimumIsSkipped) {
  Msg m;
  m.subject = "hello";
  writeArea({m, m, m});
  RunResult r = run("echoarea C:\\MSG 5\nS \"hello\" C:\\OUT\\H.TXT\n");
  ASSERT_EQ(0, r.exitCode) << r.output;
  EXPECT_EQ(1u, count(r.output, " QUAR Area skipped - Only 3 messages, 5 requested\n")) << r.output;
  EXPECT_FALSE(extract("H.TXT"));

  r = run("echoarea C:\\MSG 3\nS \"hello\" C:\\OUT\\H.TXT\n");
  ASSERT_EQ(0, r.exitCode) << r.output;
  EXPECT_EQ(3u, count(extract("H.TXT").value_or(""), "Subject: hello"));
}

TEST_F(EndToEndTest, TwelveOutputFilesInOneArea) {
  const char* words[] = {"alpha", "bravo",  "charlie", "delta", "echo",  "foxtrot",
                         "golf",  "hotel",  "india",   "juliet", "kilo", "lima"};
  std::vector<Msg> messages;
  std::string config = "echoarea C:\\MSG\n";
  for (int i = 0; i < 12; ++i) {
    Msg m;
    m.subject = words[i];
    messages.push_back(m);
    config += std::string("S \"") + words[i] + "\" C:\\OUT\\F" + std::to_string(i) + ".TXT\n";
  }
  Msg again;
  again.subject = "alpha again";
  messages.push_back(again);
  messages.push_back(messages[1]);  // bravo, after its file was closed too
  writeArea(messages);
  box.write("OUT/F5.TXT", "earlier run\r\n");

  RunResult r = run(config);
  ASSERT_EQ(0, r.exitCode) << r.output;
  EXPECT_EQ(block(messages[0], "\n\n") + block(again, "\n\n"), extract("F0.TXT").value_or(""));
  EXPECT_EQ(block(messages[1], "\n\n") + block(messages[1], "\n\n"), extract("F1.TXT").value_or(""));
  EXPECT_EQ("earlier run\r\n" + block(messages[5], "\n\n"), extract("F5.TXT").value_or(""));
  for (int i = 2; i < 12; ++i) {
    if (i == 5) continue;
    EXPECT_EQ(block(messages[i], "\n\n"), extract("F" + std::to_string(i) + ".TXT").value_or(""));
  }
}

TEST_F(EndToEndTest, SharedOutputFileAndEmptyOutputsRemoved) {
  Msg a, b, c;
  a.subject = "apples";
  b.subject = "bananas";
  c.subject = "cherries";
  writeArea({a, b, c});
  box.write("OUT/Empty.Txt", "");
  RunResult r = run(
      "echoarea C:\\MSG\n"
      "S \"bananas\" C:\\OUT\\FRUIT.TXT\n"
      "S \"nothing matches this\" C:\\OUT\\EMPTY.TXT\n"
      "S \"apples\" c:\\out\\fruit.txt\n");
  ASSERT_EQ(0, r.exitCode) << r.output;
  // Message order, whichever group wrote the block.
  EXPECT_EQ(block(a, "\n\n") + block(b, "\n\n"), extract("FRUIT.TXT").value_or(""));
  EXPECT_FALSE(extract("EMPTY.TXT"));
  EXPECT_EQ(1u, files("OUT").size());
}

TEST_F(EndToEndTest, DateFiltersAcrossMonthYearAndLeapDay) {
  struct Case {
    const char* now;
    Stamp today, yesterday;
    Stamp neither;
  } cases[] = {
      {"2024-03-01 10:00:00", {2024, 3, 1}, {2024, 2, 29}, {2024, 2, 28}},
      {"2023-03-01 10:00:00", {2023, 3, 1}, {2023, 2, 28}, {2023, 2, 27}},
      {"2025-01-01 00:30:00", {2025, 1, 1}, {2024, 12, 31}, {2025, 12, 31}},
      {"2024-05-01 23:30:00", {2024, 5, 1}, {2024, 4, 30}, {2024, 4, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    box.remove("MSG");
    box.remove("OUT");
    box.makeDir("MSG");
    box.makeDir("OUT");
    std::vector<Msg> messages(3);
    messages[0].subject = "today";
    messages[0].arrived = c.today;
    messages[0].written = c.yesterday;  // the date written does not matter
    messages[1].subject = "yesterday";
    messages[1].arrived = c.yesterday;
    messages[1].written = c.today;
    messages[2].subject = "neither";
    messages[2].arrived = c.neither;
    messages[2].written = c.today;
    writeArea(messages);
    const std::string config = "echoarea C:\\MSG\nF C:\\OUT\\ALL.TXT\n";

    std::optional<RunResult> r = runAt(c.now, config, {"/T"});
    if (!r) GTEST_SKIP() << "the clock cannot be set from outside here";
    ASSERT_EQ(0, r->exitCode) << r->output;
    std::string got = extract("ALL.TXT").value_or("");
    EXPECT_EQ(1u, count(got, "Subject: ")) << got;
    EXPECT_EQ(1u, count(got, "Subject: today")) << got;

    box.remove("OUT");
    box.makeDir("OUT");
    r = runAt(c.now, config, {"/Y"});
    ASSERT_EQ(0, r->exitCode) << r->output;
    got = extract("ALL.TXT").value_or("");
    EXPECT_EQ(1u, count(got, "Subject: ")) << got;
    EXPECT_EQ(1u, count(got, "Subject: yesterday")) << got;
  }
}

// Tossers that keep zones and points in bytes 176-183 leave no date stamps
// there; the date text of the header is read instead, with its two-digit
// year in this century, so such messages show their date and pass /T.
TEST_F(EndToEndTest, ZonesInTheStampBytesFallBackToTheDateText) {
  std::vector<Msg> messages(2);
  messages[0].subject = "today";
  messages[0].dateText = "20 Dec 26  09:41:12";
  messages[1].subject = "last week";
  messages[1].dateText = "13 Dec 26  09:41:12";
  for (size_t i = 0; i < messages.size(); ++i) {
    std::string file = msgFile(messages[i]);
    put16(&file, 176, 2);  // destination zone
    put16(&file, 178, 2);  // origin zone
    put16(&file, 180, 0);  // destination point
    put16(&file, 182, 0);  // origin point
    box.write("MSG/" + std::to_string(i + 1) + ".MSG", file);
  }
  std::optional<RunResult> r =
      runAt("2026-12-20 12:00:00", "echoarea C:\\MSG\nF C:\\OUT\\ALL.TXT\n", {"/T"});
  if (!r) GTEST_SKIP() << "the clock cannot be set from outside here";
  ASSERT_EQ(0, r->exitCode) << r->output;
  std::string got = extract("ALL.TXT").value_or("");
  EXPECT_EQ(1u, count(got, "Subject: ")) << got;
  EXPECT_NE(got.find("20 Dec 126 09:41:12\r\nSubject: today"), std::string::npos) << got;
}

TEST_F(EndToEndTest, DateCodesNameTheOutputFile) {
  Msg m;
  m.subject = "daily";
  writeArea({m});
  std::optional<RunResult> r = runAt("2024-03-01 10:00:00", "echoarea C:\\MSG\nS \"daily\" C:\\OUT\\D%y%m%d.TXT\n");
  if (!r) GTEST_SKIP() << "the clock cannot be set from outside here";
  ASSERT_EQ(0, r->exitCode) << r->output;
  EXPECT_EQ(block(m, "\n\n"), extract("D240301.TXT").value_or("<none>"));
}

TEST_F(EndToEndTest, IndexedAreaExtractsAndDeletesEveryMatch) {
  std::vector<Msg> messages;
  for (const char* s : {"spam one", "spam two", "keep one", "spam three", "keep two", "spam four"}) {
    Msg m;
    m.subject = s;
    m.text = std::string("Body of ") + s + "\r";
    messages.push_back(m);
  }
  box.makeDir("IDX");
  writeIndexed("C:\\IDX\\TECH", messages);
  ASSERT_EQ(6u, readIndexed("C:\\IDX\\TECH").size());

  RunResult r = run(
      "echoarea $C:\\IDX\\TECH \"Tech talk\"\n"
      "SDL \"spam\" C:\\OUT\\SPAM.TXT\n"
      "S \"keep\" C:\\OUT\\KEEP.TXT\n");
  ASSERT_EQ(0, r.exitCode) << r.output;
  // Deletions are applied in batches after the messages were examined, so
  // each is reported under the number it was read under.
  for (const char* n : {"1", "2", "4", "6"}) {
    EXPECT_EQ(1u, count(r.output, std::string("Found in #") + n + ": Spam (Deleted)\n"))
        << r.output;
  }
  EXPECT_EQ(std::string::npos, r.output.find("!Could not delete")) << r.output;

  std::vector<std::pair<std::string, std::string>> left = readIndexed("C:\\IDX\\TECH");
  ASSERT_EQ(2u, left.size());
  EXPECT_EQ("keep one", left[0].first);
  EXPECT_EQ("Body of keep one\r", left[0].second);
  EXPECT_EQ("keep two", left[1].first);
  EXPECT_EQ("Body of keep two\r", left[1].second);

  const std::string spam = extract("SPAM.TXT").value_or("");
  EXPECT_EQ(4u, count(spam, "Subject: spam"));
  EXPECT_EQ(0u, spam.find(crlf("From:    Sender                                 Area: Tech talk\n")))
      << spam;
  EXPECT_NE(std::string::npos, spam.find(crlf("\nBody of spam four\n\n\n" + kDivider + "\n\n")));
  EXPECT_EQ(2u, count(extract("KEEP.TXT").value_or(""), "Subject: keep"));
}

TEST_F(EndToEndTest, IndexedAreaTodayFilter) {
  std::vector<Msg> messages(3);
  messages[0].subject = "old";
  messages[0].arrived = {2023, 12, 31, 23, 0, 0};
  messages[1].subject = "new";
  messages[1].arrived = {2024, 1, 1, 0, 10, 0};
  messages[2].subject = "newer";
  messages[2].arrived = {2024, 1, 1, 9, 0, 0};
  box.makeDir("IDX");
  writeIndexed("C:\\IDX\\NEWS", messages);
  std::optional<RunResult> r =
      runAt("2024-01-01 10:00:00", "echoarea $C:\\IDX\\NEWS\nF C:\\OUT\\NEW.TXT\n", {"/T"});
  if (!r) GTEST_SKIP() << "the clock cannot be set from outside here";
  ASSERT_EQ(0, r->exitCode) << r->output;
  const std::string got = extract("NEW.TXT").value_or("");
  EXPECT_EQ(2u, count(got, "Subject: "));
  EXPECT_EQ(0u, count(got, "Subject: old"));
  r = runAt("2024-01-01 10:00:00", "echoarea $C:\\IDX\\NEWS\nF C:\\OUT\\OLD.TXT\n", {"/Y"});
  ASSERT_EQ(0, r->exitCode) << r->output;
  EXPECT_EQ(1u, count(extract("OLD.TXT").value_or(""), "Subject: "));
  EXPECT_EQ(1u, count(extract("OLD.TXT").value_or(""), "Subject: old"));
}

// Both sides through the programs alone: qmsg writes the base, quarlo
// deletes from it, and qmsg then finds the base undamaged.
TEST_F(EndToEndTest, IndexedBaseStaysSoundAfterDeletions) {
  box.makeDir("IDX");
  const char* subjects[] = {"junk 1", "keep 1", "junk 2", "junk 3", "keep 2", "junk 4", "junk 5"};
  for (const char* subject : subjects) {
    std::string json = std::string("{\"from\": \"Sender\", \"to\": \"All\", \"subject\": \"") +
                       subject + "\", \"text\": \"Text of " + subject + "\\r\"}";
    RunResult added = box.run(qmsgBinary(), {"add", "$C:\\IDX\\BASE"}, {}, json + "\n");
    ASSERT_EQ(0, added.exitCode) << added.output << added.errors;
  }
  RunResult r = run("echoarea $C:\\IDX\\BASE\nSND \"junk\"\n");
  ASSERT_EQ(0, r.exitCode) << r.output;
  RunResult check = box.run(qmsgBinary(), {"check", "$C:\\IDX\\BASE"});
  EXPECT_EQ(0, check.exitCode) << check.output << check.errors;
  RunResult list = box.run(qmsgBinary(), {"list", "$C:\\IDX\\BASE"});
  EXPECT_EQ(0, list.exitCode);
  EXPECT_EQ(2u, count(list.output, "keep ")) << list.output;
  EXPECT_EQ(0u, count(list.output, "junk")) << list.output;
  std::vector<std::pair<std::string, std::string>> left = readIndexed("C:\\IDX\\BASE");
  ASSERT_EQ(2u, left.size());
  EXPECT_STREQ("Text of keep 1\r", left[0].second.c_str());
  EXPECT_STREQ("Text of keep 2\r", left[1].second.c_str());
}

// Messages as they come from the network: names without terminator and with
// control bytes, 8-bit text, a line of thousands of characters without a
// space, a text longer than the text buffer, a file too short to be a
// message, a header full of 0xFF. The run goes on, every extract line stays
// within 79 columns, and no message file is touched.
TEST_F(EndToEndTest, HostileMessagesNeitherCrashNorChangeTheArea) {
  std::vector<std::string> raw;
  Msg names;
  names.from = std::string(36, 'F');
  names.to = "To\x07\x1b" + std::string(40, 'T');
  names.subject = "Subj\x01" + std::string(80, 'S');
  names.text = "Caf\xe9 cr\xe8me \xc4\xcd\xcd\r";
  raw.push_back(msgFile(names));
  Msg longLine;
  longLine.subject = "long";
  longLine.text = std::string(5000, 'x') + "\r" + std::string(300, 'y') + " end";
  raw.push_back(msgFile(longLine));
  raw.push_back(std::string(100, 'z'));  // shorter than a header
  raw.push_back(std::string(190, '\xff') + "garbage");
  Msg huge;
  huge.subject = "huge";
  huge.text = std::string(70000, 'h');
  raw.push_back(msgFile(huge));
  std::string noNul = msgFile(longLine);
  noNul.pop_back();
  raw.push_back(noNul);
  for (size_t i = 0; i < raw.size(); ++i) box.write("MSG/" + std::to_string(i + 1) + ".MSG", raw[i]);
  std::map<std::string, std::string> before = files("MSG");

  RunResult r = run("echoarea C:\\MSG\nFL C:\\OUT\\ALL.TXT\nM \"xxxx\" C:\\OUT\\LONG.TXT\n");
  ASSERT_EQ(0, r.exitCode) << r.output;
  EXPECT_EQ(before, files("MSG"));
  std::string all = extract("ALL.TXT").value_or("");
  EXPECT_GE(count(all, kDivider), 4u);
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find("\r\n", start);
    ASSERT_NE(std::string::npos, end);
    // Subject lines of the layout without description show 72 characters.
    const bool subject = all.compare(start, 9, "Subject: ") == 0;
    EXPECT_LE(end - start, subject ? 81u : 79u) << all.substr(start, end - start);
    start = end + 2;
  }
  std::string longExtract = extract("LONG.TXT").value_or("");
  EXPECT_EQ(2u * 5000, count(longExtract, "x"));
  EXPECT_EQ(std::string::npos, all.find("\xe9"));
  EXPECT_NE(std::string::npos, all.find("Caf crme \r\n"));
  for (const auto& [name, bytes] : files("OUT")) {
    EXPECT_TRUE(name == "All.Txt" || name == "Long.Txt") << name;
  }
}

// Messages whose blocks are about 630 bytes long, so that a file size limit
// falls inside a chosen block.
std::vector<Msg> movableMessages(size_t count) {
  std::vector<Msg> messages(count);
  for (size_t i = 0; i < messages.size(); ++i) {
    messages[i].subject = "move " + std::to_string(i + 1);
    for (int line = 0; line < 8; ++line) {
      messages[i].text += std::string(49, static_cast<char>('a' + i)) + "\r";
    }
  }
  return messages;
}

std::string movableBlock(const Msg& m) {
  std::string body;
  for (int line = 0; line < 8; ++line) body += std::string(49, m.text[0]) + "\n";
  return block(m, body + "\n\n");
}

// A full disk, made by a file size limit on the run (no file may grow past
// `limit` bytes; a write that would is cut short there and then fails).
RunResult runOnFullDisk(const Sandbox& box, const std::string& config, rlim_t limit) {
  box.write("QUARLO.CFG", crlf(config));
  return testing_support::runOnFullDisk(box, limit, quarloBinary(), {"/CC:\\QUARLO.CFG"});
}

// A full disk while moving messages into an extract: a message is deleted
// only once its block has reached the file, and the block that did not fit
// is taken out again.
TEST_F(EndToEndTest, FullDiskStopsTheRunBeforeAnUnsavedMessageIsDeleted) {
  std::vector<Msg> messages = movableMessages(3);
  writeArea(messages);
  RunResult r = runOnFullDisk(box, "echoarea C:\\MSG\nSD \"move\" C:\\OUT\\MOVED.TXT\n", 1000);

  EXPECT_EQ(4, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find(" QUAR Disk full?\n")) << r.output;
  EXPECT_EQ(movableBlock(messages[0]), extract("MOVED.TXT").value_or(""));
  EXPECT_FALSE(box.exists("MSG/1.MSG"));
  EXPECT_EQ(msgFile(messages[1]), box.read("MSG/2.MSG"));
  EXPECT_EQ(msgFile(messages[2]), box.read("MSG/3.MSG"));
}

// Blocks still in the write buffer when the area ends: the failure of the
// closing write is a full disk, and the file keeps its old bytes and the
// blocks that fitted whole.
TEST_F(EndToEndTest, FullDiskAtTheCloseOfAnExtractFileLeavesWholeBlocksOnly) {
  std::vector<Msg> messages = movableMessages(4);
  writeArea(messages);
  const std::string old = "earlier run\r\n";
  box.write("OUT/KEPT.TXT", old);
  const rlim_t limit = old.size() + 3 * movableBlock(messages[0]).size() + 100;
  RunResult r = runOnFullDisk(box, "echoarea C:\\MSG\nS \"move\" C:\\OUT\\KEPT.TXT\n", limit);

  EXPECT_EQ(4, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find(" QUAR Disk full?\n")) << r.output;
  EXPECT_EQ(old + movableBlock(messages[0]) + movableBlock(messages[1]) +
                movableBlock(messages[2]),
            extract("KEPT.TXT").value_or(""));
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(msgFile(messages[i]), box.read("MSG/" + std::to_string(i + 1) + ".MSG"));
  }
}

// Twelve output files for one message: the twelfth takes the slot of the
// first, whose block cannot be written when it is closed. The message must
// not be deleted by the last group.
TEST_F(EndToEndTest, FullDiskWhenAnOutputSlotIsReusedKeepsTheMessage) {
  std::vector<Msg> messages = movableMessages(1);
  writeArea(messages);
  const std::string old(990, 'z');
  box.write("OUT/F01.TXT", old);
  std::string config = "echoarea C:\\MSG\n";
  for (int i = 1; i <= 12; ++i) {
    char line[64];
    snprintf(line, sizeof line, "%s \"move\" C:\\OUT\\F%02d.TXT\n", i == 12 ? "SD" : "S", i);
    config += line;
  }
  RunResult r = runOnFullDisk(box, config, 1000);

  EXPECT_EQ(4, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find(" QUAR Disk full?\n")) << r.output;
  EXPECT_EQ(old, extract("F01.TXT").value_or(""));
  EXPECT_EQ(msgFile(messages[0]), box.read("MSG/1.MSG"));
  EXPECT_EQ(movableBlock(messages[0]), extract("F02.TXT").value_or(""));
}

}  // namespace
