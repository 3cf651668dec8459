// The message-base interface: one set of area and message handles over the
// storage formats. The format that opens an area fills its AreaOps
// table, so no caller branches on the format.
//
// Failures return -1 (or no handle) and leave the reason in msgLibError;
// nothing here prints.
#ifndef QUARLO_MSGBASE_AREA_H_
#define QUARLO_MSGBASE_AREA_H_

#include <cstddef>
#include <cstdint>
#include <vector>

struct MsgHeader;
struct MsgArea;
struct MsgHandle;

struct LibSettings {
  uint16_t requestedVersion = 0;
  uint16_t defaultZone = 0;
  uint16_t sharingLoaded = 0;
};

extern LibSettings libSettings;
extern uint16_t msgLibError;

enum : uint16_t {
  MLE_OK = 0,
  MLE_BAD_HANDLE = 1,
  MLE_BAD_FILE = 2,
  MLE_NO_MEMORY = 3,
  MLE_DISK_FULL = 4,
  MLE_NOT_FOUND = 5,
  MLE_BAD_ARGUMENT = 6,
  MLE_MSGS_OPEN = 7,
  MLE_LOCKED = 8,  // another program held the area's lock for longer than the wait allows
};

// A deletion answered at once whose message stayed (areaFinishDeletions).
struct StayedDeletion {
  uint32_t number = 0;
  uint16_t reason = MLE_NOT_FOUND;
  bool operator==(const StayedDeletion&) const = default;
};

// Area types; AREA_ECHO may be added to any. AREA_SEQUENTIAL tells the
// format that the caller walks the messages once in ascending number order
// with MO_READ, so that it may read them ahead; every answer stays what a
// read at the message's turn gives.
enum : uint16_t {
  AREA_DIRECTORY = 1,
  AREA_INDEXED = 2,
  AREA_JAM = 4,
  AREA_ECHO = 0x80,
  AREA_SEQUENTIAL = 0x100,
};

// Area open modes.
enum : uint16_t { AO_EXISTING = 0, AO_CREATE = 1, AO_OPEN_OR_CREATE = 2 };

// Message open modes.
enum : uint16_t { MO_CREATE = 0, MO_READ = 1, MO_WRITE = 2, MO_READWRITE = 3 };

// Message numbers relative to the current message.
constexpr uint32_t MN_CURRENT = 0xFFFFFFFFu;
constexpr uint32_t MN_PREVIOUS = 0xFFFFFFFEu;
constexpr uint32_t MN_NEXT = 0xFFFFFFFDu;

// Id lookup kinds of idToNumber.
enum : uint16_t { ID_EXACT = 0, ID_NEXT = 1, ID_PREVIOUS = 2 };

constexpr uint32_t kAreaIdentity = 0x0201414D;
constexpr uint32_t kHandleIdentity = 0x0302484D;

// The sixteen operations, in slot order.
struct AreaOps {
  int16_t (*areaClose)(MsgArea* area);                                        // 0
  MsgHandle* (*msgOpen)(MsgArea* area, uint16_t mode, uint32_t number);       // 1
  int16_t (*msgClose)(MsgHandle* msg);                                        // 2
  int32_t (*msgRead)(MsgHandle* msg, MsgHeader* header, uint32_t offset,      // 3
                     uint32_t count, char* text, uint32_t controlCount, char* control);
  int16_t (*msgWrite)(MsgHandle* msg, uint16_t append, const MsgHeader* header,  // 4
                      const char* text, uint32_t length, uint32_t totalLength,
                      uint32_t controlLength, const char* control);
  int16_t (*msgDelete)(MsgArea* area, uint32_t number);                       // 5
  int16_t (*areaLock)(MsgArea* area);                                         // 6
  int16_t (*areaUnlock)(MsgArea* area);                                       // 7
  int16_t (*msgSeek)(MsgHandle* msg, uint32_t position);                      // 8
  int32_t (*msgTell)(MsgHandle* msg);                                         // 9
  int32_t (*numberToId)(MsgArea* area, uint32_t number);                      // 10
  int32_t (*idToNumber)(MsgArea* area, uint32_t id, uint16_t kind);           // 11
  int32_t (*highWaterGet)(MsgArea* area);                                     // 12
  int16_t (*highWaterSet)(MsgArea* area, uint32_t number);                    // 13
  uint32_t (*textLength)(MsgHandle* msg);                                     // 14
  uint32_t (*controlLength)(MsgHandle* msg);                                  // 15
};

// Work a format that reads ahead (AREA_SEQUENTIAL) may do on a message away
// from the walking thread, so that the walker only collects the answer.
// `compute` gets the header and the text exactly as the walker would read
// them at the message's turn: msgRead of the header, then one msgRead of
// textLength bytes from msgTell's position; `length` is what that read
// returned (never -1: a failed read gets no compute), `textLength` what
// textLength said, and text[length] must be a NUL (the format provides it,
// copying when its own bytes go on there). It writes `resultSize` bytes to
// `result`, or returns false when it has no answer for this message (the
// walker then works it out itself). A header field the format fills from
// the clock (the date text of a message without one) is that of the
// read-ahead's moment. It is called from several threads at once and must
// only read `context`.
//
// `textWanted`, when set, tells from a result whether the walker may read
// the message's text at its turn; a format that read the text ahead need
// not keep it for a message where it says no (a read of it then goes to the
// file). It is called on the reader threads, like `compute`.
struct MessageDigest {
  bool (*compute)(const void* context, const MsgHeader& header, const char* text,
                  uint32_t length, uint32_t textLength, void* result) = nullptr;
  const void* context = nullptr;
  size_t resultSize = 0;
  bool (*textWanted)(const void* context, const void* result) = nullptr;
};

struct MsgArea {
  uint32_t areaId = 0;
  uint16_t recordLength = 0;
  uint16_t type = 0;
  uint32_t messageCount = 0;
  uint32_t currentNumber = 0;
  uint32_t highestNumber = 0;
  // No number below it can hold a message (a JAM base starts at BaseMsgNum).
  uint32_t lowestNumber = 1;
  uint32_t highWater = 0;
  uint16_t headerSize = 0;
  uint8_t locked = 0;
  uint8_t echo = 0;
  // Files a killed run's deletion left aside that the opening did not put
  // back, changes being refused: a run that may change the area puts them
  // back as messages under free numbers (directory areas).
  uint32_t leftAside = 0;
  AreaOps ops{};               // the area's own copy of its format's table
  void* formatData = nullptr;  // the format's private record
  // Set by areaSetDigest, for the format's read-ahead.
  const MessageDigest* digest = nullptr;
  // Set by a format whose read-ahead runs on other threads: areaSetDigest
  // calls it after `digest` changed, and once it returns no thread of the
  // area uses the previous digest any more.
  void (*digestChanged)(MsgArea* area) = nullptr;
  // Set by a format that carries deletions out behind the walk: see
  // areaFinishDeletions.
  std::vector<StayedDeletion> (*finishDeletions)(MsgArea* area) = nullptr;
  // Set by a format that may hold a message's text in memory: see
  // msgTextInPlace.
  const char* (*textInPlace)(MsgHandle* msg, uint32_t* length) = nullptr;
};

// Common fields of an open message; each format derives its own record.
struct MsgHandle {
  MsgArea* ownerArea = nullptr;
  uint32_t handleId = 0;
  // The area's digest of exactly the bytes this handle reads, when the
  // format computed one ahead; it lives as long as the handle.
  const void* digestResult = nullptr;
};

// Asks the area's read-ahead to compute `digest` for the messages it reads
// from now on (nullptr: no more). The digest and what it points to must stay
// until the area is closed or the next call; when the call returns, the
// previous digest is no longer used. A format without read-ahead ignores it,
// and every msgDigest answer is then nullptr.
void areaSetDigest(MsgArea* area, const MessageDigest* digest);
// The digest result of an open message, or nullptr when there is none.
const void* msgDigest(const MsgHandle* msg);
// The text of an open message where the handle holds it in memory: what
// msgRead of textLength bytes from msgTell's position would put in a
// buffer, `*length` bytes with a NUL after them, and the handle moved on as
// that read would move it. The bytes stay until the handle is closed.
// nullptr when the handle holds no such bytes: the caller reads them.
const char* msgTextInPlace(MsgHandle* msg, uint32_t* length);
// Waits until every deletion the area answered at once has been carried
// out, and returns, ascending and each once, the numbers whose messages
// stayed, with why: MLE_NOT_FOUND when it changed or went since it was read,
// MLE_DISK_FULL when what the run wrote before could not be forced to the
// disk, or the deletion could not be written. Nothing for a format that
// deletes on the spot.
std::vector<StayedDeletion> areaFinishDeletions(MsgArea* area);

// Copies the caller's settings and detects file-sharing support. Returns 0.
int16_t msgLibOpen(const LibSettings& settings);
int16_t msgLibClose();

// Opens an area: type bit 0x04 selects the JAM format (path = base name of
// its files), bit 0x02 the indexed format (path = base name of its two
// files), anything else the directory format.
MsgArea* areaOpen(const char* path, uint16_t mode, uint16_t type);

// Nonzero when the area exists; nothing is opened or created.
int16_t areaExists(uint16_t type, const char* path);

// Validation every operation begins with; inline, as every read of every
// message passes through it several times.
inline bool areaValid(const MsgArea* area) {
  return area != nullptr && area->areaId == kAreaIdentity;
}
inline bool messageValid(const MsgHandle* msg) {
  return msg != nullptr && msg->handleId == kHandleIdentity && areaValid(msg->ownerArea);
}
// The same, storing MLE_BAD_HANDLE when the handle fails.
bool requireArea(const MsgArea* area);
bool requireMessage(const MsgHandle* msg);

#endif  // QUARLO_MSGBASE_AREA_H_
