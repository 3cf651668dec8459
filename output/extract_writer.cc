#include "output/extract_writer.h"

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "status/exit.h"
#include "status/log.h"
#include "platform/file.h"
#include "support/dates.h"
#include "support/net_address.h"
#include "support/word_bytes.h"

const char* const attributeNames[16] = {
    "Pvt ",  "Crash ",  "Rec'd ",   "Sent ", "w/File ",  "Frwd ",  "Orphan ", "Kill ",
    "",      "Hold ",   "MsgXx2",   "FReq ", "RcptReq ", "Rcpt",   "AudtReq ", "UpdReq ",
};

namespace {

const char kDiskFull[] = "!Disk full?";

constexpr int kLineWidth = 79;
constexpr size_t kFormatBuffer = 256;
// Room for a name of 36 characters and the widest address, with its NUL.
constexpr size_t kPersonTextSize = 96;
// formatStamp's longest date, "31 ??? 207 31:63:62", and its NUL.
constexpr size_t kBlockDateSize = 20;

constexpr unsigned char kCR = 0x0D;
constexpr unsigned char kLF = 0x0A;
constexpr unsigned char kSoftCR = 0x8D;
constexpr unsigned char kControl = 0x01;

// A header line composed in place: what passes `limit` characters is
// dropped, as the line is cut at column 79; the line break after it is not.
class LineText {
 public:
  LineText(char* out, size_t limit) : out_(out), limit_(limit) {}

  LineText& add(const char* text, size_t length) {
    length = std::min(length, limit_ - length_);
    memcpy(out_ + length_, text, length);
    length_ += length;
    return *this;
  }
  LineText& add(const char* text) { return add(text, strnlen(text, limit_ - length_)); }
  // The text, then spaces up to `width` columns.
  LineText& padded(const char* text, size_t length, size_t width) {
    add(text, length);
    if (length < width) {
      const size_t n = std::min(width - length, limit_ - length_);
      memset(out_ + length_, ' ', n);
      length_ += n;
    }
    return *this;
  }
  LineText& number(unsigned value, size_t minDigits = 1) {
    char digits[12];
    size_t n = 0;
    do {
      digits[sizeof digits - ++n] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n < minDigits) digits[sizeof digits - ++n] = '0';
    return add(digits + sizeof digits - n, n);
  }
  LineText& character(char c) { return add(&c, 1); }
  size_t length() const { return length_; }
  // Adds the line's ending and its NUL.
  void end(const char* ending) {
    const size_t n = strlen(ending);
    memcpy(out_ + length_, ending, n + 1);
  }

 private:
  char* out_;
  size_t limit_;
  size_t length_ = 0;
};

// "name (zone:net/node.point)" in a net area, the name alone elsewhere; the
// name is a header field, which need not hold its NUL.
size_t personText(char* out, const char* name, size_t nameSize, const NetAddress& address,
                  uint8_t typeMask) {
  LineText text(out, kPersonTextSize - 1);
  text.add(name, strnlen(name, nameSize));
  if (typeMask == AT_NETAREA) {
    text.add(" (").number(address.zone).character(':').number(address.net);
    text.character('/').number(address.node);
    if (address.point != 0) text.character('.').number(address.point);
    text.character(')');
  }
  text.end("");
  return text.length();
}

// --- the starts of blocks not yet handed on -------------------------------

struct PendingBlocks {
  int handle;
  std::vector<int64_t> starts;  // in file order
};

// One entry per extract file open for writing (at most the eleven slots).
std::vector<PendingBlocks>& pendingBlocks() {
  static std::vector<PendingBlocks> all;
  return all;
}

// Past this many blocks in one buffer a flush is forced, which keeps the
// list short on a run that extracts without deleting.
constexpr size_t kMaxPendingBlocks = 64;

PendingBlocks* pendingFor(int handle) {
  for (PendingBlocks& p : pendingBlocks()) {
    if (p.handle == handle) return &p;
  }
  return nullptr;
}

void forgetPending(int handle) {
  auto& all = pendingBlocks();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].handle == handle) {
      all.erase(all.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

// Writes are appended in order, so whatever length the failed write left is
// a prefix of the blocks: every block that starts at or below it and ends
// there is whole, and the rest goes.
void cutBack(const PendingBlocks& pending) {
  const int64_t length = platform::fileLength(pending.handle);
  if (length < 0) return;
  int64_t keep = -1;
  for (int64_t start : pending.starts) {
    if (start <= length) keep = start;
  }
  if (keep >= 0 && keep < length) platform::truncateFile(pending.handle, keep);
}

bool isLineEnd(unsigned char c) { return c == kCR || c == kLF || c == kSoftCR; }

// The characters the body keeps: 7-bit text and tabs.
bool isKept(unsigned char c) { return (c >= 0x20 && c <= 0x7F) || c == '\t'; }

// Bytes below 0x20 or above 0x7F. A byte below 0x20 borrows in the
// subtraction, which may mark bytes above it as well, but the first one
// marked is always one of them.
uint64_t outside7BitText(uint64_t x) { return (x | ((x - 0x20 * kEveryByte) & ~x)) & kHighBits; }

// The offset just after the last space or tab among the `n` bytes at `p`;
// 0 when there is none.
size_t afterLastBlank(const unsigned char* p, size_t n) {
  for (; n >= 8; n -= 8) {
    const uint64_t x = loadEight(p + n - 8);
    const uint64_t blanks = bytesEqual(x, ' ') | bytesEqual(x, '\t');
    if (blanks != 0) return n - 8 + lastMarked(blanks) + 1;
  }
  while (n > 0 && p[n - 1] != ' ' && p[n - 1] != '\t') --n;
  return n;
}

// The body copy of one block. Positions are offsets into `text`; a look
// before offset 0 finds nothing.
class BodyCopy {
 public:
  BodyCopy(const char* text, const BodyRules& rules, ExtractStream* out)
      : text_(reinterpret_cast<const unsigned char*>(text)),
        textLength_(strlen(text)),
        rules_(rules),
        out_(out) {}

  void run();

 private:
  unsigned char at(size_t i) const { return text_[i]; }
  bool before(size_t i, size_t back, unsigned char c) const {
    return i >= back && text_[i - back] == c;
  }
  bool startsWith(size_t i, const char* word) const;
  size_t startPosition() const;
  bool tearBeforeOrigin(size_t i) const;
  bool blankReturn(size_t i) const;
  size_t keptLength(size_t i, size_t most) const;
  size_t keepRun(size_t i);
  void keep(char c) {
    line_[length_++] = c;
    if (length_ > kLineWidth) wrap();
    if (c == ' ' || c == '\t') wordStart_ = length_;
  }
  void wrap();
  // Hands on the current line, with a line break when asked, in one write.
  void endLine(bool lineBreak) {
    if (lineBreak) line_[length_++] = '\n';
    out_->write(line_, static_cast<size_t>(length_));
    length_ = 0;
    wordStart_ = 0;
  }
  void lineBreak() { out_->write("\n", 1); }

  const unsigned char* text_;
  size_t textLength_;
  BodyRules rules_;
  ExtractStream* out_;
  size_t start_ = 0;
  // The output line being composed: the words already ended by a space or
  // tab, then from wordStart_ the pending word. Never longer than one line
  // plus the character that overflows it (see wrap()) and a line break.
  char line_[kLineWidth + 2];
  int length_ = 0;
  int wordStart_ = 0;
};

// Compares byte by byte, so it never reads past the text's NUL.
bool BodyCopy::startsWith(size_t i, const char* word) const {
  for (size_t k = 0; word[k] != '\0'; ++k) {
    if (text_[i + k] != static_cast<unsigned char>(word[k])) return false;
  }
  return true;
}

// An "AREA:" line at the very start belongs to the transport, not the text.
size_t BodyCopy::startPosition() const {
  if (!startsWith(0, "AREA:")) return 0;
  size_t i = 5;
  while (at(i) != 0 && !isLineEnd(at(i))) ++i;
  while (at(i) != 0 && isLineEnd(at(i))) ++i;
  return i;
}

// At a dash that follows a line end: whether a tear line here is followed by
// an origin line. Reaching the end of the text fails the test.
bool BodyCopy::tearBeforeOrigin(size_t i) const {
  if (i == 0 || !isLineEnd(at(i - 1))) return false;
  if (at(i + 1) != '-' || at(i + 2) != '-') return false;
  unsigned char after = at(i + 3);
  if (after != ' ' && after != kCR && after != kLF) return false;
  size_t p = (after == kCR || after == kLF) ? i + 2 : i + 3;
  for (;;) {
    if (at(p) == 0) return false;
    ++p;
    if (at(p - 1) == kLF || at(p) == kCR || at(p) == kSoftCR) break;
  }
  if (at(p) == 0) return false;
  ++p;
  while (at(p) != 0 && isLineEnd(at(p))) ++p;
  if (at(p) != ' ' || at(p + 1) == 0 || at(p + 2) != ' ') return false;
  return startsWith(p + 3, "Origin:");
}

// With skipBlank: a CR that ends an empty line (or a line of one character
// right after a line end) is dropped.
bool BodyCopy::blankReturn(size_t i) const {
  bool blank = i == start_ || i == start_ + 1 || before(i, 1, kCR) || before(i, 1, kLF) ||
               before(i, 2, kCR) || before(i, 2, kLF);
  if (!blank) return false;
  // Keep the blank line that stands before a tear line.
  if (rules_.originNoPrint && (at(i + 1) == '-' || (at(i + 1) != 0 && at(i + 2) == '-'))) {
    return false;
  }
  return true;
}

// The character just kept stands in column 80: the line ends before the
// pending word, which moves down whole; a word that has the line to itself
// gives it its first 79 characters and carries on below. A space that moved
// down alone is dropped.
void BodyCopy::wrap() {
  const int cut = wordStart_ > 0 ? wordStart_ : kLineWidth;
  out_->write(line_, static_cast<size_t>(cut));
  lineBreak();
  int from = cut;
  while (from < length_ && line_[from] == ' ') ++from;
  memmove(line_, line_ + from, static_cast<size_t>(length_ - from));
  length_ -= from;
  wordStart_ = 0;
}

// How many characters from `i` on, at most `most`, are kept ones: eight at a
// time while they are plain 7-bit text, then one by one.
size_t BodyCopy::keptLength(size_t i, size_t most) const {
  const size_t limit = std::min(most, textLength_ - i);
  const unsigned char* p = text_ + i;
  // Eight bytes may be read up to the text's NUL, past `limit`.
  const size_t readable = textLength_ + 1 - i;
  const size_t wordsEnd = std::min(limit, readable >= 8 ? readable - 7 : 0);
  size_t n = 0;
  while (n < wordsEnd) {
    const uint64_t outside = outside7BitText(loadEight(p + n));
    if (outside == 0) {
      n += 8;
      continue;
    }
    n += firstMarked(outside);
    if (n >= limit || p[n] != '\t') return std::min(n, limit);
    ++n;
  }
  if (n >= limit) return limit;
  while (n < limit && isKept(p[n])) ++n;
  return n;
}

// Keeps the run of kept characters at `i` and returns where it ends: as
// keep() would one by one, but a line's worth at a time. Until the line is
// full nothing wraps, so the characters are copied as they come and the
// last space or tab among them starts the pending word; the character that
// reaches column 80 goes through keep().
size_t BodyCopy::keepRun(size_t i) {
  for (;;) {
    const size_t room = static_cast<size_t>(kLineWidth - length_);
    const size_t n = keptLength(i, room);
    memcpy(line_ + length_, text_ + i, n);
    if (const size_t blank = afterLastBlank(text_ + i, n); blank > 0) {
      wordStart_ = length_ + static_cast<int>(blank);
    }
    length_ += static_cast<int>(n);
    i += n;
    if (n < room || !isKept(at(i))) return i;
    keep(static_cast<char>(at(i)));
    ++i;
  }
}

void BodyCopy::run() {
  start_ = startPosition();
  size_t i = start_;
  for (;;) {
    unsigned char c = at(i);
    if (c == 0) break;
    if (c == 'S' && before(i, 1, kLF) && startsWith(i, "SEEN-BY: ")) break;
    if (c == '-' && rules_.originNoPrint && tearBeforeOrigin(i)) break;
    if (isKept(c)) {
      // The rest of a run of kept characters: none of them follows a line
      // end, so none can start a seen-by or a tear line.
      i = keepRun(i);
    } else if (c == kCR) {
      if (!(rules_.skipBlank && blankReturn(i))) endLine(true);
      ++i;
    } else if (c == kControl) {
      while (at(i) != 0 && at(i) != kCR && at(i) != kSoftCR) ++i;
      if (at(i) != 0) ++i;
    } else {
      ++i;
    }
  }
  endLine(false);
  const size_t stop = i;
  if (!before(stop, 2, kCR)) lineBreak();
  if (!before(stop, 4, kCR)) lineBreak();
  out_->write(rules_.divider);
  out_->write("\n\n", 2);
}

}  // namespace

size_t formatAttributes(uint32_t attributes, char* out) {
  size_t length = 0;
  for (int bit = 0; bit < 16; ++bit) {
    if ((attributes & (1u << bit)) == 0) continue;
    size_t n = strlen(attributeNames[bit]);
    memcpy(out + length, attributeNames[bit], n);
    length += n;
  }
  out[length] = '\0';
  return length;
}

int writeFormatted(int handle, const char* format, ...) {
  char buffer[kFormatBuffer];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) return -1;
  long written = platform::writeFile(handle, buffer, static_cast<size_t>(n));
  if (written != n) return -1;
  return n;
}

void ExtractStream::writeOn(const char* data, size_t length) {
  while (length > 0) {
    if (used_ == sizeof buffer_) flush();
    size_t n = sizeof buffer_ - used_;
    if (n > length) n = length;
    memcpy(buffer_ + used_, data, n);
    used_ += n;
    data += n;
    length -= n;
  }
}

void ExtractStream::write(const char* text) { write(text, strlen(text)); }

bool ExtractStream::flush() {
  if (used_ > 0 && !deliver(buffer_, used_)) failed_ = true;
  used_ = 0;
  return !failed_;
}

bool ExtractStream::deliver(const char* data, size_t length) {
  return platform::writeFile(handle_, data, length) == static_cast<long>(length);
}

BodyRules bodyRulesFromConfig() {
  BodyRules rules;
  rules.divider = config.divider.c_str();
  rules.skipBlank = config.skipBlank != 0;
  rules.originNoPrint = config.originNoPrint != 0;
  return rules;
}

void composeHeader(const MsgHeader& header, const AreaEntry& area, HeaderLines* lines) {
  char sender[kPersonTextSize];
  char addressee[kPersonTextSize];
  const size_t senderLength =
      personText(sender, header.fromName, sizeof header.fromName, header.origAddr, area.typeMask);
  const size_t addresseeLength =
      personText(addressee, header.toName, sizeof header.toName, header.destAddr, area.typeMask);
  const size_t subjectLength = strnlen(header.subject, sizeof header.subject);
  char date[kBlockDateSize];
  const size_t dateLength = strlen(formatStamp(header.dateWritten, date));
  char attributes[kAttributeTextSize];
  const size_t attributesLength = formatAttributes(header.attributes, attributes);

  // The first line is cut at column 79, and so is the third where it shows
  // the attributes; without them it shows at most 72 characters of the
  // subject. The second, of a person and a date, never comes near the end
  // of its buffer.
  const bool described = area.description.present();
  LineText first(lines->first, kLineWidth);
  first.add("From:    ").padded(sender, senderLength, 38);
  LineText second(lines->second, sizeof lines->second - 2);
  second.add("To:      ").padded(addressee, addresseeLength, 38).character(' ');
  LineText third(lines->third, described ? size_t{kLineWidth} : sizeof lines->third - 3);
  third.add("Subject: ");
  if (described) {
    first.add(" Area: ").add(area.description.c_str());
    second.add(date, std::min<size_t>(dateLength, 20));
    third.padded(header.subject, subjectLength, 39).add(attributes, attributesLength);
  } else {
    first.character(' ').add(attributes, attributesLength);
    second.add(date, dateLength);
    third.add(header.subject, std::min<size_t>(subjectLength, 72));
  }
  first.end("\n");
  second.end("\n");
  third.end("\n\n");
}

void copyBody(const char* text, const BodyRules& rules, ExtractStream* out) {
  BodyCopy(text, rules, out).run();
}

namespace {

uint64_t blocksWritten = 0;

}  // namespace

uint64_t extractBlocksWritten() { return blocksWritten; }

int writeExtract(int handle, const MsgHeader& header, const char* text, const AreaEntry& area) {
  ++blocksWritten;
  HeaderLines lines;
  composeHeader(header, area, &lines);

  PendingBlocks* pending = pendingFor(handle);
  if (pending != nullptr && pending->starts.size() >= kMaxPendingBlocks) {
    flushExtract(handle);
    pending = pendingFor(handle);
  }
  const int64_t start = platform::tellFile(handle);
  if (pending == nullptr) {
    pendingBlocks().push_back(PendingBlocks{handle, {}});
    pending = &pendingBlocks().back();
  } else if (!pending->starts.empty() && start < pending->starts.back()) {
    // Blocks only ever follow one another: the handle number is another
    // file's now, one closed without closeExtract.
    pending->starts.clear();
  }
  pending->starts.push_back(start);

  // The block goes to the handle in one write.
  ExtractStream stream(handle);
  const size_t firstLength = strlen(lines.first);
  stream.write(lines.first, firstLength);
  stream.write(lines.second);
  stream.write(lines.third);
  copyBody(text != nullptr ? text : "", bodyRulesFromConfig(), &stream);
  // A block cut short by a full disk must stop the run here, before a
  // delete request can remove the only complete copy of the message.
  if (!stream.flush()) reportDiskFull();
  return static_cast<int>(firstLength);
}

void flushExtract(int handle) {
  if (!platform::flushFile(handle)) reportDiskFull();
  if (PendingBlocks* pending = pendingFor(handle)) pending->starts.clear();
}

void closeExtract(int handle) {
  flushExtract(handle);
  forgetPending(handle);
  platform::closeFile(handle);
}

void reportDiskFull() {
  for (const PendingBlocks& pending : pendingBlocks()) {
    if (!platform::flushFile(pending.handle)) cutBack(pending);
  }
  pendingBlocks().clear();
  logMessage("%s", kDiskFull);
  requestExit(EXIT_FILE);
}
