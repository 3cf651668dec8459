// Black-box tests of a scan while another program changes the area: the
// quarlo binary is paused part-way (a test-build hook waits on a FIFO), the
// test changes messages ahead of the scan (in a directory area it appends to,
// replaces by rename and deletes message files; in an indexed base it
// replaces, deletes and adds through the message base; in a JAM base it
// deletes, changes headers in place and appends), and the run's
// extracts and deletions must equal those of a one-thread run on the area as
// it was changed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "msgbase/area.h"
#include "msgbase/header.h"
#include "msgbase/indexed_test_util.h"
#include "msgbase/jam_format.h"
#include "msgbase/jam_test_util.h"
#include "msgbase/jam_write.h"
#include "platform/drives.h"
#include "testing/blackbox.h"

using testing_support::crlf;
using testing_support::msgFile;
using testing_support::quarloBinary;
using testing_support::RunResult;
using testing_support::Sandbox;

namespace {

constexpr int kMessages = 600;
constexpr int kPauseAt = 50;

std::string header(int n) {
  return msgFile("Writer " + std::to_string(n % 17), "All", "Message " + std::to_string(n),
                 "05 Jan 93  14:22:10");
}

// Which of the rules' words a message holds depends on its number.
std::string body(int n) {
  std::string text = "Text of message " + std::to_string(n) + ".\r";
  if (n % 3 == 0) text += "Something about alpha.\r";
  if (n % 5 == 0) text += "A beta line to delete.\r";
  if (n % 7 == 0) text += "And gamma, too.\r";
  return text;
}

// Rules of every kind: text, subject, names, a pattern, a stop and a
// deletion, logged, so that each answer shows in the log too.
const char kConfig[] =
    "log C:\\OUT\\QUARLO.LOG\n"
    "netarea C:\\AREA\n"
    "ML \"alpha\" C:\\OUT\\ALPHA.TXT\n"
    "MDL \"beta\" C:\\OUT\\BETA.TXT\n"
    "SLX \"message 4\" C:\\OUT\\SUBJECT.TXT\n"
    "M \"gamma\" C:\\OUT\\GAMMA.TXT\n"
    "MRL \"gam+a, t\" | \"^the last\" C:\\OUT\\PATTERN.TXT\n"
    "TNL \"writer 3\" & \"all\"\n";

// The area as files: name -> bytes.
using Files = std::map<std::string, std::string>;

Files listDir(const std::string& dir) {
  Files files;
  if (!std::filesystem::exists(dir)) return files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    FILE* f = std::fopen(e.path().c_str(), "rb");
    std::string bytes;
    char chunk[4096];
    size_t n;
    while (f != nullptr && (n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
    if (f != nullptr) std::fclose(f);
    files[e.path().filename().string()] = bytes;
  }
  return files;
}

std::string withoutStamps(const std::string& log) {
  std::string out;
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    const size_t quar = line.find(" QUAR ");
    out += (quar == std::string::npos ? line : line.substr(quar)) + "\n";
    at = end + 1;
  }
  return out;
}

struct Outcome {
  Files extracts;
  Files area;
};

class ScanUnderChange : public ::testing::TestWithParam<int> {
 protected:
  void makeArea() {
    std::filesystem::remove_all(box.path("AREA"));
    std::filesystem::remove_all(box.path("OUT"));
    box.makeDir("AREA");
    box.makeDir("OUT");
    for (int n = 1; n <= kMessages; ++n) {
      box.write("AREA/" + std::to_string(n) + ".msg", header(n) + body(n));
    }
    box.write("QUARLO.CFG", crlf(kConfig));
  }

  std::string area(int n) const { return box.path("AREA/" + std::to_string(n) + ".msg"); }

  void append(int n, const std::string& text) const {
    FILE* f = std::fopen(area(n).c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  // As an editor or a tosser saves: a new file renamed over the old one.
  void replace(int n, const std::string& text) const {
    std::string temp = box.path("AREA/new.tmp");
    FILE* f = std::fopen(temp.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string bytes = header(n) + text;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    ASSERT_EQ(std::rename(temp.c_str(), area(n).c_str()), 0);
  }

  // The changes, all at or after the message the run pauses at: inside the
  // read-ahead ring and beyond it.
  void change() const {
    append(kPauseAt, "Now it mentions beta.\r");     // the paused message itself
    append(61, "Late beta.\r");                      // gains a deleting match
    append(70, "More beta.\r");                      // had one already
    replace(72, "Only gamma left.\r");               // loses alpha, gains gamma
    replace(75, "Nothing to see.\r");                // loses its deleting match
    std::filesystem::remove(area(63));               // alpha, gone
    std::filesystem::remove(area(65));               // beta, gone
    std::filesystem::resize_file(area(66), 100);     // no longer a message
    replace(101, "alpha and beta.\r");
    append(400, "alpha at the end.\r");              // beyond the ring
    std::filesystem::remove(area(450));
    replace(kMessages, "The last one: gamma.\r");
  }

  RunResult run(int readers, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = {"QUARLO_READERS=" + std::to_string(readers)};
    env.insert(env.end(), extra.begin(), extra.end());
    return box.run(quarloBinary(), {"/CC:\\QUARLO.CFG"}, env);
  }

  Outcome outcome() const { return {listDir(box.path("OUT")), listDir(box.path("AREA"))}; }

  Sandbox box;
};

// Opens the FIFO for writing once the paused run has opened it for reading,
// makes the changes and lets the run go on. False when the run never paused.
bool changeWhilePaused(const std::string& fifo, const std::function<void()>& changes) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int fd = -1;
  while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
    fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (fd < 0) return false;
  changes();
  ::close(fd);
  return true;
}

// `run` (handed the pause variable) paused at message `pauseAt`, while
// another thread makes `changes`; `*paused` tells whether the pause came.
RunResult runChangedWhilePaused(const Sandbox& box, int pauseAt,
                                const std::function<void()>& changes,
                                const std::function<RunResult(const std::string&)>& run,
                                bool* paused) {
  const std::string fifo = box.path("pause.fifo");
  *paused = false;
  EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread changer([&] { *paused = changeWhilePaused(fifo, changes); });
  RunResult r = run("QUARLO_TEST_PAUSE=" + std::to_string(pauseAt) + ":" + fifo);
  changer.join();
  std::filesystem::remove(fifo);
  return r;
}

// The same extract files with the same bytes, and the same base files.
void expectSameOutcome(Outcome got, const Outcome& expected) {
  for (const auto& [name, bytes] : expected.extracts) {
    EXPECT_EQ(got.extracts[name], bytes) << name;
  }
  EXPECT_EQ(got.extracts.size(), expected.extracts.size());
  EXPECT_EQ(got.area == expected.area, true) << "the bases differ after the runs";
}

TEST_P(ScanUnderChange, EqualsAOneThreadRunOnTheChangedArea) {
#ifndef QUARLO_TEST_HOOKS
  GTEST_SKIP() << "built without test hooks";
#endif
  makeArea();
  change();
  RunResult reference = run(0);
  ASSERT_EQ(reference.exitCode, 0) << reference.output;
  Outcome expected = outcome();
  ASSERT_FALSE(expected.extracts.empty());

  makeArea();
  bool paused = false;
  RunResult r = runChangedWhilePaused(
      box, kPauseAt, [&] { change(); },
      [&](const std::string& pause) { return run(GetParam(), {pause}); }, &paused);
  ASSERT_TRUE(paused);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  Outcome got = outcome();
  for (auto& [name, bytes] : expected.extracts) {
    // The log lines after their time stamps: both runs began at other times.
    if (name == "QUARLO.LOG") {
      bytes = withoutStamps(bytes);
      got.extracts[name] = withoutStamps(got.extracts[name]);
    }
    EXPECT_EQ(got.extracts[name], bytes) << name;
  }
  EXPECT_EQ(got.extracts.size(), expected.extracts.size());
  EXPECT_EQ(got.area == expected.area, true) << "the areas differ after the runs";
  EXPECT_EQ(got.area.size(), expected.area.size());
}

INSTANTIATE_TEST_SUITE_P(Readers, ScanUnderChange, ::testing::Values(0, 1, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "readers" + std::to_string(info.param);
                         });

// An indexed base of kIndexedMessages. The run pauses at message
// kIndexedPauseAt, when the index records the scan has read hold those up to
// 2389 and the read-ahead has read the messages far beyond: the changes, all
// after 2389, are read from the file by a one-thread run, and must be seen by
// a run that read them ahead.
constexpr int kIndexedMessages = 3000;
constexpr int kIndexedPauseAt = 1300;

const char kIndexedConfig[] =
    "echoarea $C:\\IDX\\TECH\n"
    "M \"alpha\" C:\\OUT\\ALPHA.TXT\n"
    "MD \"beta\" C:\\OUT\\BETA.TXT\n"
    "S \"message 24\" C:\\OUT\\SUBJECT.TXT\n";

class IndexedScanUnderChange : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    setenv("QUARLO_DRIVE_C", box.root().c_str(), 1);
    platform::initDrives();
  }
  void TearDown() override {
    unsetenv("QUARLO_DRIVE_C");
    platform::initDrives();
  }

  static void put(MsgArea* area, uint32_t replace, const std::string& subject,
                  const std::string& text) {
    MsgHandle* msg = area->ops.msgOpen(area, MO_CREATE, replace);
    ASSERT_NE(msg, nullptr);
    MsgHeader h;
    snprintf(h.fromName, sizeof h.fromName, "Writer");
    snprintf(h.toName, sizeof h.toName, "All");
    snprintf(h.subject, sizeof h.subject, "%s", subject.c_str());
    uint32_t n = uint32_t(text.size());
    ASSERT_EQ(area->ops.msgWrite(msg, 0, &h, text.data(), n, n, 0, nullptr), 0);
    area->ops.msgClose(msg);
  }

  void makeBase() {
    std::filesystem::remove_all(box.path("IDX"));
    std::filesystem::remove_all(box.path("OUT"));
    box.makeDir("IDX");
    box.makeDir("OUT");
    box.write("QUARLO.CFG", crlf(kIndexedConfig));
    std::vector<indexed_testing::BaseMessage> messages;
    for (int n = 1; n <= kIndexedMessages; ++n) {
      messages.push_back({"Message " + std::to_string(n), body(n)});
    }
    std::string data;
    std::string index;
    indexed_testing::buildBase(messages, "C:\\IDX\\TECH", &data, &index);
    box.write("IDX/TECH.ibd", data);
    box.write("IDX/TECH.ibi", index);
  }

  // As a tosser and an editor would, under the base's lock.
  static void change() {
    MsgArea* area = areaOpen("C:\\IDX\\TECH", AO_EXISTING, AREA_INDEXED);
    ASSERT_NE(area, nullptr);
    ASSERT_EQ(area->ops.areaLock(area), 0);
    put(area, 2450, "Message 2450", "Now it mentions beta.\r");  // gains a deleting match
    put(area, 2455, "Message 2455", "Nothing to see.\r");        // loses its deleting match
    ASSERT_EQ(area->ops.msgDelete(area, 2400), 0);               // alpha and beta, gone
    ASSERT_EQ(area->ops.msgDelete(area, 2500), 0);               // beta, gone
    put(area, 2600, "Message 24 again", "alpha and beta.\r");    // every rule
    put(area, 0, "Message 3001", "alpha, added.\r");
    ASSERT_EQ(area->ops.areaUnlock(area), 0);
    ASSERT_EQ(area->ops.areaClose(area), 0);
  }

  RunResult run(int readers, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = {"QUARLO_READERS=" + std::to_string(readers)};
    env.insert(env.end(), extra.begin(), extra.end());
    return box.run(quarloBinary(), {"/CC:\\QUARLO.CFG"}, env);
  }

  // The extracts, and the base's two files as they are left.
  Outcome outcome() const {
    Files base;
    for (const char* name : {"TECH.ibd", "TECH.ibi"}) base[name] = box.read(std::string("IDX/") + name);
    return {listDir(box.path("OUT")), base};
  }

  Sandbox box;
};

TEST_P(IndexedScanUnderChange, EqualsAOneThreadRunOnTheChangedBase) {
#ifndef QUARLO_TEST_HOOKS
  GTEST_SKIP() << "built without test hooks";
#endif
  makeBase();
  change();
  RunResult reference = run(0);
  ASSERT_EQ(reference.exitCode, 0) << reference.output;
  Outcome expected = outcome();
  ASSERT_EQ(expected.extracts.size(), 3u);

  makeBase();
  bool paused = false;
  RunResult r = runChangedWhilePaused(
      box, kIndexedPauseAt, [&] { change(); },
      [&](const std::string& pause) { return run(GetParam(), {pause}); }, &paused);
  ASSERT_TRUE(paused);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  // The same messages deleted into the same frames: the same bytes.
  expectSameOutcome(outcome(), expected);
}

INSTANTIATE_TEST_SUITE_P(Readers, IndexedScanUnderChange, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "readers" + std::to_string(info.param);
                         });

// A JAM base of kJamMessages, paused at kJamPauseAt: the scan has read the
// headers around it, the read-ahead has read the whole base.
constexpr int kJamMessages = 3000;
constexpr int kJamPauseAt = 1300;

const char kJamConfig[] =
    "echoarea #C:\\JAM\\TECH\n"
    "M \"alpha\" C:\\OUT\\ALPHA.TXT\n"
    "MD \"beta\" C:\\OUT\\BETA.TXT\n"
    "S \"message 24\" C:\\OUT\\SUBJECT.TXT\n";

class JamScanUnderChange : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    setenv("QUARLO_DRIVE_C", box.root().c_str(), 1);
    platform::initDrives();
  }
  void TearDown() override {
    unsetenv("QUARLO_DRIVE_C");
    platform::initDrives();
  }

  void makeBase() {
    std::filesystem::remove_all(box.path("JAM"));
    std::filesystem::remove_all(box.path("OUT"));
    box.makeDir("JAM");
    box.makeDir("OUT");
    box.write("QUARLO.CFG", crlf(kJamConfig));
    jam_testing::Builder b;
    headers.clear();
    for (int n = 1; n <= kJamMessages; ++n) {
      // No deletion before the pause: a run holds the lock for a while
      // after one, and the other programs would wait for it.
      std::string text = n > 2000 ? body(n) : "Text of message " + std::to_string(n) + ".\r";
      if (n <= 2000 && n % 3 == 0) text += "Something about alpha.\r";
      headers.push_back(b.add(jam_testing::echo("Writer", "All", "Message " + std::to_string(n),
                                                text, "2:250/1 " + std::to_string(n))));
    }
    for (const auto& [name, bytes] : b.files("JAM/TECH")) box.write(name, bytes);
  }

  void patch(uint32_t at, uint32_t value) const {
    FILE* f = std::fopen(box.path("JAM/TECH.jhr").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    unsigned char word[4];
    encodeFixed32(word, value);
    ASSERT_EQ(std::fseek(f, long(at), SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(word, 1, 4, f), 4u);
    std::fclose(f);
  }

  // As other programs would: a deletion by the flag, headers changed in
  // place, a new message appended (which a run that has read the index
  // before does not see, so it matches no rule).
  void change() const {
    const uint32_t echo = JAM_MSG_TYPEECHO | JAM_MSG_LOCAL;
    patch(headers[2399] + kJhAttribute, echo | JAM_MSG_DELETED);  // alpha and beta, gone
    patch(headers[2499] + kJhAttribute, echo | JAM_MSG_DELETED);  // beta, gone
    patch(headers[2449] + kJhReplyTo, 2400);                      // a new link, the same rules
    // "Message 2410" becomes "Massage 2410": no longer a subject match.
    const std::string jhr = box.read("JAM/TECH.jhr");
    const size_t at = jhr.find("Message 2410");
    ASSERT_NE(at, std::string::npos);
    FILE* f = std::fopen(box.path("JAM/TECH.jhr").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fseek(f, long(at + 1), SEEK_SET), 0);
    ASSERT_EQ(std::fputc('a', f), 'a');
    std::fclose(f);
    JamNewMessage m;
    m.header.attribute = echo;
    m.subfields = {{JAM_SF_SENDERNAME, "Late"}, {JAM_SF_SUBJECT, "appended"}};
    m.text = "nothing of interest\r";
    ASSERT_EQ(jamAppend("C:\\JAM\\TECH", false, {m}).error, JamAppendError::kNone);
  }

  RunResult run(int readers, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = {"QUARLO_READERS=" + std::to_string(readers)};
    env.insert(env.end(), extra.begin(), extra.end());
    return box.run(quarloBinary(), {"/CC:\\QUARLO.CFG"}, env);
  }

  Outcome outcome() const {
    Files base;
    for (const char* name : {"TECH.jhr", "TECH.jdt", "TECH.jdx"}) {
      base[name] = box.read(std::string("JAM/") + name);
    }
    return {listDir(box.path("OUT")), base};
  }

  Sandbox box;
  std::vector<uint32_t> headers;
};

TEST_P(JamScanUnderChange, EqualsAOneThreadRunOnTheChangedBase) {
#ifndef QUARLO_TEST_HOOKS
  GTEST_SKIP() << "built without test hooks";
#endif
  makeBase();
  change();
  RunResult reference = run(0);
  ASSERT_EQ(reference.exitCode, 0) << reference.output;
  Outcome expected = outcome();
  ASSERT_EQ(expected.extracts.size(), 3u);

  makeBase();
  bool paused = false;
  RunResult r = runChangedWhilePaused(
      box, kJamPauseAt, [&] { change(); },
      [&](const std::string& pause) { return run(GetParam(), {pause}); }, &paused);
  ASSERT_TRUE(paused);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  expectSameOutcome(outcome(), expected);
}

INSTANTIATE_TEST_SUITE_P(Readers, JamScanUnderChange, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "readers" + std::to_string(info.param);
                         });

}  // namespace
