// Black-box tests of the qmsg program.
#include "tools/qmsg.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "msgbase/area.h"
#include "testing/blackbox.h"

namespace {

using nlohmann::json;
using testing_support::RunResult;
using testing_support::Sandbox;

// The text fields use U+0080 and U+00FF, the ends of the high byte range, and the soft break
// U+008D, so any change of character set on the way shows. "written" and "dateText" give the same
// moment and so cannot contradict each other.
const char* const kFull = R"({"attributes": 257, "from": "Ren\u00e9 Fran\u00e7ois",
  "to": "Sysop", "subject": "High bytes \u0080\u00ff", "orig": "2:250/20.3",
  "dest": "1:100/1", "written": [2026, 12, 19, 20, 2, 30], "arrived": [2026, 12, 19, 20, 5, 0],
  "dateText": "19 Dec 26  20:02:30", "replyTo": 4,
  "control": "\u0001MSGID: 2:250/20.3 1234abcd\u0001PID: Test 1",
  "text": "Hello,\r\rline with soft break\u008dend\r"})";

// Runs the qmsg program as a separate process in a sandbox that is new for each test; "C:\NETMAIL"
// is the sandbox's NETMAIL directory.
class QmsgTest : public ::testing::Test {
 protected:
  RunResult qmsg(const std::vector<std::string>& args, const std::string& input = "") {
    return box_.run(testing_support::qmsgBinary(), args, {}, input);
  }
  std::vector<json> dump(const std::string& area) {
    RunResult r = qmsg({"dump", area});
    EXPECT_EQ(r.exitCode, 0) << r.errors;
    std::vector<json> out;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    return out;
  }

  // Every field but the number must survive add and dump, and a second add
  // of the dumped object must give the same message again.
  void expectRoundTrip(const std::string& area) {
    RunResult added = qmsg({"add", area}, kFull);
    ASSERT_EQ(added.exitCode, 0) << added.errors;
    EXPECT_EQ(added.output, "1\n");
    std::vector<json> first = dump(area);
    ASSERT_EQ(first.size(), 1u);
    json expected = json::parse(kFull);
    // Goes by the keys of the input, so the dump may hold more, such as the number. A key missing
    // from the dump reads as null and fails the comparison.
    for (auto& [key, value] : expected.items()) EXPECT_EQ(first[0][key], value) << key;
    EXPECT_EQ(first[0]["number"], 1);

    // The dumped object still says number 1, yet the copy must become message 2: add gives out
    // numbers itself.
    RunResult again = qmsg({"add", area}, first[0].dump());
    ASSERT_EQ(again.exitCode, 0) << again.errors;
    EXPECT_EQ(again.output, "2\n");
    std::vector<json> both = dump(area);
    ASSERT_EQ(both.size(), 2u);
    json a = both[0], b = both[1];
    a.erase("number");
    b.erase("number");
    EXPECT_EQ(a, b);

    // The message left over is known by its subject, because its number depends on the format: a
    // directory keeps 2, an indexed base renumbers it to 1.
    RunResult deleted = qmsg({"delete", area, "1"}, "");
    EXPECT_EQ(deleted.exitCode, 0) << deleted.errors;
    std::vector<json> left = dump(area);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["subject"], expected["subject"]);
  }

  Sandbox box_;
};

TEST_F(QmsgTest, RoundTripInADirectoryArea) {
  expectRoundTrip("C:\\NETMAIL");
  EXPECT_TRUE(box_.exists("NETMAIL/2.msg"));
  EXPECT_FALSE(box_.exists("NETMAIL/1.msg"));
  // The directory keeps numbers; a deleted one is gone.
  EXPECT_EQ(qmsg({"delete", "C:\\NETMAIL", "1"}).exitCode, 1);
  EXPECT_EQ(qmsg({"dump", "C:\\NETMAIL", "2"}).exitCode, 0);
  EXPECT_EQ(qmsg({"dump", "C:\\NETMAIL", "1"}).exitCode, 1);
}

TEST_F(QmsgTest, RoundTripInAnIndexedBase) {
  box_.makeDir("ECHO");
  expectRoundTrip("$C:\\ECHO\\TECH");
  EXPECT_TRUE(box_.exists("ECHO/TECH.ibd"));
  // Deleting renumbers: the remaining message is number 1 now.
  std::vector<json> left = dump("$C:\\ECHO\\TECH");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["number"], 1);
  EXPECT_EQ(qmsg({"check", "$C:\\ECHO\\TECH"}).exitCode, 0);
}

TEST_F(QmsgTest, MissingFieldsAndList) {
  // An empty object is a valid message: texts default to empty and the address to 0:0/0.
  ASSERT_EQ(qmsg({"add", "C:\\A"}, "{}").exitCode, 0);
  ASSERT_EQ(qmsg({"add", "C:\\A"}, R"({"from": "Bob", "to": "All", "subject": "Hi",
                                       "dateText": "01 Jan 93  10:00:00"})").exitCode, 0);
  std::vector<json> all = dump("C:\\A");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["from"], "");
  EXPECT_EQ(all[0]["orig"], "0:0/0");
  EXPECT_EQ(all[0]["text"], "");
  EXPECT_EQ(all[0]["control"], "");
  EXPECT_EQ(all[1]["written"], json::parse("[1993, 1, 1, 10, 0, 0]"));  // from the date text

  RunResult list = qmsg({"list", "C:\\A"});
  EXPECT_EQ(list.exitCode, 0);
  // Searches for the line of message 2 alone, since the date columns of the empty message 1 are
  // not settled here.
  EXPECT_NE(list.output.find("2\tBob\tAll\tHi\t01 Jan 93  10:00:00\n"), std::string::npos)
      << list.output;
}

TEST_F(QmsgTest, BadInputChangesNothing) {
  // Each input fails for another reason: no JSON, no object, a character above U+00FF, and a name
  // of 40 characters where the header field has 36 bytes.
  for (const char* input : {"not json", "[1, 2]", R"({"subject": "\u20ac"})",
                            R"({"from": "this name is far too long for the header"})"}) {
    RunResult r = qmsg({"add", "C:\\NEW"}, input);
    EXPECT_EQ(r.exitCode, 1) << input;
    EXPECT_FALSE(r.errors.empty()) << input;
  }
  // The area must not even be created by an add that fails. After that, exit code 2 stands for
  // wrong usage and 1 for an area that is not there.
  EXPECT_FALSE(box_.exists("NEW"));
  EXPECT_EQ(qmsg({}).exitCode, 2);
  EXPECT_EQ(qmsg({"frobnicate", "C:\\NEW"}).exitCode, 2);
  EXPECT_EQ(qmsg({"delete", "C:\\NEW", "x"}).exitCode, 2);
  EXPECT_EQ(qmsg({"list", "C:\\NEW"}).exitCode, 1);
  EXPECT_EQ(qmsg({"check", "C:\\NEW"}).exitCode, 1);
}

TEST_F(QmsgTest, CheckOfADirectoryArea) {
  ASSERT_EQ(qmsg({"add", "C:\\NET"}, R"({"text": "one"})").exitCode, 0);
  RunResult sound = qmsg({"check", "C:\\NET"});
  EXPECT_EQ(sound.exitCode, 0) << sound.output;

  // 100 bytes is less than the 190 of a message header. The next file has sound contents under a
  // name that is no number, so only its name can be at fault.
  box_.write("NET/7.MSG", std::string(100, 'x'));
  box_.write("NET/1A.MSG", box_.read("NET/1.msg"));
  std::string before = box_.read("NET/7.MSG") + box_.read("NET/1.msg");
  RunResult damaged = qmsg({"check", "C:\\NET"});
  EXPECT_EQ(damaged.exitCode, 1);
  EXPECT_NE(damaged.output.find("7.MSG: 100 bytes"), std::string::npos) << damaged.output;
  EXPECT_NE(damaged.output.find("1A.MSG"), std::string::npos) << damaged.output;
  // A check reads and reports; the damaged file must stay as it was.
  EXPECT_EQ(box_.read("NET/7.MSG") + box_.read("NET/1.msg"), before);
}

TEST_F(QmsgTest, CheckOfADamagedIndexedBase) {
  ASSERT_EQ(qmsg({"add", "$C:\\IDX"}, R"({"text": "one"})").exitCode, 0);
  ASSERT_EQ(qmsg({"add", "$C:\\IDX"}, R"({"text": "two"})").exitCode, 0);
  std::string data = box_.read("IDX.ibd");
  // Makes sure that byte 256 exists before it is changed.
  ASSERT_GT(data.size(), 300u);
  data[256] ^= 0x55;  // the identity of the first frame
  box_.write("IDX.ibd", data);
  RunResult r = qmsg({"check", "$C:\\IDX"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(r.output.empty());
  EXPECT_EQ(box_.read("IDX.ibd"), data);
}

TEST_F(QmsgTest, RepairSaysWhatItChangedAndOnlyMendsIndexedBases) {
  for (const char* text : {"one", "two", "three"}) {
    ASSERT_EQ(qmsg({"add", "$C:\\IDX"}, std::string(R"({"text": ")") + text + "\"}").exitCode, 0);
  }
  RunResult sound = qmsg({"repair", "$C:\\IDX"});
  EXPECT_EQ(sound.exitCode, 0) << sound.errors;
  EXPECT_EQ(sound.output, "nothing to repair in $C:\\IDX\n");
  // A deletion killed after its index write: the header still counts three.
  std::string data = box_.read("IDX.ibd");
  ASSERT_EQ(qmsg({"delete", "$C:\\IDX", "2"}).exitCode, 0);
  // Puts back only the data file, while the index keeps the deletion. The header then counts three
  // messages and the index two, which check must report.
  box_.write("IDX.ibd", data);
  EXPECT_EQ(qmsg({"check", "$C:\\IDX"}).exitCode, 1);
  RunResult mended = qmsg({"repair", "$C:\\IDX"});
  EXPECT_EQ(mended.exitCode, 0) << mended.errors;
  EXPECT_NE(mended.output.find("base header: message count 3, now 2\n"), std::string::npos)
      << mended.output;
  EXPECT_NE(mended.output.find("changes made to $C:\\IDX\n"), std::string::npos) << mended.output;
  EXPECT_EQ(qmsg({"check", "$C:\\IDX"}).exitCode, 0);
  // The repair goes by the index, so the deletion is completed and message "two" does not come
  // back.
  std::vector<json> left = dump("$C:\\IDX");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0]["text"], "one");
  EXPECT_EQ(left[1]["text"], "three");

  // The directory exists, so the exit code 2 below comes from the kind of area and not from a
  // missing path.
  box_.makeDir("MSG");
  EXPECT_EQ(qmsg({"repair", "C:\\MSG"}).exitCode, 2);
  EXPECT_EQ(qmsg({"repair", "$C:\\NONE"}).exitCode, 1);
}

TEST_F(QmsgTest, TosserFileWithZonesInTheStampBytes) {
  // The 190 zero bytes are the fixed header: from at 0, to at 36, subject at 72, date text at 144.
  // Zeros left after each text end it.
  std::string raw(190, '\0');
  raw.replace(0, 4, "Carl");
  raw.replace(36, 3, "All");
  raw.replace(72, 5, "Modem");
  raw.replace(144, 19, "17 Dec 93  22:10:00");
  // Bytes 176 to 183 hold either zones and points or packed date stamps. Here 2, 2 and 5 are
  // address parts, so both dates must come from the date text and not from these bytes.
  raw[176] = 2;  // destination zone
  raw[178] = 2;  // origin zone
  raw[182] = 5;  // origin point
  box_.write("TOSS/3.MSG", raw + "\x01MSGID: 2:250/30.5 1\rText\r");
  std::vector<json> all = dump("C:\\TOSS");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["written"], json::parse("[1993, 12, 17, 22, 10, 0]"));
  EXPECT_EQ(all[0]["arrived"], json::parse("[1993, 12, 17, 22, 10, 0]"));
  // The control part loses the carriage return that ends it, while the text keeps its own.
  EXPECT_EQ(all[0]["control"], "\x01MSGID: 2:250/30.5 1");
  EXPECT_EQ(all[0]["text"], "Text\r");
}

// Calls the parser directly, with no program run and no sandbox. The '$' chooses the type and is
// not part of the path.
TEST(QmsgAreaName, DollarSelectsTheIndexedFormat) {
  QmsgArea indexed = parseAreaName("$E:\\ECHO\\TECH");
  EXPECT_EQ(indexed.path, "E:\\ECHO\\TECH");
  EXPECT_EQ(indexed.type, AREA_INDEXED);
  QmsgArea directory = parseAreaName("E:\\NETMAIL");
  EXPECT_EQ(directory.path, "E:\\NETMAIL");
  EXPECT_EQ(directory.type, AREA_DIRECTORY);
}

}  // namespace
