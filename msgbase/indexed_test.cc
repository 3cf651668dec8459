#include "msgbase/indexed.h"

#include "msgbase/ahead_test_util.h"
#include "msgbase/indexed_check.h"
#include "msgbase/indexed_test_util.h"

namespace indexed_testing {
namespace {

TEST(IndexedNameHash, KnownValuesAndCaseFolding) {
  EXPECT_EQ(nameHash("abc"), 0x6783u);
  EXPECT_EQ(nameHash(""), 0u);
  EXPECT_EQ(nameHash("Sysop"), nameHash("SYSOP"));
  EXPECT_NE(nameHash("Sysop"), nameHash("Sysap"));
  // 0xFF counts as -1: "a" then 0xFF is (0x61 << 4) - 1.
  EXPECT_EQ(nameHash("a\xff"), 0x60Fu);
  // Once set, the top four bits stay set and fold into bits 4-7; bit 31 is
  // never part of the hash.
  uint32_t h = nameHash("abcdefghij");
  EXPECT_EQ(h & 0x80000000u, 0u);
  uint32_t expect = 0;
  for (const char* p = "abcdefghij"; *p; ++p) {
    expect = (expect << 4) + uint32_t(*p);
    if (expect & 0xF0000000u) expect |= (expect & 0xF0000000u) >> 24;
  }
  EXPECT_EQ(h, expect & 0x7FFFFFFFu);
}

TEST(IndexedLayout, EncodeDecodeRoundTripsAtTheNamedOffsets) {
  FrameHeader f;
  f.frameId = kFrameIdentity;
  f.nextFrame = 0x11223344;
  f.prevFrame = 7;
  f.frameLength = 338;
  f.messageLength = 300;
  f.controlLength = 12;
  f.frameType = FRAME_FREE;
  unsigned char bytes[kFrameHeaderSize];
  encodeFrameHeader(f, bytes);
  const unsigned char idBytes[] = {0x4B, 0x5A, 0xAE, 0xAF};
  EXPECT_EQ(memcmp(bytes, idBytes, 4), 0);
  EXPECT_EQ(decodeFixed32(bytes + 4), 0x11223344u);
  EXPECT_EQ(decodeFixed32(bytes + 12), 338u);
  EXPECT_EQ(decodeFixed16(bytes + 24), FRAME_FREE);
  FrameHeader back;
  decodeFrameHeader(bytes, &back);
  EXPECT_EQ(back.prevFrame, 7u);
  EXPECT_EQ(back.messageLength, 300u);
  EXPECT_EQ(back.controlLength, 12u);

  IndexRecord r{256, 9, 0x80000001u};
  unsigned char rb[kIndexRecordSize];
  encodeIndexRecord(r, rb);
  EXPECT_EQ(decodeFixed32(rb + 0), 256u);
  EXPECT_EQ(decodeFixed32(rb + 4), 9u);
  EXPECT_EQ(decodeFixed32(rb + 8), 0x80000001u);

  // A base name without its NUL is cut at 79 characters.
  unsigned char header[kBaseHeaderSize];
  memset(header, 'A', sizeof header);
  BaseHeaderFields h;
  decodeBaseHeader(header, &h);
  EXPECT_EQ(strlen(h.baseName), 79u);
}

using IndexedOpenTest = IndexedTest;

TEST_F(IndexedOpenTest, CreateWritesANewBaseHeaderAndAnEmptyIndex) {
  MsgArea* area = create();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->type, AREA_INDEXED);
  EXPECT_EQ(area->headerSize, 238);
  EXPECT_EQ(area->messageCount, 0u);
  EXPECT_EQ(area->echo, 0);
  std::string data = dataBytes();
  ASSERT_EQ(data.size(), 256u);
  EXPECT_EQ(indexBytes().size(), 0u);
  BaseHeaderFields h = baseHeader();
  EXPECT_EQ(h.headerLength, 256);
  EXPECT_EQ(h.nextId, 1u);
  EXPECT_EQ(h.endOffset, 256u);
  EXPECT_EQ(h.frameHeaderSize, 28);
  EXPECT_STREQ(h.baseName, kBase);
  EXPECT_EQ(h.messageCount, 0u);
  EXPECT_EQ(h.firstFrame, 0u);
  // Reserved bytes stay zero.
  EXPECT_EQ(data.substr(132), std::string(124, '\0'));
  EXPECT_EQ(area->ops.areaClose(area), 0);
  EXPECT_EQ(indexedExists(kBase), 1);
}

TEST_F(IndexedOpenTest, OpenFailures) {
  msgLibError = MLE_OK;
  EXPECT_EQ(open(), nullptr);
  EXPECT_EQ(msgLibError, MLE_NOT_FOUND);

  putData(std::string(100, '\0'));
  putIndex("");
  EXPECT_EQ(open(), nullptr);
  EXPECT_EQ(msgLibError, MLE_BAD_FILE);

  // Frames smaller than their header would overlap it.
  std::string data(256, '\0');
  put16(&data, kBhHeaderLength, 256);
  put16(&data, kBhFrameHeaderSize, 0);
  putData(data);
  EXPECT_EQ(open(), nullptr);
  EXPECT_EQ(msgLibError, MLE_BAD_FILE);

  std::string longPath = "X:\\" + std::string(77, 'A');  // 80 characters
  EXPECT_EQ(areaOpen(longPath.c_str(), AO_CREATE, AREA_INDEXED), nullptr);
  EXPECT_EQ(msgLibError, MLE_NOT_FOUND);
  EXPECT_EQ(indexedExists(longPath.c_str()), 0);
  EXPECT_FALSE(sandbox_->exists(std::string(77, 'A') + ".ibd"));
  std::string fits = "X:\\" + std::string(76, 'B');  // 79 characters
  MsgArea* area = areaOpen(fits.c_str(), AO_CREATE, AREA_INDEXED | AREA_ECHO);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->echo, 1);
  EXPECT_EQ(area->ops.areaClose(area), 0);
}

TEST_F(IndexedOpenTest, ExistsNeedsBothFiles) {
  EXPECT_EQ(indexedExists(kBase), 0);
  putData(std::string(256, '\0'));
  EXPECT_EQ(indexedExists(kBase), 0);
  EXPECT_EQ(areaExists(AREA_INDEXED, kBase), 0);
  putIndex("");
  EXPECT_EQ(indexedExists(kBase), 1);
  EXPECT_EQ(areaExists(3, kBase), 1);
}

TEST_F(IndexedOpenTest, OpenOrCreateNeverOverwritesALoneFile) {
  // A data file with messages but no index: refused, and left as it was.
  MsgArea* area = create();
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(write(area, "one", "text"), 0);
  ASSERT_EQ(area->ops.areaClose(area), 0);
  std::string data = dataBytes();
  sandbox_->remove("AREA.ibi");
  EXPECT_EQ(areaOpen(kBase, AO_OPEN_OR_CREATE, AREA_INDEXED), nullptr);
  EXPECT_EQ(msgLibError, MLE_BAD_FILE);
  EXPECT_EQ(dataBytes(), data);
  EXPECT_FALSE(sandbox_->exists("AREA.ibi"));

  // An index without its data file: refused, and left as it was.
  sandbox_->remove("AREA.ibd");
  putIndex("0123456789AB");
  EXPECT_EQ(areaOpen(kBase, AO_OPEN_OR_CREATE, AREA_INDEXED), nullptr);
  EXPECT_EQ(msgLibError, MLE_BAD_FILE);
  EXPECT_EQ(indexBytes(), "0123456789AB");
  EXPECT_FALSE(sandbox_->exists("AREA.ibd"));

  // Neither file: a new area.
  sandbox_->remove("AREA.ibi");
  area = areaOpen(kBase, AO_OPEN_OR_CREATE, AREA_INDEXED);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(dataBytes().size(), 256u);
  ASSERT_EQ(write(area, "kept", "text"), 0);
  ASSERT_EQ(area->ops.areaClose(area), 0);
  // Both files: opened, not rebuilt.
  area = areaOpen(kBase, AO_OPEN_OR_CREATE, AREA_INDEXED);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(subjects(area), std::vector<std::string>{"kept"});
  EXPECT_EQ(area->ops.areaClose(area), 0);
}

TEST_F(IndexedOpenTest, UnusableLimitIsLoadedAsNone) {
  MsgArea* area = create();
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->ops.areaClose(area), 0);
  struct Case {
    uint32_t max, keep, wantMax, wantKeep;
  } cases[] = {{10, 9, 0, 0}, {10, 8, 10, 8}, {1, 0, 0, 0}, {0, 5, 0, 5}};
  for (const Case& c : cases) {
    std::string data = dataBytes();
    put32(&data, kBhMaxMessages, c.max);
    put32(&data, kBhKeepFirst, c.keep);
    putData(data);
    area = open();
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(indexedData(area)->maxMessages, c.wantMax) << c.max << "/" << c.keep;
    EXPECT_EQ(indexedData(area)->keepFirst, c.wantKeep) << c.max << "/" << c.keep;
    EXPECT_EQ(area->ops.areaClose(area), 0);
  }
}

TEST_F(IndexedOpenTest, CountsBeyondTheIndexAreHeldToIt) {
  MsgArea* area = create();
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(write(area, "one", "1"), 0);
  ASSERT_EQ(write(area, "two", "2"), 0);
  ASSERT_EQ(area->ops.areaClose(area), 0);
  std::string data = dataBytes();
  put32(&data, kBhMessageCount, 0xFFFFFFF0u);
  put32(&data, kBhHighestNumber, 0xFFFFFFF0u);
  putData(data);

  area = open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->messageCount, 2u);
  EXPECT_EQ(area->highestNumber, 2u);
  EXPECT_EQ(subjects(area), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(area->ops.areaClose(area), 0);
}

TEST_F(IndexedOpenTest, CloseRefusesWhileMessagesAreOpen) {
  MsgArea* area = create();
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(write(area, "one", "text"), 0);
  MsgHandle* msg = area->ops.msgOpen(area, MO_READ, 1);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(area->ops.areaClose(area), -1);
  EXPECT_EQ(msgLibError, MLE_MSGS_OPEN);
  EXPECT_EQ(area->areaId, kAreaIdentity);
  EXPECT_EQ(area->ops.msgClose(msg), 0);
  EXPECT_EQ(area->ops.areaClose(area), 0);
}

// An area of five messages "m1" ... "m5" with texts "text of m<n>".
class IndexedReadTest : public IndexedTest {
 protected:
  void SetUp() override {
    IndexedTest::SetUp();
    area_ = create();
    ASSERT_NE(area_, nullptr);
    for (int i = 1; i <= 5; ++i) {
      std::string n = std::to_string(i);
      ASSERT_EQ(write(area_, "m" + n, "text of m" + n, "\x01MSGID: " + n), 0);
    }
  }
  void TearDown() override {
    if (area_ != nullptr) {
      EXPECT_EQ(area_->ops.areaClose(area_), 0);
    }
    IndexedTest::TearDown();
  }
  void reopen() { patchAndReopen([](std::string*) {}); }
  // The files are changed while the area is closed, as another program
  // would; an open handle may hold what it read before.
  template <typename Patch>
  void patchAndReopen(Patch patch) {
    ASSERT_EQ(area_->ops.areaClose(area_), 0);
    std::string data = dataBytes();
    patch(&data);
    putData(data);
    area_ = open();
    ASSERT_NE(area_, nullptr);
  }
  MsgArea* area_ = nullptr;
};

TEST_F(IndexedReadTest, TheIndexDecidesWhichFrameANumberReads) {
  // Message 1's chain link skips message 2; the index still names it.
  uint32_t first = baseHeader().firstFrame;
  uint32_t third = recordAt(2).frameOffset;
  patchAndReopen([&](std::string* data) { put32(data, first + kFhNextFrame, third); });
  for (uint32_t n = 1; n <= 5; ++n) {
    EXPECT_EQ(subjectOf(area_, n), "m" + std::to_string(n));
    EXPECT_EQ(area_->currentNumber, n);
  }
  EXPECT_EQ(subjectOf(area_, 6), "?" + std::to_string(MLE_NOT_FOUND));
  EXPECT_EQ(subjectOf(area_, 1), "m1");
  EXPECT_EQ(subjectOf(area_, MN_NEXT), "m2");
  EXPECT_EQ(subjectOf(area_, MN_NEXT), "m3");
  EXPECT_EQ(subjectOf(area_, MN_PREVIOUS), "m2");
  EXPECT_EQ(subjectOf(area_, MN_CURRENT), "m2");
  // Without a readable index no number names a message, whatever the chain.
  putIndex(std::string(indexBytes().size(), '\xEE'));
  reopen();
  EXPECT_EQ(subjectOf(area_, 1), "?" + std::to_string(MLE_BAD_FILE));
}

TEST_F(IndexedReadTest, RandomOpensUseTheIndex) {
  EXPECT_EQ(subjectOf(area_, 4), "m4");
  EXPECT_EQ(subjectOf(area_, 2), "m2");
  EXPECT_EQ(area_->currentNumber, 2u);
  EXPECT_EQ(subjectOf(area_, 5), "m5");
  msgLibError = MLE_OK;
  EXPECT_EQ(area_->ops.msgOpen(area_, MO_READ, 0), nullptr);
  EXPECT_EQ(msgLibError, MLE_NOT_FOUND);
}

TEST_F(IndexedReadTest, PreviousFromTheFirstReturnsToBeforeTheFirst) {
  EXPECT_EQ(subjectOf(area_, 1), "m1");
  msgLibError = MLE_OK;
  EXPECT_EQ(area_->ops.msgOpen(area_, MO_READ, MN_PREVIOUS), nullptr);
  EXPECT_EQ(msgLibError, MLE_NOT_FOUND);
  EXPECT_EQ(area_->currentNumber, 0u);
  EXPECT_EQ(area_->ops.msgOpen(area_, MO_READ, MN_CURRENT), nullptr);
  EXPECT_EQ(subjectOf(area_, MN_NEXT), "m1");
  EXPECT_EQ(area_->currentNumber, 1u);
}

TEST_F(IndexedReadTest, HandleFieldsAndRelativeNumbers) {
  MsgHandle* msg = area_->ops.msgOpen(area_, MO_READ, 3);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(area_->ops.textLength(msg), strlen("text of m3"));
  EXPECT_EQ(area_->ops.controlLength(msg), strlen("\x01MSGID: 3") + 1);
  EXPECT_EQ(static_cast<IndexedMsg*>(msg)->number, 3u);
  EXPECT_EQ(area_->ops.msgClose(msg), 0);
  msg = area_->ops.msgOpen(area_, MO_READ, 4);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(static_cast<IndexedMsg*>(msg)->number, MN_NEXT);
  EXPECT_EQ(area_->ops.msgClose(msg), 0);
}

TEST_F(IndexedReadTest, ReadingHeaderTextAndControl) {
  MsgHandle* msg = area_->ops.msgOpen(area_, MO_READ, 3);
  ASSERT_NE(msg, nullptr);
  MsgHeader header;
  EXPECT_EQ(area_->ops.msgRead(msg, &header, 0, 0, nullptr, 0, nullptr), 0);
  EXPECT_STREQ(header.subject, "m3");
  EXPECT_STREQ(header.fromName, "Tester");

  char text[64] = {};
  EXPECT_EQ(area_->ops.msgRead(msg, nullptr, 5, 100, text, 0, nullptr), 5);
  EXPECT_EQ(std::string(text, 5), "of m3");
  EXPECT_EQ(area_->ops.msgTell(msg), 10);
  EXPECT_EQ(area_->ops.msgRead(msg, nullptr, 10, 100, text, 0, nullptr), 0);
  EXPECT_EQ(area_->ops.msgRead(msg, nullptr, 99, 100, text, 0, nullptr), 0);

  // Control and text together: the text starts at the start of the text,
  // the position counts from the offset given.
  char control[32] = {};
  memset(text, 0, sizeof text);
  EXPECT_EQ(area_->ops.msgRead(msg, nullptr, 10, 0, text, sizeof control, control), 0);
  EXPECT_EQ(area_->ops.msgRead(msg, nullptr, 2, 0, text, sizeof control, control), 8);
  EXPECT_STREQ(control, "\x01MSGID: 3");
  EXPECT_EQ(std::string(text, 8), "text of ");
  EXPECT_EQ(area_->ops.msgTell(msg), 10);

  // A control buffer shorter than the control information: the rest is
  // skipped before the text.
  char shortControl[4] = {};
  memset(text, 0, sizeof text);
  EXPECT_EQ(area_->ops.msgRead(msg, nullptr, 0, 4, text, sizeof shortControl, shortControl), 4);
  EXPECT_EQ(std::string(shortControl, 4), "\x01MSG");
  EXPECT_EQ(std::string(text, 4), "text");

  EXPECT_EQ(area_->ops.msgSeek(msg, 3), 0);
  EXPECT_EQ(area_->ops.msgTell(msg), 3);
  EXPECT_EQ(area_->ops.msgClose(msg), 0);
}

TEST_F(IndexedReadTest, HeaderTextsAreEndedAndBlanked) {
  size_t body = baseHeader().firstFrame + kFrameHeaderSize;
  patchAndReopen([body](std::string* data) {
    memset(&(*data)[body + 4], 'F', 36);             // fromName without its NUL
    memcpy(&(*data)[body + 40], "To\x01\x1fX", 6);  // toName with control bytes
    memset(&(*data)[body + 218], '9', 20);           // dateText without its NUL
  });
  MsgHandle* msg = area_->ops.msgOpen(area_, MO_READ, 1);
  ASSERT_NE(msg, nullptr);
  MsgHeader header;
  ASSERT_EQ(area_->ops.msgRead(msg, &header, 0, 0, nullptr, 0, nullptr), 0);
  EXPECT_EQ(std::string(header.fromName), std::string(35, 'F'));
  EXPECT_STREQ(header.toName, "To  X");
  EXPECT_EQ(std::string(header.dateText), std::string(19, '9'));
  EXPECT_EQ(area_->ops.msgClose(msg), 0);
}

TEST_F(IndexedReadTest, AFreeFrameIsNeverOpenedAsAMessage) {
  uint32_t first = baseHeader().firstFrame;
  patchAndReopen([first](std::string* data) { put16(data, first + kFhFrameType, FRAME_FREE); });
  msgLibError = MLE_OK;
  EXPECT_EQ(area_->ops.msgOpen(area_, MO_READ, 1), nullptr);
  EXPECT_EQ(msgLibError, MLE_BAD_FILE);
  EXPECT_EQ(subjectOf(area_, 2), "m2");
}

TEST_F(IndexedReadTest, NumbersIdsAndTheHighWaterMark) {
  // Deleting message 4 leaves ids 1, 2, 3, 5.
  ASSERT_EQ(area_->ops.msgDelete(area_, 4), 0);
  EXPECT_EQ(area_->ops.numberToId(area_, 0), 0);
  EXPECT_EQ(area_->ops.numberToId(area_, 4), 5);
  EXPECT_EQ(area_->ops.numberToId(area_, 9), 0);
  struct Case {
    uint32_t id;
    uint16_t kind;
    int32_t number;
  } cases[] = {
      {3, ID_EXACT, 3},    {4, ID_EXACT, 0},    {4, ID_NEXT, 4},     {4, ID_PREVIOUS, 3},
      {9, ID_PREVIOUS, 4}, {9, ID_NEXT, 0},     {1, ID_PREVIOUS, 1}, {0, ID_EXACT, 0},
      {5, ID_PREVIOUS, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(area_->ops.idToNumber(area_, c.id, c.kind), c.number) << c.id << "/" << c.kind;
  }
  EXPECT_EQ(area_->ops.highWaterGet(area_), 0);
  ASSERT_EQ(area_->ops.highWaterSet(area_, 4), 0);
  EXPECT_EQ(area_->highWater, 5u);
  // A stored id between the ids of messages 3 and 4.
  area_->highWater = 4;
  EXPECT_EQ(area_->ops.highWaterGet(area_), 3);
  ASSERT_EQ(area_->ops.highWaterSet(area_, 2), 0);
  reopen();
  EXPECT_EQ(area_->highWater, 2u);
  EXPECT_EQ(area_->ops.highWaterGet(area_), 2);
  ASSERT_EQ(area_->ops.highWaterSet(area_, 0), 0);
  EXPECT_EQ(area_->highWater, 0u);
}

TEST_F(IndexedReadTest, BadHandlesAreRefused) {
  EXPECT_EQ(area_->ops.msgClose(nullptr), -1);
  EXPECT_EQ(msgLibError, MLE_BAD_HANDLE);
  EXPECT_EQ(area_->ops.msgOpen(nullptr, MO_READ, 1), nullptr);
  EXPECT_EQ(area_->ops.highWaterSet(nullptr, 1), -1);
  MsgHandle* msg = area_->ops.msgOpen(area_, MO_READ, 1);
  ASSERT_NE(msg, nullptr);
  uint32_t saved = area_->areaId;
  area_->areaId = 0;
  EXPECT_EQ(area_->ops.msgRead(msg, nullptr, 0, 0, nullptr, 0, nullptr), -1);
  EXPECT_EQ(msgLibError, MLE_BAD_HANDLE);
  area_->areaId = saved;
  EXPECT_EQ(area_->ops.msgClose(msg), 0);
}

// Damaged files: each damage gives its failure code, never a crash, and the
// area can still be closed.
struct Damage {
  const char* name;
  // Applies the damage to the data file (first frame at `first`, second at
  // `second`) and the index.
  void (*apply)(std::string* data, std::string* index, uint32_t first, uint32_t second);
  uint32_t open;      // the message number opened after opening 1
  uint16_t code;      // msgLibError when that fails, MLE_OK when it works
  bool openFirst;     // message 1 is opened first (sequential reading)
};

void put32At(std::string* s, size_t at, uint32_t v) {
  encodeFixed32(reinterpret_cast<unsigned char*>(&(*s)[at]), v);
}

const Damage kDamages[] = {
    {"truncated inside frame 2",
     [](std::string* d, std::string*, uint32_t, uint32_t second) { d->resize(second + 100); },
     2, MLE_BAD_FILE, true},
    {"truncated inside the header of frame 2",
     [](std::string* d, std::string*, uint32_t, uint32_t second) { d->resize(second + 10); }, 2,
     MLE_BAD_FILE, true},
    {"wrong frame id",
     [](std::string* d, std::string*, uint32_t, uint32_t second) { put32At(d, second, 0x12345678); },
     2, MLE_BAD_FILE, true},
    {"message length past the end of the file",
     [](std::string* d, std::string*, uint32_t, uint32_t second) {
       put32At(d, second + kFhMessageLength, 5000);
       put32At(d, second + kFhFrameLength, 5000);
     },
     2, MLE_BAD_FILE, true},
    {"huge message length",
     [](std::string* d, std::string*, uint32_t, uint32_t second) {
       put32At(d, second + kFhMessageLength, 0xFFFFFFF0u);
       put32At(d, second + kFhFrameLength, 0xFFFFFFF0u);
     },
     2, MLE_BAD_FILE, true},
    {"message length below header and control",
     [](std::string* d, std::string*, uint32_t, uint32_t second) {
       put32At(d, second + kFhMessageLength, 200);
     },
     2, MLE_BAD_FILE, true},
    {"huge control length",
     [](std::string* d, std::string*, uint32_t, uint32_t second) {
       put32At(d, second + kFhControlLength, 0xFFFFFF00u);
     },
     2, MLE_BAD_FILE, true},
    {"message longer than its frame",
     [](std::string* d, std::string*, uint32_t, uint32_t second) {
       put32At(d, second + kFhFrameLength, 239);
     },
     2, MLE_BAD_FILE, true},
    {"index points outside the file",
     [](std::string*, std::string* i, uint32_t, uint32_t) { put32At(i, 12, 0x00FFFFFFu); }, 2,
     MLE_BAD_FILE, false},
    {"index points into the base header",
     [](std::string*, std::string* i, uint32_t, uint32_t) { put32At(i, 12, 8); }, 2,
     MLE_BAD_FILE, false},
    {"index truncated",
     [](std::string*, std::string* i, uint32_t, uint32_t) { i->resize(13); }, 2, MLE_BAD_FILE,
     false},
    {"index record empty",
     [](std::string*, std::string* i, uint32_t, uint32_t) { put32At(i, 12, 0); }, 2, MLE_OK + 100,
     false},
};

using IndexedDamageTest = IndexedTest;

// Also with read-ahead, which must refuse what a read at the turn refuses.
TEST_F(IndexedDamageTest, EachDamageGivesItsFailureCode) {
  for (uint16_t sequential : {uint16_t(0), uint16_t(AREA_SEQUENTIAL)})
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.name + std::string(sequential != 0 ? ", read ahead" : ""));
    MsgArea* area = create();
    ASSERT_NE(area, nullptr);
    for (const char* s : {"one", "two", "three"}) ASSERT_EQ(write(area, s, "some text"), 0);
    ASSERT_EQ(area->ops.areaClose(area), 0);
    std::string data = dataBytes();
    std::string index = indexBytes();
    uint32_t first = recordAt(0).frameOffset;
    uint32_t second = recordAt(1).frameOffset;
    damage.apply(&data, &index, first, second);
    putData(data);
    putIndex(index);

    area = areaOpen(kBase, AO_EXISTING, AREA_INDEXED | sequential);
    ASSERT_NE(area, nullptr);
    if (damage.openFirst) {
      ASSERT_EQ(subjectOf(area, 1), "one");
    }
    msgLibError = MLE_OK + 100;  // a value no failure stores
    MsgHandle* msg = area->ops.msgOpen(area, MO_READ, damage.open);
    EXPECT_EQ(msg, nullptr);
    EXPECT_EQ(msgLibError, damage.code);
    EXPECT_EQ(indexedData(area)->openMessages, 0);
    // Every message is tried, as the area scan does; none may crash.
    for (uint32_t n = 1; n <= area->highestNumber + 1; ++n) {
      MsgHandle* m = area->ops.msgOpen(area, MO_READ, n);
      if (m == nullptr) continue;
      MsgHeader header;
      std::vector<char> text(area->ops.textLength(m) < 65536 ? area->ops.textLength(m) : 65536);
      area->ops.msgRead(m, &header, 0, 0, nullptr, 0, nullptr);
      area->ops.msgRead(m, nullptr, 0, uint32_t(text.size()), text.data(), 0, nullptr);
      area->ops.msgClose(m);
    }
    EXPECT_EQ(area->ops.areaClose(area), 0);
    sandbox_->remove("AREA.ibd");
    sandbox_->remove("AREA.ibi");
  }
}

TEST_F(IndexedDamageTest, ADamagedFrameLeavesThePositionSoLaterMessagesAreFound) {
  MsgArea* area = create();
  ASSERT_NE(area, nullptr);
  for (const char* s : {"one", "two", "three"}) ASSERT_EQ(write(area, s, "some text"), 0);
  ASSERT_EQ(area->ops.areaClose(area), 0);
  std::string data = dataBytes();
  put32(&data, recordAt(1).frameOffset, 0);
  putData(data);
  area = open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(subjectOf(area, 1), "one");
  EXPECT_EQ(subjectOf(area, 2), "?" + std::to_string(MLE_BAD_FILE));
  EXPECT_EQ(area->currentNumber, 1u);
  EXPECT_EQ(subjectOf(area, 3), "three");
  EXPECT_EQ(area->ops.areaClose(area), 0);
}

TEST_F(IndexedDamageTest, AChainThatLoopsEndsWithTheMessageCount) {
  MsgArea* area = create();
  ASSERT_NE(area, nullptr);
  for (const char* s : {"one", "two", "three"}) ASSERT_EQ(write(area, s, "some text"), 0);
  ASSERT_EQ(area->ops.areaClose(area), 0);
  std::string data = dataBytes();
  put32(&data, recordAt(2).frameOffset + kFhNextFrame, recordAt(0).frameOffset);
  putData(data);
  area = open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(subjects(area), (std::vector<std::string>{"one", "two", "three"}));
  // One step further has no index record: the loop is never followed.
  EXPECT_EQ(subjectOf(area, 4), "?" + std::to_string(MLE_NOT_FOUND));
  EXPECT_EQ(area->ops.areaClose(area), 0);
}

TEST_F(IndexedDamageTest, ADamagedChainIsReadThroughTheIndex) {
  struct ChainDamage {
    const char* name;
    uint32_t next;  // message 1's next link; 0 stands for "its own frame"
  };
  for (const ChainDamage& damage : {ChainDamage{"outside the file", 0x7FFFFFF0u},
                                    ChainDamage{"into the base header", 100},
                                    ChainDamage{"at the frame itself", 0}}) {
    SCOPED_TRACE(damage.name);
    MsgArea* area = create();
    ASSERT_NE(area, nullptr);
    for (const char* s : {"one", "two", "three"}) ASSERT_EQ(write(area, s, "some text"), 0);
    ASSERT_EQ(area->ops.areaClose(area), 0);
    std::string data = dataBytes();
    uint32_t first = recordAt(0).frameOffset;
    put32(&data, first + kFhNextFrame, damage.next != 0 ? damage.next : first);
    putData(data);
    area = open();
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(subjects(area), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(subjectOf(area, 1), "one");
    EXPECT_EQ(subjectOf(area, MN_NEXT), "two");
    EXPECT_EQ(area->ops.areaClose(area), 0);
    sandbox_->remove("AREA.ibd");
    sandbox_->remove("AREA.ibi");
  }
}

// --- Read-ahead --------------------------------------------------------------

class IndexedAheadTest : public IndexedTest {
 protected:
  MsgArea* openAhead(const MessageDigest* digest = &ahead_testing::kChecksum) {
    MsgArea* area = areaOpen(kBase, AO_EXISTING, AREA_INDEXED | AREA_SEQUENTIAL);
    if (area != nullptr) areaSetDigest(area, digest);
    return area;
  }
  // Message n's text: lengths from a few bytes to past a block, some with
  // control information, one the digest has no answer for.
  static std::string textFor(uint32_t n) {
    std::string text = "text " + std::to_string(n) + "\r";
    if (n == 40) return text + std::string(70000, 'x');  // past one read's limit
    if (n == 90) return text + std::string(MessageAhead::kRunBytes + 1000, 'y');  // past a block
    if (n == 130) return text + "no digest";
    text.append((n * 37) % 3000, char('a' + n % 26));
    if (n % 11 == 0) text.push_back('\0');
    return text;
  }
  void writeBase(uint32_t count) {
    MsgArea* area = create();
    ASSERT_NE(area, nullptr);
    for (uint32_t n = 1; n <= count; ++n) {
      std::string control = n % 3 == 0 ? "\x01MSGID: " + std::to_string(n) : "";
      ASSERT_EQ(write(area, "m" + std::to_string(n), textFor(n), control), 0);
    }
    // A replacement moves message 10 to the end of the file, and the frame a
    // deletion frees is taken by the next new message: the index no longer
    // follows the file.
    ASSERT_EQ(write(area, "m10 again", "replaced", "", 10), 0);
    ASSERT_EQ(area->ops.msgDelete(area, 30), 0);
    ASSERT_EQ(write(area, "late", "in a frame of the free chain"), 0);
    ASSERT_EQ(area->ops.areaClose(area), 0);
  }
};

TEST_F(IndexedAheadTest, AWalkReadsWhatItReadsWithoutReadAhead) {
  writeBase(300);
  MsgArea* plain = open();
  ASSERT_NE(plain, nullptr);
  ahead_testing::Walk expected = ahead_testing::walkAll(plain);
  ASSERT_EQ(plain->ops.areaClose(plain), 0);

  EXPECT_EQ(expected.digests, 0u);
  for (const MessageDigest* digest : ahead_testing::kTextDigests) {
    SCOPED_TRACE(ahead_testing::textDigestName(digest));
    MsgArea* area = openAhead(digest);
    ASSERT_NE(area, nullptr);
    ahead_testing::Walk got = ahead_testing::walkAll(area);
    ASSERT_EQ(area->ops.areaClose(area), 0);
    ahead_testing::expectSameWalks(got, expected);
    // Every message but the one past a block and the one without an answer.
    if (aheadThreads() > 0) {
      EXPECT_EQ(got.digests, 300u - 2);
    }
  }
}

// Another program deletes, replaces and adds messages that were read ahead,
// while the walk is part-way: the walk reads what a walk without read-ahead
// reads at the same moments.
TEST_F(IndexedAheadTest, ChangesByAnotherProgramAheadOfTheWalkAreSeen) {
  // The walker reads the index through a buffer that holds the records from
  // 1024 to 2389 when the changes are made at message 1300: both walks read
  // the changed records from the file, and the read-ahead has read them
  // before.
  constexpr uint32_t kCount = 2600;
  constexpr uint32_t kChangeAt = 1300;
  for (const MessageDigest* digest : ahead_testing::kTextDigests) {
    SCOPED_TRACE(ahead_testing::textDigestName(digest));
    putBase(kCount);
    MsgArea* plain = open();
    MsgArea* area = openAhead(digest);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(area, nullptr);
    ahead_testing::Walk expected;
    ahead_testing::Walk got;
    for (uint32_t n = 1; n <= kCount + 1; ++n) {
      if (n == kChangeAt) {
        if (indexedData(area)->ahead) indexedData(area)->ahead->waitForReaders();
        MsgArea* other = open();
        ASSERT_NE(other, nullptr);
        ASSERT_EQ(write(other, "m2450 replaced", "new text", "", 2450), 0);
        ASSERT_EQ(other->ops.msgDelete(other, 2400), 0);
        ASSERT_EQ(other->ops.msgDelete(other, 2500), 0);
        ASSERT_EQ(write(other, "added", "at the end"), 0);
        ASSERT_EQ(other->ops.areaClose(other), 0);
      }
      expected.seen.push_back(ahead_testing::readAsTheScan(plain, n, &expected));
      got.seen.push_back(ahead_testing::readAsTheScan(area, n, &got));
    }
    ASSERT_EQ(plain->ops.areaClose(plain), 0);
    ASSERT_EQ(area->ops.areaClose(area), 0);
    ahead_testing::expectSameWalks(got, expected);
    EXPECT_NE(got.seen[2448].find("m2450 replaced"), std::string::npos);
    EXPECT_NE(got.seen[2400].find("m2402"), std::string::npos);
  }
}

// A walk that deletes what it examined in periods, as the area scan does,
// on a base where another program changes messages ahead of the walk or
// behind it before a period: the walk with read-ahead, which keeps what it
// read across its own periods, reads what a walk without it reads.
TEST_F(IndexedAheadTest, AWalkThatDeletesBehindItselfReadsWhatItReadsWithoutReadAhead) {
  constexpr uint32_t kCount = 700;
  constexpr size_t kPerApply = 60;
  struct Case {
    const char* name;
    std::function<void(MsgArea* other)> meanwhile;
  };
  const std::vector<Case> cases = {
      {"nothing", [](MsgArea*) {}},
      {"a message ahead deleted",
       [](MsgArea* other) { ASSERT_EQ(other->ops.msgDelete(other, 500), 0); }},
      {"a message behind deleted: every number moved once more",
       [](MsgArea* other) { ASSERT_EQ(other->ops.msgDelete(other, 2), 0); }},
      {"a message ahead replaced",
       [](MsgArea* other) { ASSERT_EQ(write(other, "m450 again", "new", "", 450), 0); }},
      {"a message added",
       [](MsgArea* other) { ASSERT_EQ(write(other, "added", "at the end"), 0); }},
  };
  std::vector<BaseMessage> messages;
  for (uint32_t n = 1; n <= kCount; ++n) {
    messages.push_back({"m" + std::to_string(n), std::string((n * 37) % 2000, 'a')});
  }
  // Locks are taken, as where programs share the base; without them every
  // period opens the files again and the read-ahead starts anew.
  libSettings.sharingLoaded = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same base twice: one walked with read-ahead, one without.
    for (const char* name : {"AREA", "PLAIN"}) {
      std::string data;
      std::string index;
      buildBase(messages, (std::string("X:\\") + name).c_str(), &data, &index);
      sandbox_->write(std::string(name) + ".ibd", data);
      sandbox_->write(std::string(name) + ".ibi", index);
    }
    auto walk = [&](const char* base, uint16_t flags, int* periodsKept) {
      ahead_testing::Walk out;
      MsgArea* area = areaOpen(base, AO_EXISTING, uint16_t(AREA_INDEXED | flags));
      EXPECT_NE(area, nullptr);
      if (area == nullptr) return out;
      areaSetDigest(area, &ahead_testing::kChecksum);
      std::vector<IndexedDeletion> pending;
      uint32_t lastId = 0;
      bool changed = false;
      for (uint32_t n = 1; n <= area->highestNumber;) {
        out.seen.push_back(std::to_string(n) + ": " + ahead_testing::readAsTheScan(area, n, &out));
        IndexRecord r;
        EXPECT_TRUE(indexRecordAt(area, n - 1, &r));
        lastId = r.messageId;
        if (r.messageId % 3 == 0) {
          IndexedDeletion item;
          item.number = n;
          item.messageId = r.messageId;
          item.frameOffset = r.frameOffset;
          pending.push_back(item);
        }
        ++n;
        if (pending.size() < kPerApply) continue;
        if (!changed) {
          if (indexedData(area)->ahead) indexedData(area)->ahead->waitForReaders();
          MsgArea* other = areaOpen(base, AO_EXISTING, AREA_INDEXED);
          EXPECT_NE(other, nullptr);
          if (other == nullptr) break;
          c.meanwhile(other);
          EXPECT_EQ(other->ops.areaClose(other), 0);
          changed = true;
        }
        uint32_t resume = 0;
        indexedDeleteExamined(area, pending.data(), pending.size(), lastId, &resume);
        for (const IndexedDeletion& item : pending) EXPECT_EQ(item.result, MLE_OK);
        pending.clear();
        n = resume + 1;
        IndexedArea* ia = indexedData(area);
        if (ia->ahead && ia->aheadGeneration == ia->viewGeneration) ++*periodsKept;
      }
      EXPECT_EQ(area->ops.areaClose(area), 0);
      return out;
    };
    int unused = 0;
    ahead_testing::Walk expected = walk("X:\\PLAIN", 0, &unused);
    int kept = 0;
    ahead_testing::Walk got = walk(kBase, AREA_SEQUENTIAL, &kept);
    ahead_testing::expectSameWalks(got, expected);
    // The read-ahead went on after its own periods (of 233 deletions in 60s).
    if (aheadThreads() > 0) {
      EXPECT_GE(kept, 3);
    }
    std::string report;
    EXPECT_EQ(checkIndexedArea(kBase, &report), 0) << report;
    for (const char* file : {"AREA.ibd", "AREA.ibi", "PLAIN.ibd", "PLAIN.ibi"}) {
      sandbox_->remove(file);
    }
  }
}

// A text longer than one read, read ahead with its digest, reads whole in
// steps as from the file: the bytes the digest was given, and those past
// them, are the stored ones.
TEST_F(IndexedAheadTest, ATextPastOneReadReadsWholeInSteps) {
  std::vector<BaseMessage> messages;
  for (uint32_t n = 1; n <= 6; ++n) {
    std::string text = "text " + std::to_string(n);
    if (n % 2 == 1) text += std::string(kMaxReadCount + 500 * n, char('a' + n)) + " end";
    messages.push_back({"m" + std::to_string(n), text});
  }
  std::string data;
  std::string index;
  buildBase(messages, kBase, &data, &index);
  putData(data);
  putIndex(index);
  MsgArea* area = openAhead();
  ASSERT_NE(area, nullptr);
  size_t digests = 0;
  for (uint32_t n = 1; n <= 6; ++n) {
    MsgHandle* msg = area->ops.msgOpen(area, MO_READ, n);
    ASSERT_NE(msg, nullptr);
    if (msgDigest(msg) != nullptr) ++digests;
    std::string text;
    char chunk[kMaxReadCount];
    for (int32_t got; (got = area->ops.msgRead(msg, nullptr, uint32_t(text.size()),
                                               kMaxReadCount, chunk, 0, nullptr)) > 0;) {
      text.append(chunk, size_t(got));
    }
    EXPECT_EQ(area->ops.msgClose(msg), 0);
    EXPECT_EQ(text, messages[n - 1].text + std::string(1, '\0')) << "message " << n;
  }
  ASSERT_EQ(area->ops.areaClose(area), 0);
  if (aheadThreads() > 0) {
    EXPECT_EQ(digests, 6u);
  }
}

// Handles open at once each read their own message, while the storage of
// closed ones is taken again by the next opens: by reads served from the
// read-ahead or from the file, and by a new message.
TEST_F(IndexedAheadTest, HandlesOpenAtOnceReadTheirOwnMessages) {
  writeBase(300);
  MsgArea* plain = open();
  MsgArea* area = openAhead();
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(area, nullptr);
  auto expected = [&](uint32_t n) { return subjectOf(plain, n) + "|" + textOf(plain, n); };
  size_t digests = 0;
  auto read = [&](MsgHandle* msg) -> std::string {
    if (msg == nullptr) return "?open " + std::to_string(msgLibError);
    MsgHeader header;
    if (area->ops.msgRead(msg, &header, 0, 0, nullptr, 0, nullptr) != 0) return "?header";
    std::string text(area->ops.textLength(msg), '\0');
    int32_t got =
        area->ops.msgRead(msg, nullptr, 0, uint32_t(text.size()), text.data(), 0, nullptr);
    if (got < 0) return "?text";
    text.resize(size_t(got));
    if (const void* digest = msgDigest(msg)) {
      uint64_t value;
      memcpy(&value, digest, sizeof value);
      if (value != ahead_testing::checksum(header, text.data(), uint32_t(text.size()))) {
        return "?digest";
      }
      ++digests;
    }
    return std::string(header.subject) + "|" + text;
  };
  auto close = [&](MsgHandle* msg) { EXPECT_EQ(area->ops.msgClose(msg), 0); };

  MsgHandle* a = area->ops.msgOpen(area, MO_READ, 1);
  MsgHandle* b = area->ops.msgOpen(area, MO_READ, 2);
  close(a);
  MsgHandle* c = area->ops.msgOpen(area, MO_READ, 3);
  EXPECT_EQ(read(b), expected(2));
  EXPECT_EQ(read(c), expected(3));
  MsgHandle* current = area->ops.msgOpen(area, MO_READ, MN_CURRENT);
  EXPECT_EQ(read(current), expected(3));
  close(c);
  MsgHandle* far = area->ops.msgOpen(area, MO_READ, 200);
  close(b);
  MsgHandle* next = area->ops.msgOpen(area, MO_READ, MN_NEXT);
  EXPECT_EQ(read(current), expected(3));
  EXPECT_EQ(read(far), expected(200));
  EXPECT_EQ(read(next), expected(201));
  close(current);
  close(far);

  // A new message has nothing to read and no digest before its write.
  MsgHandle* fresh = area->ops.msgOpen(area, MO_CREATE, 0);
  ASSERT_NE(fresh, nullptr);
  MsgHeader header;
  EXPECT_EQ(area->ops.msgRead(fresh, &header, 0, 0, nullptr, 0, nullptr), -1);
  EXPECT_EQ(msgLibError, MLE_NOT_FOUND);
  EXPECT_EQ(msgDigest(fresh), nullptr);
  snprintf(header.subject, sizeof header.subject, "added");
  const std::string text = "while another is open";
  EXPECT_EQ(area->ops.msgWrite(fresh, 0, &header, text.data(), uint32_t(text.size()),
                               uint32_t(text.size()), 0, nullptr),
            0);
  close(fresh);
  EXPECT_EQ(read(next), expected(201));
  close(next);
  const uint32_t last = area->messageCount;
  MsgHandle* added = area->ops.msgOpen(area, MO_READ, last);
  EXPECT_EQ(read(added), "added|" + text);
  close(added);

  EXPECT_EQ(indexedData(area)->openMessages, 0);
  ASSERT_EQ(area->ops.areaClose(area), 0);
  ASSERT_EQ(plain->ops.areaClose(plain), 0);
  if (aheadThreads() > 0) {
    EXPECT_GT(digests, 0u);
  }
}

}  // namespace
}  // namespace indexed_testing
