/*
 * Stores the configuration held in the global config as a binary file and loads it back. The put
 * functions build the bytes and the read functions take them in the same field order, so a change
 * to one side needs the same change in the other. Both directions work in passes numbered from 1:
 * the first handles the header, the `all` blocks and the first areas, and later ones go on from
 * datResumeOffset, which is kept between calls, so passes must run in order. Damage found while
 * reading is thrown as Damaged and ends the run in readCompiled.
 */
#include "config/compiled.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "config/model.h"
#include "config/reader.h"
#include "status/exit.h"
#include "status/log.h"
#include "platform/data_space.h"
#include "platform/file.h"
#include "support/coding.h"
#include "support/files.h"
#include "support/tokens.h"

// Only a dot in the last path component counts as the start of an extension: C:\A.B\MAIN gives
// C:\A.B\MAIN.DAT, while MAIN.CFG gives MAIN.DAT.
std::string datNameFor(const std::string& configPath) {
  size_t componentStart = configPath.find_last_of("\\/:");
  componentStart = componentStart == std::string::npos ? 0 : componentStart + 1;
  size_t dot = configPath.rfind('.');
  std::string base = configPath;
  if (dot != std::string::npos && dot >= componentStart) base.erase(dot);
  return base + ".DAT";
}

namespace {

// The signature: 27 bytes ending in 0x1A, then the zero byte that ends it.
constexpr char kSignature[] = "Quarlo Version 3 Data File\x1a";
constexpr size_t kSignatureSize = sizeof kSignature;  // 28, the zero byte included
static_assert(kSignatureSize == 28);

// The count byte comes right after the signature, at a fixed place, so that a later pass can
// rewrite it without touching the rest. It has to move if the signature changes length.
constexpr int64_t kAreaCountOffset = 28;
constexpr int kReservedHeaderTexts = 8;
constexpr int kReservedRecordTexts = 2;
constexpr int kReservedGroupTexts = 2;
constexpr size_t kSetBitmapBytes = 32;

// The form says whether a pattern follows a term's text, the other pair whether a bitmap follows a
// pattern element. The reader takes any other value as damage.
constexpr uint8_t kFormPattern = 0;
constexpr uint8_t kFormPlain = 1;
constexpr uint8_t kSetFollows = 0;
constexpr uint8_t kNoSet = 1;

// The header keeps the area count in one byte.
constexpr unsigned kMaxCompiledAreas = 255;

// The longest text a record may hold: a path or term grown from a 255-byte
// line, with room to spare. A longer one means the file is damaged.
constexpr size_t kMaxRecordText = 511;
// The reserved texts are written empty; anything else is a stranger's file.
constexpr size_t kMaxReservedText = 0;

// The stopping point of the last pass and the areas read so far, kept for
// the whole run.
int64_t datResumeOffset = 0;
// Runs on over all passes, since it is compared with the count for the whole file; only the first
// pass sets it back.
unsigned datAreasRead = 0;
// The header's area count, which only the first pass reads.
unsigned areaCountOfFile = 0;
// A run with more areas than the header can count writes no compiled file.
bool datRefused = false;

// ---- writing ---------------------------------------------------------------

void put8(std::string* out, uint8_t v) { out->push_back(static_cast<char>(v)); }

void put16(std::string* out, uint16_t v) {
  unsigned char bytes[2];
  encodeFixed16(bytes, v);
  out->append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// A text up to its first zero byte, then the zero byte; none is written as
// an empty text.
void putText(std::string* out, const Text& text) {
  out->append(text.c_str());
  put8(out, 0);
}

// Layout: the count, all kinds, all chars, then for each element a marker and, if it has a set,
// its bitmap.
void putPattern(std::string* out, const Pattern& pattern) {
  const uint16_t count = std::min<uint16_t>(pattern.count, kMaxPatternElements);
  put16(out, count);
  out->append(reinterpret_cast<const char*>(pattern.kinds.data()), count);
  out->append(reinterpret_cast<const char*>(pattern.chars.data()), count);
  for (uint16_t e = 0; e < count; ++e) {
    const CharSet* set = pattern.sets[e].get();
    if (set == nullptr) {
      put8(out, kNoSet);
      continue;
    }
    put8(out, kSetFollows);
    unsigned char bitmap[kSetBitmapBytes] = {};
    // One bit per value, lowest bit first: 65 goes to byte 8, bit 1. Values 0 to 254 are stored,
    // and the loop in readPattern has the same bound.
    for (unsigned v = 0; v < 255; ++v) {
      if (set->members[v]) bitmap[v / 8] |= static_cast<unsigned char>(1u << (v % 8));
    }
    out->append(reinterpret_cast<const char*>(bitmap), sizeof bitmap);
  }
}

// The text is written even when a pattern follows, so both come back on reading.
void putTerm(std::string* out, const SearchTerm& term) {
  put8(out, term.op);
  put8(out, term.pattern ? kFormPattern : kFormPlain);
  putText(out, term.text);
  if (term.pattern) putPattern(out, *term.pattern);
}

void putGroup(std::string* out, const FlagGroup& group) {
  // The terms held are what gets written; a group always has at least one.
  const size_t held = std::min<size_t>(group.terms.size(), kMaxTerms);
  // Stores the index of the last term, not the number of terms: three terms give 2. None and one
  // both give 0.
  put8(out, static_cast<uint8_t>(held == 0 ? 0 : held - 1));
  putText(out, group.outputPath);
  putText(out, group.archivePath);
  for (int i = 0; i < kReservedGroupTexts; ++i) put8(out, 0);
  put16(out, group.flags);
  put16(out, group.attrAllSet);
  put16(out, group.attrAllClear);
  put16(out, group.attrAnySet);
  put16(out, group.attrAnyClear);
  // A stored 0 makes the reader expect one term, so an empty group gets a stand-alone OP_END term
  // with an empty text. Without it the reader would take the next group's bytes for a term.
  if (held == 0) {
    put8(out, OP_END);
    put8(out, kFormPlain);
    put8(out, 0);
    return;
  }
  for (size_t t = 0; t < held; ++t) putTerm(out, group.terms[t]);
}

// Areas and `all` blocks share this layout.
void putRecord(std::string* out, const AreaEntry& entry) {
  putText(out, entry.path);
  putText(out, entry.description);
  for (int i = 0; i < kReservedRecordTexts; ++i) put8(out, 0);
  put8(out, entry.needsText);
  put8(out, entry.typeMask);
  const size_t groups = std::min<size_t>(entry.groups.size(), kMaxGroups);
  put8(out, static_cast<uint8_t>(groups));
  put16(out, static_cast<uint16_t>(entry.spareCount));
  put16(out, static_cast<uint16_t>(entry.minMessages));
  for (size_t g = 0; g < groups; ++g) putGroup(out, entry.groups[g]);
}

void putHeader(std::string* out) {
  out->append(kSignature, kSignatureSize);
  // The count fits the byte because writeCompiled refuses more than 255 areas before it calls
  // this. On a run of several passes it covers the first pass only and is raised later.
  put8(out, static_cast<uint8_t>(config.areas.size()));
  put8(out, static_cast<uint8_t>(config.allBlocks.size()));
  for (int i = 0; i < kReservedHeaderTexts; ++i) put8(out, 0);
  putText(out, config.logFile);
  putText(out, config.archiver);
  putText(out, config.arcBatch);
  putText(out, config.arcError);
  putText(out, config.divider);
  put16(out, config.skipBlank);
  put16(out, config.originNoScan);
  put16(out, config.originNoPrint);
  put16(out, config.multiPassMemory);
  put16(out, config.multiPassActive);
  put16(out, config.localMode);
}

// The areas a preview of the passes so far would have written.
size_t datPreviewAreas = 0;

[[noreturn]] void openForWriteFailed() {
  logMessage("!Error opening compiled config file `%s' for write!", config.datPath.c_str());
  requestExit(EXIT_FILE);
}

// A compiled file that was not written to its end must not stay behind:
// a later run would take it for current.
[[noreturn]] void writeFailed(int handle) {
  // The handle is closed before the delete, so that the file is no longer held open here when it
  // is removed.
  platform::closeFile(handle);
  platform::deleteFile(config.datPath.c_str());
  logMessage("!Error writing compiled config file `%s'!", config.datPath.c_str());
  requestExit(EXIT_FILE);
}

// Deletes what earlier passes wrote, or an older file, but lets the run go on. The flag makes
// later passes return at once.
void refuse() {
  datRefused = true;
  platform::deleteFile(config.datPath.c_str());
  logMessage("!More than %u areas: compiled config file `%s' not written!", kMaxCompiledAreas,
             config.datPath.c_str());
}

// A short write counts as a failure, just as an error does.
bool writeAll(int handle, const std::string& bytes) {
  return platform::writeFile(handle, bytes.data(), bytes.size()) ==
         static_cast<long>(bytes.size());
}

// ---- reading ---------------------------------------------------------------

struct Damaged {};

// Closes the compiled file on every way out of the reader.
struct HandleGuard {
  int handle = -1;
  ~HandleGuard() {
    if (handle >= 0) platform::closeFile(handle);
  }
};

// Buffered reading with a position of its own. offset_ counts the bytes handed out, while the file
// itself may be up to a buffer further on, so only offset() gives a place where a later pass can
// resume.
class Input {
 public:
  explicit Input(int handle) : handle_(handle) {}

  bool seek(int64_t offset) {
    if (platform::seekFile(handle_, offset, platform::Whence::kStart) != offset) return false;
    offset_ = offset;
    // The buffer still holds bytes from the old position and must be dropped.
    used_ = next_ = 0;
    return true;
  }
  int64_t offset() const { return offset_; }

  // False at the end of the file.
  bool tryGet(uint8_t* byte) {
    // Both marks start at zero, so the first call fills the buffer. A read error looks the same as
    // the end of the file.
    if (next_ == used_) {
      const long got = platform::readFile(handle_, buffer_, sizeof buffer_);
      if (got <= 0) return false;
      used_ = static_cast<size_t>(got);
      next_ = 0;
    }
    *byte = buffer_[next_++];
    ++offset_;
    return true;
  }

  uint8_t get8() {
    uint8_t byte;
    if (!tryGet(&byte)) throw Damaged{};
    return byte;
  }
  uint16_t get16() {
    unsigned char bytes[2];
    bytes[0] = get8();
    bytes[1] = get8();
    return decodeFixed16(bytes);
  }
  void getBytes(uint8_t* out, size_t count) {
    for (size_t i = 0; i < count; ++i) out[i] = get8();
  }
  // The length is checked before a byte is added, so a text of exactly maxLength passes if its
  // zero byte follows. With a limit of 0 only a lone zero byte passes, which is how the reserved
  // texts are checked.
  std::string getText(size_t maxLength) {
    std::string text;
    for (;;) {
      const uint8_t byte = get8();
      if (byte == 0) return text;
      if (text.size() == maxLength) throw Damaged{};
      text.push_back(static_cast<char>(byte));
    }
  }

 private:
  int handle_;
  int64_t offset_ = 0;
  size_t used_ = 0;
  size_t next_ = 0;
  unsigned char buffer_[4096];
};

// A missing and an empty text are written alike, as one zero byte, and both come back as unset.
void setText(Text* field, const std::string& value) {
  if (value.empty()) {
    field->reset();
  } else {
    field->assign(value);
  }
}

void readPattern(Input* in, Pattern* pattern) {
  const uint16_t count = in->get16();
  // Must stay ahead of the getBytes calls, which write count bytes straight into the pattern's
  // arrays.
  if (count == 0 || count > kMaxPatternElements) throw Damaged{};
  pattern->count = count;
  in->getBytes(pattern->kinds.data(), count);
  in->getBytes(pattern->chars.data(), count);
  for (uint16_t e = 0; e < count; ++e) {
    const uint8_t marker = in->get8();
    // Leaves the element's set as it is, which is null because readTerm passes in a new pattern.
    if (marker == kNoSet) continue;
    if (marker != kSetFollows) throw Damaged{};
    uint8_t bitmap[kSetBitmapBytes];
    in->getBytes(bitmap, sizeof bitmap);
    Owned<CharSet> set{std::make_unique<CharSet>()};
    for (unsigned v = 0; v < 255; ++v) set->members[v] = (bitmap[v / 8] >> (v % 8)) & 1;
    pattern->sets[e] = std::move(set);
  }
}

void readTerm(Input* in, SearchTerm* term) {
  term->op = in->get8();
  const uint8_t form = in->get8();
  if (form != kFormPattern && form != kFormPlain) throw Damaged{};
  setText(&term->text, in->getText(kMaxRecordText));
  if (form == kFormPattern) {
    term->pattern = std::make_unique<Pattern>();
    readPattern(in, term->pattern.get());
  }
}

void readGroup(Input* in, FlagGroup* group, uint8_t position) {
  // This is an index, so the loop below runs up to and including it and reads one term even for 0.
  group->lastTerm = in->get8();
  if (group->lastTerm >= kMaxTerms) throw Damaged{};
  setText(&group->outputPath, in->getText(kMaxRecordText));
  setText(&group->archivePath, in->getText(kMaxRecordText));
  for (int i = 0; i < kReservedGroupTexts; ++i) in->getText(kMaxReservedText);
  group->flags = in->get16();
  group->attrAllSet = in->get16();
  group->attrAllClear = in->get16();
  group->attrAnySet = in->get16();
  group->attrAnyClear = in->get16();
  // These fields are not in the file and get their starting values here. Each group begins linked
  // to itself in both directions, by its position in the area.
  group->written = 0;
  group->slot = -1;
  group->nextShare = position;
  group->prevShare = position;
  group->terms.reserve(group->lastTerm + 1u);
  for (int t = 0; t <= group->lastTerm; ++t) {
    group->terms.emplace_back();
    readTerm(in, &group->terms.back());
  }
}

void readRecord(Input* in, AreaEntry* entry) {
  setText(&entry->path, in->getText(kMaxRecordText));
  setText(&entry->description, in->getText(kMaxRecordText));
  for (int i = 0; i < kReservedRecordTexts; ++i) in->getText(kMaxReservedText);
  entry->needsText = in->get8();
  entry->typeMask = in->get8();
  const uint8_t groups = in->get8();
  if (groups > kMaxGroups) throw Damaged{};
  // The words were written from signed values, and the cast brings the sign back: 0xFFFF becomes
  // -1.
  entry->spareCount = static_cast<int16_t>(in->get16());
  entry->minMessages = static_cast<int16_t>(in->get16());
  entry->groups.reserve(groups);
  for (uint8_t g = 0; g < groups; ++g) {
    entry->groups.emplace_back();
    readGroup(in, &entry->groups.back(), g);
  }
}

// The signature, counts, settings and `all` blocks; the area count.
unsigned readHeader(Input* in) {
  char signature[kSignatureSize];
  size_t length = 0;
  // Stops at the first zero byte or after 28 bytes. A zero byte too early fails on the length, and
  // other foreign bytes fail in the comparison. A file that ends before either is reported as
  // damaged, not as a wrong version.
  for (;;) {
    const uint8_t byte = in->get8();
    signature[length++] = static_cast<char>(byte);
    if (byte == 0 || length == kSignatureSize) break;
  }
  if (length != kSignatureSize || std::memcmp(signature, kSignature, kSignatureSize) != 0) {
    consolePrintf("Error!  Invalid version in compiled config file %s!\n",
                  config.datPath.c_str());
    requestExit(EXIT_CONFIG);
  }
  const unsigned areaCount = in->get8();
  const unsigned allCount = in->get8();
  if (allCount > static_cast<unsigned>(kMaxAllBlocks)) throw Damaged{};
  for (int i = 0; i < kReservedHeaderTexts; ++i) in->getText(kMaxReservedText);

  setText(&config.logFile, in->getText(kMaxSettingText));
  setText(&config.archiver, in->getText(kMaxSettingText));
  setText(&config.arcBatch, in->getText(kMaxSettingText));
  setText(&config.arcError, in->getText(kMaxSettingText));
  setText(&config.divider, in->getText(kMaxDivider));
  config.skipBlank = in->get16();
  config.originNoScan = in->get16();
  config.originNoPrint = in->get16();
  config.multiPassMemory = in->get16();
  // The writer widens this field and the next to 16 bits, so they take two bytes in the file and
  // are narrowed again here.
  config.multiPassActive = static_cast<uint8_t>(in->get16());
  config.localMode = static_cast<uint8_t>(in->get16());

  // Happens on the first pass only; later passes go on using these blocks.
  config.allBlocks.clear();
  for (unsigned b = 0; b < allCount; ++b) {
    AreaEntry block;
    readRecord(in, &block);
    config.allBlocks.push_back(std::move(block));
  }
  return areaCount;
}

// Reads this pass's part of the file.
void readPass(int handle, uint16_t passNumber) {
  Input in(handle);
  if (passNumber <= 1) {
    datAreasRead = 0;
    datResumeOffset = 0;
    areaCountOfFile = readHeader(&in);
  } else if (!in.seek(datResumeOffset)) {
    throw Damaged{};
  }

  // Lets the loop tell whether this pass has read any record yet.
  const int64_t passStart = in.offset();
  while (datAreasRead < areaCountOfFile) {
    // Noted before the memory check, so a pass that stops here resumes at the start of this
    // record. With a MultiPass value of 20000, reading stops once 21000 or less is available.
    datResumeOffset = in.offset();
    if (config.multiPassActive &&
        platform::availableMemory() <= uint32_t{config.multiPassMemory} + 1000) {
      // Nothing was read in this pass, so another one would stop at the same record without end.
      // The path, the first field of a record, is read only to name the area.
      if (datResumeOffset == passStart) {
        const std::string path = in.getText(kMaxRecordText);
        consolePrintf(
            "Not enough memory to compile area %s with given\n"
            "MultiPass value!  Either decrease MultiPass value, or\n"
            "reduce size of area.\n",
            path.c_str());
        requestExit(EXIT_MEMORY);
      }
      config.anotherPass = true;
      return;
    }
    AreaEntry area;
    readRecord(&in, &area);
    config.areas.push_back(std::move(area));
    checkAreaTaken(config.areas.back());
    ++datAreasRead;
  }
  // Every area of the file has been read, so multi-pass mode is switched off.
  datResumeOffset = in.offset();
  config.multiPassActive = 0;
}

// Compares DOS stamps: the date word, then the time word.
bool notEarlier(const FindRecord& a, const FindRecord& b) {
  // The date decides unless both are equal. Equal stamps return true, so a compiled file with the
  // same stamp as its text counts as current.
  if (a.date != b.date) return a.date > b.date;
  return a.time >= b.time;
}

}  // namespace

bool datIsCurrent() {
  if (!fileExists(config.datPath.c_str())) return false;
  FindRecord* dat = findFirst(config.datPath.c_str(), 0);
  if (dat == nullptr) return false;
  FindRecord* text = findFirst(config.configPath.c_str(), 0);
  // The configured name may lack its extension, so .CFG is tried as well. If neither is found, the
  // compiled file is not taken as current.
  if (text == nullptr) {
    const std::string withExtension = config.configPath + ".CFG";
    text = findFirst(withExtension.c_str(), 0);
  }
  const bool current = text != nullptr && notEarlier(*dat, *text);
  findClose(text);
  findClose(dat);
  return current;
}

void writeCompiled(uint16_t passNumber) {
  if (passNumber <= 1) {
    datRefused = false;
    if (config.areas.size() > kMaxCompiledAreas) {
      refuse();
      return;
    }
    // Everything is built in memory before the file is created, so the file is open only for one
    // write and a flush.
    std::string bytes;
    putHeader(&bytes);
    for (const AreaEntry& block : config.allBlocks) putRecord(&bytes, block);
    for (const AreaEntry& area : config.areas) putRecord(&bytes, area);
    const int handle = platform::createFile(config.datPath.c_str());
    if (handle < 0) openForWriteFailed();
    if (!writeAll(handle, bytes) || !platform::flushFile(handle)) writeFailed(handle);
    // The end of the file, where the next pass appends its areas.
    datResumeOffset = static_cast<int64_t>(bytes.size());
    platform::closeFile(handle);
    return;
  }

  // The file was deleted on refusal, so opening it would end the run with an error.
  if (datRefused) return;
  const int handle = platform::openFile(config.datPath.c_str(), platform::Access::kReadWrite);
  if (handle < 0) openForWriteFailed();
  unsigned char count = 0;
  if (platform::seekFile(handle, kAreaCountOffset, platform::Whence::kStart) != kAreaCountOffset ||
      platform::readFile(handle, &count, 1) != 1) {
    writeFailed(handle);
  }
  // The file's own count is the running total. With 200 areas in it and 60 in this pass, 260 is
  // over the limit and the whole file goes.
  const size_t total = count + config.areas.size();
  if (total > kMaxCompiledAreas) {
    platform::closeFile(handle);
    refuse();
    return;
  }
  std::string bytes;
  for (const AreaEntry& area : config.areas) putRecord(&bytes, area);
  const unsigned char newCount = static_cast<unsigned char>(total);
  // Writing the count moves the file position, hence the second seek to the append point. The
  // count goes in before its records, but a failure at any step deletes the file, so a count
  // without its records does not stay behind.
  if (platform::seekFile(handle, kAreaCountOffset, platform::Whence::kStart) != kAreaCountOffset ||
      platform::writeFile(handle, &newCount, 1) != 1 ||
      platform::seekFile(handle, datResumeOffset, platform::Whence::kStart) != datResumeOffset ||
      !writeAll(handle, bytes) || !platform::flushFile(handle)) {
    writeFailed(handle);
  }
  datResumeOffset += static_cast<int64_t>(bytes.size());
  platform::closeFile(handle);
}

// Applies the same area limit as writeCompiled but writes and deletes nothing. With no file to
// hold the count, the total is kept in datPreviewAreas between passes.
void previewCompiled(uint16_t passNumber) {
  if (passNumber <= 1) {
    datRefused = false;
    datPreviewAreas = 0;
  }
  if (datRefused) return;
  datPreviewAreas += config.areas.size();
  if (datPreviewAreas > kMaxCompiledAreas) {
    datRefused = true;
    logMessage("!More than %u areas: compiled config file `%s' not written!", kMaxCompiledAreas,
               config.datPath.c_str());
    return;
  }
  if (!platform::mayAppend(config.datPath.c_str())) openForWriteFailed();
}

void readCompiled(uint16_t passNumber) {
  HandleGuard file;
  file.handle = platform::openFile(config.datPath.c_str(), platform::Access::kRead);
  if (file.handle < 0) {
    logMessage("!Error opening compiled config file `%s' for read!", config.datPath.c_str());
    requestExit(EXIT_FILE);
  }
  // Each pass leaves only its own areas in config; the settings and `all` blocks from the first
  // pass stay.
  config.areas.clear();
  try {
    readPass(file.handle, passNumber);
  } catch (const Damaged&) {
    // Upper-cased in a copy, so that config.datPath keeps its spelling.
    std::string shown = config.datPath;
    asciiUpperInPlace(&shown);
    consolePrintf("Error in compiled config file `%s'!\n", shown.c_str());
    requestExit(EXIT_CONFIG);
  } catch (const OutOfDataSpace&) {
    logMessage("!Ran out of memory!\n");
    requestExit(EXIT_MEMORY);
  }
}
