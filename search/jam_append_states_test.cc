// Black-box tests of runs on a JAM base caught in every state an appending
// writer passes through (or dies in): text written, header written, half an
// index record, the record without the counters, all done. A run sees the
// old messages whole and the new one only once its record is whole; qmsg
// check names only the half record.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>
#include <string>
#include <vector>

#include "msgbase/jam_format.h"
#include "msgbase/jam_write.h"
#include "platform/drives.h"
#include "testing/blackbox.h"
#include "testing/jam_bytes.h"

namespace {

using testing_support::crlf;
using testing_support::JamBytes;
using testing_support::RunResult;
using testing_support::Sandbox;

std::vector<int> foundNumbers(const std::string& output) {
  std::vector<int> out;
  static const std::regex found("Found in #([0-9]+):");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), found);
       it != std::sregex_iterator(); ++it) {
    out.push_back(std::stoi((*it)[1]));
  }
  return out;
}

JamNewMessage message(const std::string& subject) {
  JamNewMessage m;
  m.subfields = {{JAM_SF_SENDERNAME, "Carl Weber"}, {JAM_SF_RECEIVERNAME, "All"},
                 {JAM_SF_SUBJECT, subject}, {JAM_SF_MSGID, "2:250/30 " + subject}};
  m.header.attribute = JAM_MSG_TYPEECHO;
  m.text = "text of " + subject + "\r";
  return m;
}

TEST(JamAppendStatesTest, RunsSeeOnlyWholeMessagesInEveryStateOfAnAppend) {
  Sandbox box;
  // The base before and after one append, made by the writer itself.
  setenv("QUARLO_DRIVE_X", box.root().c_str(), 1);
  platform::initDrives();
  ASSERT_EQ(jamAppend("X:\\BEFORE", true, {message("one"), message("two")}).error,
            JamAppendError::kNone);
  ASSERT_EQ(jamAppend("X:\\AFTER", true, {message("one"), message("two")}).error,
            JamAppendError::kNone);
  ASSERT_EQ(jamAppend("X:\\AFTER", false, {message("three")}).error, JamAppendError::kNone);
  unsetenv("QUARLO_DRIVE_X");
  platform::initDrives();
  const JamBytes before = JamBytes::read(box.path("BEFORE"));
  const JamBytes after = JamBytes::read(box.path("AFTER"));

  struct State {
    const char* name;
    JamBytes bytes;
    std::vector<int> found;
    int problems;
  };
  JamBytes text = before;
  text.jdt = after.jdt;
  JamBytes header = text;
  header.jhr = before.jhr.substr(0, kJamBaseHeaderSize) + after.jhr.substr(kJamBaseHeaderSize);
  JamBytes halfRecord = header;
  halfRecord.jdx = after.jdx.substr(0, before.jdx.size() + 4);
  JamBytes record = header;
  record.jdx = after.jdx;
  const State states[] = {
      {"text written", text, {1, 2}, 0},
      {"header written", header, {1, 2}, 0},
      {"half an index record", halfRecord, {1, 2}, 1},
      {"record, old counters", record, {1, 2, 3}, 0},
      {"done", after, {1, 2, 3}, 0},
  };
  box.makeDir("JAM");
  box.write("QUARLO.CFG", crlf("echoarea #C:\\JAM\\TECH\nFLN\n"));
  for (const State& s : states) {
    SCOPED_TRACE(s.name);
    s.bytes.write(box.path("JAM/TECH"));
    RunResult r = box.run(testing_support::quarloBinary(), {"/CC:\\QUARLO.CFG"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(foundNumbers(r.output), s.found) << r.output;
    EXPECT_EQ(("\n" + r.output).find("\n!"), std::string::npos) << r.output;
    RunResult check = box.run(testing_support::qmsgBinary(), {"check", "#C:\\JAM\\TECH"});
    EXPECT_EQ(check.exitCode, s.problems == 0 ? 0 : 1) << check.output;
    EXPECT_EQ(check.output.find("problem found") != std::string::npos, s.problems == 1)
        << check.output;
    // Neither run changed a byte.
    JamBytes now = JamBytes::read(box.path("JAM/TECH"));
    EXPECT_EQ(now.jhr, s.bytes.jhr);
    EXPECT_EQ(now.jdt, s.bytes.jdt);
    EXPECT_EQ(now.jdx, s.bytes.jdx);
  }
}

}  // namespace
