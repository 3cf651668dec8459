/*
 * Checks the conversion between messages and JSON in both directions, and the mapping of bytes to
 * code points beneath it. The field tests parse JSON into a ToolMessage, look at the header's
 * fields, then write the message out again and compare. The refusal test feeds one bad input per
 * case and wants both a false result and a reason. Each test builds its own message, so their
 * order does not matter.
 */
#include "tools/message_json.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using nlohmann::json;

TEST(ToolBytes, EveryByteSurvivesTheTrip) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string utf8 = bytesToUtf8(all);
  // Bytes below 0x80 stay one byte long in UTF-8, so offset 0x41 is still byte 0x41; from 0x80 on
  // each takes two.
  EXPECT_EQ(utf8.substr(0x41, 1), "A");
  EXPECT_EQ(utf8.substr(utf8.size() - 2), "\xC3\xBF");  // U+00FF
  std::string back;
  ASSERT_TRUE(utf8ToBytes(utf8, &back));
  EXPECT_EQ(back, all);
}

TEST(ToolBytes, OnlyTheFirst256CodePoints) {
  std::string out;
  for (const char* bad : {"\xC4\x80",       // U+0100
                          "\xE2\x82\xAC",   // the euro sign
                          "\xC3",           // cut short
                          "\xC3\x41",       // no continuation byte
                          "\xC1\xBF"}) {    // an overlong form
    EXPECT_FALSE(utf8ToBytes(bad, &out)) << bad;
  }
}

TEST(ToolMessageJson, FieldsBothWays) {
  json j = json::parse(R"({
    "number": 99, "attributes": 4294967295, "from": "Ren\u00e9", "to": "Sysop",
    "subject": "\u0080\u00ff", "orig": "2:250/20.3", "dest": "1:100/1",
    "written": [2026, 12, 19, 20, 2, 31], "arrived": null, "dateText": "19 Dec 26  20:02:30",
    "replyTo": 7, "control": "\u0001MSGID: 1\u0001PID: X", "text": "a\rb\u008d\u0000c",
    "unknown": true})");
  ToolMessage m;
  std::string error;
  ASSERT_TRUE(messageFromJson(j, &m, &error)) << error;
  EXPECT_EQ(m.number, 0u);  // a new message gets its own number
  EXPECT_EQ(m.header.attributes, 0xFFFFFFFFu);
  EXPECT_STREQ(m.header.fromName, "Ren\xE9");
  EXPECT_STREQ(m.header.subject, "\x80\xFF");
  EXPECT_EQ(m.header.origAddr.point, 3);
  EXPECT_EQ(m.header.destAddr.zone, 1);
  EXPECT_EQ(m.header.dateWritten.year(), 2026);
  // Second 31 went in: the header keeps time in steps of two seconds, so an odd second loses one.
  EXPECT_EQ(m.header.dateWritten.seconds(), 30);
  EXPECT_FALSE(m.header.dateArrived.hasDate());
  EXPECT_EQ(m.control, "\x01MSGID: 1\x01PID: X");
  // The NUL is added as a char because a C string would end at it.
  EXPECT_EQ(m.text, std::string("a\rb\x8d") + '\0' + "c");

  m.number = 5;
  auto out = messageToJson(m);
  EXPECT_EQ(out.begin().key(), "number");
  EXPECT_EQ(out["number"], 5);
  EXPECT_EQ(out["from"], "Ren\u00e9");
  EXPECT_EQ(out["orig"], "2:250/20.3");
  EXPECT_EQ(out["written"].dump(), "[2026,12,19,20,2,30]");
  EXPECT_TRUE(out["arrived"].is_null());
  EXPECT_EQ(out["text"].get<std::string>(), j["text"].get<std::string>());
  EXPECT_EQ(out["control"].get<std::string>(), j["control"].get<std::string>());

  ToolMessage again;
  // Reading ignores the number, so the expected side is built with number 0 instead of the 5 set
  // above.
  ASSERT_TRUE(messageFromJson(json::parse(out.dump()), &again, &error)) << error;
  EXPECT_EQ(messageToJson(again).dump(), messageToJson(ToolMessage{0, m.header, m.control, m.text})
                                             .dump());
}

TEST(ToolMessageJson, MissingFieldsAreZero) {
  ToolMessage m;
  std::string error;
  ASSERT_TRUE(messageFromJson(json::object(), &m, &error));
  auto out = messageToJson(m);
  EXPECT_EQ(out["from"], "");
  EXPECT_EQ(out["orig"], "0:0/0");
  EXPECT_TRUE(out["written"].is_null());
  EXPECT_EQ(out["text"], "");
  EXPECT_EQ(out["control"], "");
}

TEST(ToolMessageJson, ValuesTheHeaderCannotHoldAreRefused) {
  // Several cases lie just past a limit: 4294967296 is one more than 32 bits hold, DOS dates begin
  // in 1980, and month 16 does not fit their four bits.
  const char* bad[] = {
      R"([])",
      R"({"from": 5})",
      R"({"from": "123456789012345678901234567890123456"})",
      R"({"subject": "\u0100"})",
      R"({"to": "a\u0000b"})",
      R"({"attributes": -1})",
      R"({"attributes": 4294967296})",
      R"({"replyTo": 1.5})",
      R"({"written": [2026, 12, 19]})",
      R"({"written": [1979, 1, 1, 0, 0, 0]})",
      R"({"written": [2026, 16, 1, 0, 0, 0]})",
      R"({"arrived": "today"})",
      R"({"control": "\u0001a\u0000b"})",
      R"({"dateText": "12345678901234567890"})",
  };
  for (const char* text : bad) {
    ToolMessage m;
    std::string error;
    EXPECT_FALSE(messageFromJson(json::parse(text), &m, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(ToolMessageJson, ControlWithoutItsFirstSeparator) {
  ToolMessage m;
  std::string error;
  ASSERT_TRUE(messageFromJson(json::parse(R"({"control": "MSGID: 1"})"), &m, &error));
  // The leading 0x01 is supplied when the input lacks it.
  EXPECT_EQ(m.control, "\x01MSGID: 1");
}

}  // namespace
