#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "msgbase/indexed_check.h"
#include "msgbase/indexed_test_util.h"
#include "platform/file.h"

namespace indexed_testing {
namespace {

using IndexedWriteTest = IndexedTest;

// The area must pass the checker after every change a test makes.
void expectSound(const char* base = kBase) {
  std::string report;
  EXPECT_EQ(checkIndexedArea(base, &report), 0) << report;
}

TEST_F(IndexedWriteTest, FirstMessageOfAnEmptyArea) {
  MsgArea* area = create();
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(write(area, "hello", std::string(100, 'x'), "", 0, "Sysop", AttrReceived), 0);
  EXPECT_EQ(area->messageCount, 1u);
  EXPECT_EQ(area->highestNumber, 1u);
  BaseHeaderFields h = baseHeader();
  EXPECT_EQ(h.firstFrame, 256u);
  EXPECT_EQ(h.lastFrame, 256u);
  EXPECT_EQ(h.endOffset, 256u + 28 + 338);
  EXPECT_EQ(h.nextId, 2u);
  EXPECT_EQ(h.messageCount, 1u);
  FrameHeader f = frameAt(256);
  EXPECT_EQ(f.frameId, kFrameIdentity);
  EXPECT_EQ(f.frameLength, 338u);
  EXPECT_EQ(f.messageLength, 338u);
  EXPECT_EQ(f.controlLength, 0u);
  EXPECT_EQ(f.nextFrame, 0u);
  EXPECT_EQ(f.prevFrame, 0u);
  EXPECT_EQ(f.frameType, FRAME_MSG);
  ASSERT_EQ(indexBytes().size(), 12u);
  IndexRecord r = recordAt(0);
  EXPECT_EQ(r.frameOffset, 256u);
  EXPECT_EQ(r.messageId, 1u);
  EXPECT_EQ(r.toHash, nameHash("Sysop") | 0x80000000u);
  EXPECT_EQ(dataBytes().size(), 622u);
  // The header is stored byte for byte.
  MsgHeader header;
  decodeMsgHeader(bytesOf(dataBytes()) + 256 + 28, &header);
  EXPECT_STREQ(header.subject, "hello");
  EXPECT_EQ(header.attributes, AttrReceived);
  EXPECT_EQ(area->ops.areaClose(area), 0);
  expectSound();
}

TEST_F(IndexedWriteTest, DeletingTheMiddleOfThreeMessages) {
  MsgArea* area = create();
  ASSERT_NE(area, nullptr);
  for (const char* s : {"one", "two", "three"}) ASSERT_EQ(write(area, s, "text"), 0);
  uint32_t second = recordAt(1).frameOffset;
  uint32_t third = recordAt(2).frameOffset;
  ASSERT_EQ(area->ops.msgDelete(area, 2), 0);
  EXPECT_EQ(area->messageCount, 2u);
  EXPECT_EQ(area->highestNumber, 2u);
  EXPECT_EQ(subjects(area), (std::vector<std::string>{"one", "three"}));
  std::string index = indexBytes();
  ASSERT_EQ(index.size(), 36u);
  EXPECT_EQ(index.substr(24), std::string(12, '\0'));
  EXPECT_EQ(recordAt(1).frameOffset, third);
  EXPECT_EQ(recordAt(1).messageId, 3u);
  BaseHeaderFields h = baseHeader();
  EXPECT_EQ(h.firstFree, second);
  EXPECT_EQ(h.lastFree, second);
  EXPECT_EQ(frameAt(second).frameType, FRAME_FREE);
  EXPECT_EQ(frameAt(second).nextFrame, 0u);
  EXPECT_EQ(frameAt(second).prevFrame, 0u);
  EXPECT_EQ(messageChain(), (std::vector<uint32_t>{recordAt(0).frameOffset, third}));
  EXPECT_EQ(h.messageCount, 2u);
  // A later new message overwrites the zero record.
  ASSERT_EQ(write(area, "four", std::string(500, 'y')), 0);
  EXPECT_EQ(indexBytes().size(), 36u);
  EXPECT_EQ(recordAt(2).messageId, 4u);
  EXPECT_EQ(area->ops.areaClose(area), 0);
  expectSound();
}

TEST_F(IndexedWriteTest, DeletingAdjustsTheReadingPosition) {
  MsgArea* area = create();
  ASSERT_NE(area, nullptr);
  for (const char* s : {"one", "two", "three", "four"}) ASSERT_EQ(write(area, s, "text"), 0);
  // Current message deleted: the one before becomes current.
  EXPECT_EQ(subjectOf(area, 3), "three");
  ASSERT_EQ(area->ops.msgDelete(area, 3), 0);
  EXPECT_EQ(area->currentNumber, 2u);
  EXPECT_EQ(subjectOf(area, MN_NEXT), "four");
  // A message before the current one: the current number moves down.
  ASSERT_EQ(area->ops.msgDelete(area, 1), 0);
  EXPECT_EQ(area->currentNumber, 2u);
  EXPECT_EQ(subjectOf(area, MN_CURRENT), "four");
  EXPECT_EQ(subjectOf(area, MN_PREVIOUS), "two");
  // The first message while it is current: before the first.
  ASSERT_EQ(area->ops.msgDelete(area, 1), 0);
  EXPECT_EQ(area->currentNumber, 0u);
  EXPECT_EQ(subjectOf(area, 1), "four");
  // Numbers that do not exist.
  EXPECT_EQ(area->ops.msgDelete(area, 0), -1);
  EXPECT_EQ(msgLibError, MLE_NOT_FOUND);
  EXPECT_EQ(area->ops.msgDelete(area, 2), -1);
  EXPECT_EQ(area->messageCount, 1u);
  EXPECT_EQ(area->ops.areaClose(area), 0);
  expectSound();
}

TEST_F(IndexedWriteTest, FreedFramesAreReusedWholeOrJoined) {
  MsgArea* area = create();
  ASSERT_NE(area, nullptr);
  // Bodies: a 300, b 250, c 238 + 10 (stays).
  ASSERT_EQ(write(area, "a", std::string(62, 'a')), 0);
  ASSERT_EQ(write(area, "b", std::string(12, 'b')), 0);
  ASSERT_EQ(write(area, "c", std::string(10, 'c')), 0);
  uint32_t a = recordAt(0).frameOffset;
  uint32_t b = recordAt(1).frameOffset;
  ASSERT_EQ(frameAt(a).frameLength, 300u);
  ASSERT_EQ(frameAt(b).frameLength, 250u);
  ASSERT_EQ(b, a + 28 + 300);

  // A message that fits the first free frame takes it whole.
  ASSERT_EQ(area->ops.msgDelete(area, 1), 0);
  ASSERT_EQ(write(area, "small", std::string(2, 's')), 0);
  EXPECT_EQ(recordAt(2).frameOffset, a);
  EXPECT_EQ(frameAt(a).frameLength, 300u);
  EXPECT_EQ(frameAt(a).messageLength, 240u);
  EXPECT_EQ(baseHeader().firstFree, 0u);
  EXPECT_EQ(textOf(area, 3), "ss");

  // Two adjacent free frames of 300 and 250 take a message of 500 as one
  // frame of 300 + 28 + 250.
  ASSERT_EQ(area->ops.msgDelete(area, 3), 0);  // a
  ASSERT_EQ(area->ops.msgDelete(area, 1), 0);  // b
  ASSERT_EQ(freeChain(), (std::vector<uint32_t>{a, b}));
  uint32_t end = baseHeader().endOffset;
  ASSERT_EQ(write(area, "joined", std::string(500 - 238, 'j')), 0);
  EXPECT_EQ(recordAt(1).frameOffset, a);
  EXPECT_EQ(frameAt(a).frameLength, 578u);
  EXPECT_EQ(frameAt(a).messageLength, 500u);
  BaseHeaderFields h = baseHeader();
  EXPECT_EQ(h.firstFree, 0u);
  EXPECT_EQ(h.lastFree, 0u);
  EXPECT_EQ(h.endOffset, end);
  EXPECT_EQ(subjects(area), (std::vector<std::string>{"c", "joined"}));
  EXPECT_EQ(area->ops.areaClose(area), 0);
  expectSound();
}

TEST_F(IndexedWriteTest, AMessageLargerThanTheFreeFramesIsAppended) {
  MsgArea* area = create();
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(write(area, "a", std::string(62, 'a')), 0);
  ASSERT_EQ(write(area, "b", std::string(12, 'b')), 0);
  ASSERT_EQ(write(area, "c", std::string(10, 'c')), 0);
  uint32_t a = recordAt(0).frameOffset;
  uint32_t b = recordAt(1).frameOffset;
  ASSERT_EQ(area->ops.msgDelete(area, 1), 0);
  ASSERT_EQ(area->ops.msgDelete(area, 1), 0);
  uint32_t end = baseHeader().endOffset;
  ASSERT_EQ(write(area, "big", std::string(400, 'x')), 0);
  EXPECT_EQ(recordAt(1).frameOffset, end);
  // The free frames were looked at but not joined on disk.
  EXPECT_EQ(freeChain(), (std::vector<uint32_t>{a, b}));
  EXPECT_EQ(frameAt(a).frameLength, 300u);
  EXPECT_EQ(baseHeader().endOffset, end + 28 + 638);
  EXPECT_EQ(area->ops.areaClose(area), 0);
  expectSound();
}

TEST_F(IndexedWriteTest, ReplacingAMessageKeepsItsNumberAndId) {
  MsgArea* area = create();
  ASSERT_NE(area, nullptr);
  for (const char* s : {"one", "two", "three"}) ASSERT_EQ(write(area, s, "text"), 0);
  uint32_t old = recordAt(1).frameOffset;
  ASSERT_EQ(write(area, "TWO", std::string(300, 'z'), "\x01PID: t", 2, "Someone"), 0);
  EXPECT_EQ(area->messageCount, 3u);
  EXPECT_EQ(subjects(area), (std::vector<std::string>{"one", "TWO", "three"}));
  EXPECT_EQ(textOf(area, 2), std::string(300, 'z'));
  IndexRecord r = recordAt(1);
  EXPECT_EQ(r.messageId, 2u);
  EXPECT_EQ(r.toHash, nameHash("Someone"));
  EXPECT_NE(r.frameOffset, old);
  // The id counter still moves on.
  EXPECT_EQ(baseHeader().nextId, 5u);
  EXPECT_EQ(freeChain(), std::vector<uint32_t>{old});
  EXPECT_EQ(messageChain(),
            (std::vector<uint32_t>{recordAt(0).frameOffset, r.frameOffset, recordAt(2).frameOffset}));
  EXPECT_EQ(area->ops.areaClose(area), 0);
  expectSound();
}

TEST_F(IndexedWriteTest, ReplacementIntoTheLastFreeFrameKeepsTheFreeChainWhole) {
  MsgArea* area = create();
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(write(area, "one", "x"), 0);
  ASSERT_EQ(write(area, "small", "x"), 0);
  ASSERT_EQ(write(area, "mid", "x"), 0);
  ASSERT_EQ(write(area, "large", std::string(400, 'l')), 0);
  ASSERT_EQ(write(area, "keep", "x"), 0);
  uint32_t one = recordAt(0).frameOffset;
  uint32_t small = recordAt(1).frameOffset;
  uint32_t large = recordAt(3).frameOffset;
  ASSERT_EQ(area->ops.msgDelete(area, 2), 0);
  ASSERT_EQ(area->ops.msgDelete(area, 3), 0);
  ASSERT_EQ(freeChain(), (std::vector<uint32_t>{small, large}));
  // Message 1 grows into the large frame, the last of the free chain.
  ASSERT_EQ(write(area, "ONE", std::string(300, 'o'), "", 1), 0);
  EXPECT_EQ(recordAt(0).frameOffset, large);
  std::vector<uint32_t> chain = freeChain();
  EXPECT_EQ(chain, (std::vector<uint32_t>{small, one}));
  BaseHeaderFields h = baseHeader();
  EXPECT_EQ(h.firstFree, small);
  EXPECT_EQ(h.lastFree, one);
  EXPECT_EQ(frameAt(one).prevFrame, small);
  EXPECT_EQ(frameAt(one).frameType, FRAME_FREE);
  EXPECT_EQ(subjects(area), (std::vector<std::string>{"ONE", "mid", "keep"}));
  EXPECT_EQ(area->ops.areaClose(area), 0);
  expectSound();
}

TEST_F(IndexedWriteTest, TheMessageLimitDeletesTheOldestMessageNotKept) {
  MsgArea* area = create();
  ASSERT_NE(area, nullptr);
  for (const char* s : {"one", "two", "three"}) ASSERT_EQ(write(area, s, "text"), 0);
  setAreaLimits(area, 3, 1, -1);
  ASSERT_EQ(write(area, "four", "text"), 0);
  EXPECT_EQ(subjects(area), (std::vector<std::string>{"one", "three", "four"}));
  EXPECT_EQ(area->locked, 0);
  ASSERT_EQ(write(area, "five", "text"), 0);
  EXPECT_EQ(subjects(area), (std::vector<std::string>{"one", "four", "five"}));
  // A replacement is not a new message.
  ASSERT_EQ(write(area, "FOUR", "text", "", 2), 0);
  EXPECT_EQ(subjects(area), (std::vector<std::string>{"one", "FOUR", "five"}));
  EXPECT_EQ(area->ops.areaClose(area), 0);
  BaseHeaderFields h = baseHeader();
  EXPECT_EQ(h.maxMessages, 3u);
  EXPECT_EQ(h.keepFirst, 1u);
  EXPECT_EQ(h.messageCount, 3u);
  expectSound();

  // -1 leaves a limit alone; an unusable pair becomes no limit.
  area = open();
  ASSERT_NE(area, nullptr);
  setAreaLimits(area, -1, -1, 30);
  EXPECT_EQ(indexedData(area)->maxMessages, 3u);
  EXPECT_EQ(indexedData(area)->keepDays, 30);
  setAreaLimits(area, 3, 2, -1);
  EXPECT_EQ(indexedData(area)->maxMessages, 0u);
  EXPECT_EQ(area->ops.areaClose(area), 0);
}

TEST_F(IndexedWriteTest, AppendAndInPlaceWritesStayWithinTheirBounds) {
  MsgArea* area = create();
  ASSERT_NE(area, nullptr);
  MsgHandle* msg = area->ops.msgOpen(area, MO_CREATE, 0);
  ASSERT_NE(msg, nullptr);
  MsgHeader header;
  strcpy(header.subject, "parts");
  ASSERT_EQ(area->ops.msgWrite(msg, 0, &header, "abc", 3, 8, 0, nullptr), 0);
  ASSERT_EQ(area->ops.msgWrite(msg, 1, nullptr, "defgh", 5, 0, 0, nullptr), 0);
  ASSERT_EQ(area->ops.msgWrite(msg, 1, nullptr, "XYZ", 3, 0, 0, nullptr), 0);
  ASSERT_EQ(area->ops.msgClose(msg), 0);
  EXPECT_EQ(textOf(area, 1), "abcdefgh");
  EXPECT_EQ(dataBytes().size(), baseHeader().endOffset);

  // An existing message is written in place, from the start of its text and
  // never past it.
  msg = area->ops.msgOpen(area, MO_READWRITE, 1);
  ASSERT_NE(msg, nullptr);
  ASSERT_EQ(area->ops.msgWrite(msg, 0, nullptr, "0123456789", 10, 10, 0, nullptr), 0);
  ASSERT_EQ(area->ops.msgClose(msg), 0);
  EXPECT_EQ(textOf(area, 1), "01234567");
  EXPECT_EQ(subjectOf(area, 1), "parts");
  EXPECT_EQ(dataBytes().size(), baseHeader().endOffset);

  // A declared text longer than what was written: the frame's extent still
  // exists in the file.
  msg = area->ops.msgOpen(area, MO_CREATE, 0);
  ASSERT_NE(msg, nullptr);
  ASSERT_EQ(area->ops.msgWrite(msg, 0, &header, "ab", 2, 100, 0, nullptr), 0);
  ASSERT_EQ(area->ops.msgClose(msg), 0);
  EXPECT_EQ(dataBytes().size(), baseHeader().endOffset);
  EXPECT_EQ(textOf(area, 2), std::string("ab") + std::string(98, '\0'));
  EXPECT_EQ(recordAt(1).messageId, 2u);
  EXPECT_EQ(area->ops.areaClose(area), 0);
  expectSound();
}

TEST_F(IndexedWriteTest, ControlInformationIsStoredWithItsNul) {
  MsgArea* area = create();
  ASSERT_NE(area, nullptr);
  MsgHandle* msg = area->ops.msgOpen(area, MO_CREATE, 0);
  ASSERT_NE(msg, nullptr);
  MsgHeader header;
  // A control length past the string's end is cut to the string and its NUL.
  const char control[] = "\x01PID: x";
  ASSERT_EQ(area->ops.msgWrite(msg, 0, &header, "body", 4, 4, 200, control), 0);
  ASSERT_EQ(area->ops.msgClose(msg), 0);
  msg = area->ops.msgOpen(area, MO_READ, 1);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(area->ops.controlLength(msg), sizeof control);
  EXPECT_EQ(area->ops.textLength(msg), 4u);
  char got[16] = {};
  char text[8] = {};
  EXPECT_EQ(area->ops.msgRead(msg, nullptr, 0, 4, text, sizeof got, got), 4);
  EXPECT_STREQ(got, control);
  EXPECT_EQ(std::string(text, 4), "body");
  ASSERT_EQ(area->ops.msgClose(msg), 0);
  EXPECT_EQ(area->ops.areaClose(area), 0);
}

TEST_F(IndexedWriteTest, AFirstWriteWithoutAHeader) {
  MsgArea* area = create();
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(write(area, "one", "text", "", 0, "Sysop"), 0);
  // A replacement keeps the old header and hash.
  MsgHandle* msg = area->ops.msgOpen(area, MO_CREATE, 1);
  ASSERT_NE(msg, nullptr);
  ASSERT_EQ(area->ops.msgWrite(msg, 0, nullptr, "longer text", 11, 11, 0, nullptr), 0);
  ASSERT_EQ(area->ops.msgClose(msg), 0);
  EXPECT_EQ(subjectOf(area, 1), "one");
  EXPECT_EQ(textOf(area, 1), "longer text");
  EXPECT_EQ(recordAt(0).toHash, nameHash("Sysop"));
  // A new message gets an empty header.
  msg = area->ops.msgOpen(area, MO_CREATE, 0);
  ASSERT_NE(msg, nullptr);
  ASSERT_EQ(area->ops.msgWrite(msg, 0, nullptr, "x", 1, 1, 0, nullptr), 0);
  ASSERT_EQ(area->ops.msgClose(msg), 0);
  EXPECT_EQ(subjectOf(area, 2), "");
  EXPECT_EQ(recordAt(1).toHash, 0u);
  // Nothing to read before the first write.
  msg = area->ops.msgOpen(area, MO_CREATE, 0);
  ASSERT_NE(msg, nullptr);
  MsgHeader header;
  EXPECT_EQ(area->ops.msgRead(msg, &header, 0, 0, nullptr, 0, nullptr), -1);
  ASSERT_EQ(area->ops.msgClose(msg), 0);
  EXPECT_EQ(area->messageCount, 2u);
  // Creating needs a number of 0 ... messageCount.
  EXPECT_EQ(area->ops.msgOpen(area, MO_CREATE, 3), nullptr);
  EXPECT_EQ(msgLibError, MLE_NOT_FOUND);
  EXPECT_EQ(area->ops.areaClose(area), 0);
  expectSound();
}

TEST_F(IndexedWriteTest, LockingKeepsTheIndexInMemory) {
  MsgArea* area = create();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->ops.areaUnlock(area), -1);
  EXPECT_EQ(area->ops.areaLock(area), 0);
  EXPECT_EQ(area->ops.areaLock(area), 0);
  EXPECT_EQ(area->locked, 1);
  // Twenty records need more than the first 192 spare bytes.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(write(area, "m" + std::to_string(i), "text"), 0);
  EXPECT_EQ(indexBytes().size(), 0u);
  EXPECT_EQ(baseHeader().messageCount, 0u);
  ASSERT_EQ(area->ops.msgDelete(area, 1), 0);
  EXPECT_EQ(area->ops.idToNumber(area, 2, ID_EXACT), 1);
  EXPECT_EQ(subjectOf(area, 19), "m19");
  EXPECT_EQ(area->ops.areaUnlock(area), 0);
  EXPECT_EQ(area->locked, 0);
  EXPECT_EQ(area->ops.areaUnlock(area), -1);
  // Index and header reach the files at the unlock.
  EXPECT_EQ(indexBytes().size(), 240u);
  EXPECT_EQ(baseHeader().messageCount, 19u);
  EXPECT_EQ(recordAt(0).messageId, 2u);
  EXPECT_EQ(recordAt(19).frameOffset, 0u);
  expectSound();
  EXPECT_EQ(area->ops.areaClose(area), 0);
  expectSound();
}

TEST_F(IndexedWriteTest, BasesOfAnySizeAreLockedWrittenAndDeletedFrom) {
  // Far more records than a 64 KB copy of the index could hold.
  putBase(12000);
  MsgArea* area = open();
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->messageCount, 12000u);
  ASSERT_EQ(area->ops.msgDelete(area, 11000), 0);
  EXPECT_EQ(subjectOf(area, 11000), "m11001");
  ASSERT_EQ(area->ops.areaLock(area), 0);
  // The copy grows while locked: these land behind its first size.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(write(area, "new" + std::to_string(i), "text"), 0);
  ASSERT_EQ(area->ops.msgDelete(area, 1), 0);
  ASSERT_EQ(area->ops.areaUnlock(area), 0);
  EXPECT_EQ(area->messageCount, 12038u);
  EXPECT_EQ(area->ops.idToNumber(area, 12001, ID_EXACT), 11999);
  EXPECT_EQ(area->ops.areaClose(area), 0);
  area = open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(subjectOf(area, 1), "m2");
  EXPECT_EQ(subjectOf(area, 12038), "new39");
  EXPECT_EQ(area->ops.areaClose(area), 0);
  EXPECT_EQ(indexBytes().size(), 12039u * kIndexRecordSize);
  expectSound();
}

TEST_F(IndexedWriteTest, TwoProgramsSharingAnAreaAddTheirMessages) {
  MsgArea* first = create();
  ASSERT_NE(first, nullptr);
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(write(first, "m" + std::to_string(i), "text"), 0);
  MsgArea* second = open();
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(write(first, "from first", "text"), 0);
  ASSERT_EQ(write(second, "from second", "text"), 0);
  EXPECT_EQ(first->ops.areaClose(first), 0);
  EXPECT_EQ(second->ops.areaClose(second), 0);
  EXPECT_EQ(baseHeader().messageCount, 7u);
  EXPECT_EQ(baseHeader().highestNumber, 7u);
  EXPECT_EQ(baseHeader().nextId, 8u);
  MsgArea* area = open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(subjects(area), (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5", "from first",
                                                      "from second"}));
  EXPECT_EQ(area->ops.areaClose(area), 0);
  expectSound();
}

TEST_F(IndexedWriteTest, TheBaseHeaderMergeAddsCountsAndKeepsOthersFields) {
  MsgArea* area = create();
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(write(area, "one", "text"), 0);
  // Another program raised the counts and set a limit meanwhile (its index
  // records are what the counts may reach).
  putIndex(indexBytes() + std::string(5 * kIndexRecordSize, '\0'));
  std::string data = dataBytes();
  put32(&data, kBhMessageCount, 4);
  put32(&data, kBhHighestNumber, 4);
  put32(&data, kBhMaxMessages, 50);
  put16(&data, kBhKeepDays, 9);
  putData(data);
  area->messageCount = 3;  // this program's change since the last update: +2
  area->highWater = 1;
  ASSERT_EQ(updateBaseHeader(area, false), 0);
  BaseHeaderFields h = baseHeader();
  EXPECT_EQ(h.messageCount, 6u);
  EXPECT_EQ(h.highestNumber, 4u);
  EXPECT_EQ(h.maxMessages, 50u);
  EXPECT_EQ(h.keepDays, 9);
  EXPECT_EQ(h.highWater, 1u);
  EXPECT_EQ(area->messageCount, 6u);
  EXPECT_EQ(indexedData(area)->maxMessages, 50u);
  // While locked only the forced update writes.
  area->locked = 1;
  area->highWater = 7;
  ASSERT_EQ(updateBaseHeader(area, false), 0);
  EXPECT_EQ(baseHeader().highWater, 1u);
  ASSERT_EQ(updateBaseHeader(area, true), 0);
  EXPECT_EQ(baseHeader().highWater, 7u);
  area->locked = 0;
  area->messageCount = 1;
  area->highestNumber = 1;
  ASSERT_EQ(updateBaseHeader(area, false), 0);
  EXPECT_EQ(area->ops.areaClose(area), 0);
}

// A child process holds the region lock of the data file until it is killed,
// or for `holdMilliseconds` when that is given.
class RegionHolder {
 public:
  explicit RegionHolder(int holdMilliseconds = 0) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      int fd = platform::openFile("X:\\AREA.ibd", platform::Access::kReadWrite);
      char ok = fd >= 0 && platform::lockRegion(fd, 0, 1) ? 'y' : 'n';
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      if (holdMilliseconds > 0) {
        usleep(useconds_t(holdMilliseconds) * 1000);
        _exit(0);
      }
      for (;;) pause();
    }
    close(ready[1]);
    char ok = 0;
    locked_ = read(ready[0], &ok, 1) == 1 && ok == 'y';
    close(ready[0]);
  }
  ~RegionHolder() { release(); }
  void release() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

TEST_F(IndexedWriteTest, ALockHeldElsewhereIsWaitedForAndNothingChangesWithoutIt) {
  MsgArea* area = create();
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(write(area, "one", "text"), 0);
  ASSERT_EQ(write(area, "two", "text"), 0);
  msgLibOpen(LibSettings{});
  ASSERT_NE(libSettings.sharingLoaded, 0);
  setIndexedLockWait(300);
  {
    // Held for longer than the wait: every change fails, and the files stay.
    RegionHolder holder;
    ASSERT_TRUE(holder.locked());
    std::string data = dataBytes();
    std::string index = indexBytes();
    msgLibError = MLE_OK;
    EXPECT_EQ(area->ops.areaLock(area), -1);
    EXPECT_EQ(msgLibError, MLE_LOCKED);
    EXPECT_EQ(area->locked, 0);
    msgLibError = MLE_OK;
    EXPECT_EQ(write(area, "three", "text"), -1);
    EXPECT_EQ(msgLibError, MLE_LOCKED);
    msgLibError = MLE_OK;
    EXPECT_EQ(area->ops.msgDelete(area, 1), -1);
    EXPECT_EQ(msgLibError, MLE_LOCKED);
    IndexedDeletion item;
    item.messageId = 1;
    item.frameOffset = recordAt(0).frameOffset;
    EXPECT_EQ(indexedDeleteExamined(area, &item, 1, 0, nullptr), 0u);
    EXPECT_EQ(item.result, MLE_LOCKED);
    EXPECT_EQ(dataBytes(), data);
    EXPECT_EQ(indexBytes(), index);
  }
  {
    // Held for a moment: the change waits for it and then goes ahead.
    setIndexedLockWait(5000);
    RegionHolder holder(300);
    ASSERT_TRUE(holder.locked());
    EXPECT_EQ(write(area, "three", "text"), 0);
    EXPECT_EQ(area->ops.msgDelete(area, 1), 0);
  }
  EXPECT_EQ(subjects(area), (std::vector<std::string>{"two", "three"}));
  EXPECT_EQ(area->ops.areaLock(area), 0);
  // Now this program holds it: another cannot take it.
  {
    RegionHolder holder;
    EXPECT_FALSE(holder.locked());
  }
  EXPECT_EQ(area->ops.areaUnlock(area), 0);
  {
    RegionHolder holder;
    EXPECT_TRUE(holder.locked());
  }
  setIndexedLockWait(10000);
  EXPECT_EQ(area->ops.areaClose(area), 0);
  expectSound();
}

TEST_F(IndexedWriteTest, ReopeningTheFilesKeepsARegionLockHeld) {
  msgLibOpen(LibSettings{});
  MsgArea* area = create();
  ASSERT_NE(area, nullptr);
  ASSERT_TRUE(regionLock(area));
  ASSERT_TRUE(regionLock(area));  // nested, as the message limit inside a write does
  // Closing a file drops the locks on it; the re-open takes it again.
  ASSERT_TRUE(reopenIndexedFiles(area));
  {
    RegionHolder holder;
    EXPECT_FALSE(holder.locked());
  }
  regionUnlock(area);
  {
    RegionHolder holder;
    EXPECT_FALSE(holder.locked());
  }
  regionUnlock(area);
  {
    RegionHolder holder;
    EXPECT_TRUE(holder.locked());
  }
  EXPECT_EQ(area->ops.areaClose(area), 0);
}

// A maintenance program that honours the lock writes the base anew and
// renames the new files over ours between two of our changes (here byte for
// byte the same). The next change takes the lock of the files there now and
// goes to them, not to the old files no one reads any more.
TEST_F(IndexedWriteTest, ChangesGoToTheFilesThatReplacedOurs) {
  msgLibOpen(LibSettings{});
  MsgArea* area = create();
  ASSERT_NE(area, nullptr);
  for (const char* s : {"m1", "m2", "m3"}) ASSERT_EQ(write(area, s, "text"), 0);
  auto replace = [&] {
    for (const char* name : {"AREA.ibd", "AREA.ibi"}) {
      const std::string bytes = sandbox_->read(name);
      sandbox_->write(std::string(name) + ".new", bytes);
      ASSERT_EQ(rename(sandbox_->path(std::string(name) + ".new").c_str(),
                       sandbox_->path(name).c_str()),
                0);
    }
  };
  replace();
  EXPECT_EQ(write(area, "m4", "text"), 0);
  replace();
  EXPECT_EQ(area->ops.msgDelete(area, 1), 0);
  replace();
  MsgHandle* m = area->ops.msgOpen(area, MO_READ, 1);
  ASSERT_NE(m, nullptr);
  IndexedDeletion item;
  item.number = 1;
  ASSERT_TRUE(indexedMessageIdentity(m, &item.messageId, &item.frameOffset));
  area->ops.msgClose(m);
  EXPECT_EQ(indexedDeleteExamined(area, &item, 1, 0, nullptr), 1u);
  replace();
  // A lock period holds the lock of the files there now.
  ASSERT_EQ(area->ops.areaLock(area), 0);
  {
    RegionHolder holder;
    EXPECT_FALSE(holder.locked());
  }
  EXPECT_EQ(area->ops.areaUnlock(area), 0);
  EXPECT_EQ(area->ops.areaClose(area), 0);
  MsgArea* again = open();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(subjects(again), (std::vector<std::string>{"m3", "m4"}));
  EXPECT_EQ(again->ops.areaClose(again), 0);
  expectSound();
}

TEST_F(IndexedWriteTest, AWriteHoldsTheRegionLockOnlyWhileItRuns) {
  msgLibOpen(LibSettings{});
  MsgArea* area = create();
  ASSERT_NE(area, nullptr);
  setAreaLimits(area, 3, 0, -1);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(write(area, "m" + std::to_string(i), "text"), 0);
  EXPECT_EQ(indexedData(area)->regionDepth, 0);
  EXPECT_FALSE(indexedData(area)->regionHeld);
  ASSERT_EQ(area->ops.msgDelete(area, 1), 0);
  EXPECT_EQ(indexedData(area)->regionDepth, 0);
  RegionHolder holder;
  EXPECT_TRUE(holder.locked());
  holder.release();
  EXPECT_EQ(area->ops.areaClose(area), 0);
}

// Damage met while writing: the write either fails with a code or goes to a
// safe place; the chains stay sound and nothing loops.
TEST_F(IndexedWriteTest, DamagedChainsWhileWriting) {
  struct Case {
    const char* name;
    void (*apply)(std::string* data, uint32_t freeFrame);
  } cases[] = {
      {"free frame points at itself",
       [](std::string* d, uint32_t f) { put32(d, f + kFhNextFrame, f); }},
      {"free chain runs into a message",
       [](std::string* d, uint32_t f) { put32(d, f + kFhNextFrame, 256); }},
      {"free frame claims the rest of the file",
       [](std::string* d, uint32_t f) { put32(d, f + kFhFrameLength, 0x7FFFFFF0u); }},
      {"free frame with a wrong id", [](std::string* d, uint32_t f) { put32(d, f, 0); }},
      {"end offset inside the base header",
       [](std::string* d, uint32_t) { put32(d, kBhEndOffset, 10); }},
      {"end offset before the last frame",
       [](std::string* d, uint32_t) { put32(d, kBhEndOffset, 300); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MsgArea* area = create();
    ASSERT_NE(area, nullptr);
    for (const char* s : {"one", "two", "three"}) ASSERT_EQ(write(area, s, "text"), 0);
    ASSERT_EQ(area->ops.msgDelete(area, 2), 0);
    uint32_t freed = baseHeader().firstFree;
    ASSERT_EQ(area->ops.areaClose(area), 0);
    std::string data = dataBytes();
    c.apply(&data, freed);
    putData(data);
    std::string before = data;

    area = open();
    ASSERT_NE(area, nullptr);
    // Too big for the free frame: the search walks the chain to its end.
    ASSERT_EQ(write(area, "big", std::string(1000, 'b')), 0);
    EXPECT_EQ(subjects(area), (std::vector<std::string>{"one", "three", "big"}));
    // Nothing that existed was overwritten by the appended frame.
    uint32_t at = recordAt(2).frameOffset;
    EXPECT_GE(at, before.size());
    EXPECT_EQ(textOf(area, 1), "text");
    EXPECT_EQ(textOf(area, 2), "text");
    EXPECT_EQ(area->ops.areaClose(area), 0);
    sandbox_->remove("AREA.ibd");
    sandbox_->remove("AREA.ibi");
  }
}

TEST_F(IndexedWriteTest, DamagedCountsWhileWritingAndDeleting) {
  MsgArea* area = create();
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(write(area, "one", "text"), 0);
  ASSERT_EQ(area->ops.areaClose(area), 0);
  std::string data = dataBytes();
  put32(&data, kBhMessageCount, 0x40000000u);
  put32(&data, kBhHighestNumber, 0x40000000u);
  putData(data);
  area = open();
  ASSERT_NE(area, nullptr);
  // The counts are held to the one record the index holds, so the new
  // message becomes number 2 instead of a record gigabytes behind the index.
  EXPECT_EQ(area->highestNumber, 1u);
  EXPECT_EQ(write(area, "two", "text"), 0);
  EXPECT_EQ(indexBytes().size(), 24u);
  // A message the index does not hold cannot be deleted.
  EXPECT_EQ(area->ops.msgDelete(area, 5), -1);
  EXPECT_EQ(msgLibError, MLE_NOT_FOUND);
  EXPECT_EQ(area->ops.areaClose(area), 0);
  EXPECT_LT(dataBytes().size(), 2000u);

  // A free chain whose tail is not a free frame: the freed frame starts a
  // new chain rather than being tied to a message.
  area = create();
  ASSERT_NE(area, nullptr);
  for (const char* s : {"one", "two", "three"}) ASSERT_EQ(write(area, s, "text"), 0);
  ASSERT_EQ(area->ops.areaClose(area), 0);
  data = dataBytes();
  put32(&data, kBhFirstFree, recordAt(0).frameOffset);
  put32(&data, kBhLastFree, recordAt(0).frameOffset);
  putData(data);
  area = open();
  ASSERT_NE(area, nullptr);
  uint32_t second = recordAt(1).frameOffset;
  ASSERT_EQ(area->ops.msgDelete(area, 2), 0);
  EXPECT_EQ(freeChain(), std::vector<uint32_t>{second});
  EXPECT_EQ(frameAt(recordAt(0).frameOffset).nextFrame, recordAt(1).frameOffset);
  EXPECT_EQ(subjects(area), (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(area->ops.areaClose(area), 0);
  expectSound();
}

}  // namespace
}  // namespace indexed_testing
