#include "config/pattern.h"

#include <cstring>
#include <memory>

namespace {

constexpr uint8_t kLineMarks = PE_BOL | PE_EOL;
constexpr uint8_t kRepeats = PE_STAR | PE_PLUS;

unsigned char lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

bool isLineBreak(unsigned char c) { return c == '\r' || c == '\n' || c == 0x8D; }

void addMember(CharSet* set, unsigned c) {
  if (c < 255) set->members[c] = true;
}

// Reads the set that starts after the '[' at `p`. On success leaves `p`
// after the closing ']' and returns 0; otherwise the error result.
int compileSet(const unsigned char*& p, uint8_t* kind, CharSet* set) {
  const unsigned char* const start = p;
  bool negated = false;
  if (*p == '^') {
    negated = true;
    ++p;
  }
  if (*p == ']') return 4;
  for (;;) {
    if (*p == '\0') return 1;
    // An escaped ']' was taken as a member by the '\' below; a ']' that
    // follows a '\' here is one left over as the upper end of a range, and
    // an unescaped '\' before it still keeps the set open.
    if (*p == ']') {
      bool afterQuote = p > start && p[-1] == '\\';
      bool quoteQuoted = afterQuote && p - 1 > start && p[-2] == '\\';
      if (!afterQuote || quoteQuoted) {
        ++p;
        break;
      }
    }
    unsigned member;
    if (*p == '$') {
      *kind |= PE_EOL;
      ++p;
      continue;
    }
    if (*p == '^') {
      *kind |= PE_BOL;
      ++p;
      continue;
    }
    if (*p == '\\') {
      ++p;
      if (*p == '\0') return 1;
    }
    member = *p++;
    if (*p == '-') {
      ++p;
      if (*p == '\0') return 1;
      unsigned upper = *p++;
      for (unsigned c = member; c <= upper; ++c) addMember(set, c);
    } else {
      addMember(set, member);
    }
  }
  if (negated) {
    for (bool& m : set->members) m = !m;
  }
  return 0;
}

struct Step {
  bool matched;
  size_t end;  // where the element's match ends
};

// One element, once, at a position that is not the end of the text.
Step tryOnce(const unsigned char* text, size_t pos, uint8_t kind, uint8_t ch, const CharSet* set) {
  const unsigned char c = text[pos];
  if (c == '\0') return {false, pos};
  if (kind & kLineMarks) {
    if (isLineBreak(c)) {
      size_t end = pos;
      while (isLineBreak(text[end])) ++end;
      return {true, end};
    }
    if (pos == 0) return {true, pos};
  }
  const unsigned char folded = lower(c);
  if (((kind & PE_CHAR) && folded == ch) || ((kind & PE_SET) && set != nullptr && set->has(folded)) ||
      (kind & PE_ANY)) {
    return {true, pos + 1};
  }
  return {false, pos};
}

// Advances past one character, a double-byte one counting as one.
size_t charLength(const unsigned char* s) {
  if (s[0] >= 0x81 && s[0] <= 0xFE &&
      ((s[1] >= 0x40 && s[1] <= 0x7E) || (s[1] >= 0xA1 && s[1] <= 0xFE))) {
    return 2;
  }
  return 1;
}

unsigned char upper(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c;
}

bool sameChar(const unsigned char* a, size_t aLength, const unsigned char* b, size_t bLength) {
  if (aLength != bLength) return false;
  if (aLength == 1) return upper(a[0]) == upper(b[0]);
  return a[0] == b[0] && a[1] == b[1];
}

// ---- the quick test for absence ----------------------------------------
//
// A yes from either search needs some run of characters to stand in the
// text as consecutive bytes, ASCII case aside: the whole term for findText
// (double-byte characters compare byte for byte, and folding them as well
// only widens the test), and for matchPattern every run of plain elements,
// each of which matches one byte right after the one before it. (The byte a
// repeat on the first element skips lies outside every such run.) Looking
// for such a run many bytes at a time turns most texts down before the
// character-by-character walk, whose answers it leaves alone: it only ever
// says "absent" when the walk would say no.

constexpr size_t kNeedleMax = 32;  // a longer run is looked for by its first bytes
constexpr size_t kBlock = 64;      // candidate starts tested together

// A byte b of the text stands for needle byte c when lower(b) == c, as the
// searches compare: for a small letter that is (b | 0x20) == c, otherwise
// b == c (a capital in a damaged pattern then passes the quick test only to
// fail the full one).
struct Needle {
  unsigned char bytes[kNeedleMax];
  size_t length = 0;
  size_t probeA = 0;  // two positions, of rare bytes, tested first
  size_t probeB = 0;
};

unsigned char caseBit(unsigned char c) { return (c >= 'a' && c <= 'z') ? 0x20 : 0; }

// How often a byte turns up in message text: higher is more often.
struct Commonness {
  uint8_t of[256] = {};
  constexpr Commonness() {
    const char kRareToCommon[] = "zqjxkvbpygfwmucldrhsnioate \r";
    for (size_t i = 0; kRareToCommon[i] != '\0'; ++i) {
      of[static_cast<unsigned char>(kRareToCommon[i])] = static_cast<uint8_t>(i + 1);
    }
  }
};
constexpr Commonness kCommonness;

int commonness(unsigned char c) { return kCommonness.of[c]; }

// The rarest byte and the next rarest at another position (the same one for
// a needle of one byte). Any two positions give the same answers; rare ones
// leave fewer candidates to check.
void chooseProbes(Needle* needle) {
  int rarest = 256;
  int next = 256;
  for (size_t i = 0; i < needle->length; ++i) {
    const int c = commonness(needle->bytes[i]);
    if (c < rarest) {
      next = rarest;
      needle->probeB = needle->probeA;
      rarest = c;
      needle->probeA = i;
    } else if (c < next) {
      next = c;
      needle->probeB = i;
    }
  }
}

bool needleAt(const unsigned char* text, const Needle& needle) {
  for (size_t k = 0; k < needle.length; ++k) {
    if (lower(text[k]) != needle.bytes[k]) return false;
  }
  return true;
}

// Whether the needle stands in the first `length` bytes of `text`.
bool mayOccur(const unsigned char* text, size_t length, const Needle& needle) {
  if (needle.length == 0) return true;
  if (needle.length > length) return false;
  const size_t starts = length - needle.length + 1;
  const unsigned char* const a = text + needle.probeA;
  const unsigned char* const b = text + needle.probeB;
  const unsigned char charA = needle.bytes[needle.probeA];
  const unsigned char charB = needle.bytes[needle.probeB];
  const unsigned char bitA = caseBit(charA);
  const unsigned char bitB = caseBit(charB);
  auto occursFrom = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if ((a[i] | bitA) == charA && needleAt(text + i, needle)) return true;
    }
    return false;
  };
  if (starts < kBlock) return occursFrom(0, starts);
  // Whole blocks, the last one drawn back to end at the last start, so that
  // no start is left to a byte-by-byte tail.
  for (size_t start = 0;;) {
    // Written so that the compiler can test a block in a few vector steps. A
    // byte that is zero marks a start where both probes stand.
    unsigned char least = 0xFF;
    for (size_t i = 0; i < kBlock; ++i) {
      const unsigned char miss = static_cast<unsigned char>(((a[start + i] | bitA) ^ charA) |
                                                            ((b[start + i] | bitB) ^ charB));
      least = miss < least ? miss : least;
    }
    if (least == 0 && occursFrom(start, start + kBlock)) return true;
    if (start + kBlock == starts) return false;
    start = start + 2 * kBlock <= starts ? start + kBlock : starts - kBlock;
  }
}

// A needle of the pattern's longest run of plain characters.
Needle patternNeedle(const Pattern& pattern, int count) {
  int bestStart = 0;
  const int bestLength = longestPlainRun(pattern, count, &bestStart);
  Needle needle;
  needle.length = static_cast<size_t>(bestLength) < kNeedleMax ? bestLength : kNeedleMax;
  for (size_t k = 0; k < needle.length; ++k) needle.bytes[k] = pattern.chars[bestStart + k];
  if (needle.length > 0) chooseProbes(&needle);
  return needle;
}

Needle termNeedle(const unsigned char* term) {
  Needle needle;
  while (needle.length < kNeedleMax && term[needle.length] != '\0') {
    needle.bytes[needle.length] = lower(term[needle.length]);
    ++needle.length;
  }
  if (needle.length > 0) chooseProbes(&needle);
  return needle;
}

}  // namespace

int compilePattern(const char* expression, Pattern* pattern) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(expression);
  int n = 0;
  while (*p != '\0' && n < kMaxPatternElements) {
    const unsigned char c = *p++;
    switch (c) {
      case '^': pattern->kinds[n++] = PE_BOL; break;
      case '$': pattern->kinds[n++] = PE_EOL; break;
      case '.': pattern->kinds[n++] = PE_ANY; break;
      case '*':
      case '+':
        if (n == 0) return 3;
        if (pattern->kinds[n - 1] & kRepeats) return 5;
        pattern->kinds[n - 1] |= (c == '*') ? PE_STAR : PE_PLUS;
        break;
      case '\\':
        if (*p == '\0') return 2;
        pattern->kinds[n] = PE_CHAR;
        pattern->chars[n++] = *p++;
        break;
      case '[': {
        // May throw OutOfDataSpace; the reader turns that into its stop.
        pattern->sets[n] = std::make_unique<CharSet>();
        pattern->kinds[n] = PE_SET;
        int result = compileSet(p, &pattern->kinds[n], pattern->sets[n].get());
        if (result != 0) return result;
        ++n;
        break;
      }
      default:
        pattern->kinds[n] = PE_CHAR;
        pattern->chars[n++] = c;
        break;
    }
    pattern->count = static_cast<uint16_t>(n);
  }
  pattern->count = static_cast<uint16_t>(n);
  return 0;
}

bool matchPattern(const char* text, const Pattern& pattern) {
  return matchPattern(text, strlen(text), pattern);
}

bool matchPattern(const char* textChars, size_t textLength, const Pattern& pattern) {
  const unsigned char* text = reinterpret_cast<const unsigned char*>(textChars);
  const int count = pattern.count <= kMaxPatternElements ? pattern.count : kMaxPatternElements;
  if (count == 0) return false;
  if (!mayOccur(text, textLength, patternNeedle(pattern, count))) return false;
  const bool plainFirst = pattern.kinds[0] == PE_CHAR;
  const uint8_t firstChar = pattern.chars[0];
  size_t pos = 0;
  int e = 0;
  while (text[pos] != '\0') {
    if (e == 0 && plainFirst) {
      // A plain first element fails, one byte at a time, up to the next byte
      // it matches.
      while (text[pos] != '\0' && lower(text[pos]) != firstChar) ++pos;
      if (text[pos] == '\0') break;
    }
    const uint8_t kind = pattern.kinds[e];
    const uint8_t ch = pattern.chars[e];
    const CharSet* set = pattern.sets[e].get();
    Step step = tryOnce(text, pos, kind, ch, set);
    if (step.matched && (kind & kRepeats)) {
      // Greedy, never giving back. A match that consumes nothing (the line
      // start at the first character) ends the run where it stands.
      size_t at = pos;
      while (step.matched && step.end > at) {
        at = step.end;
        step = tryOnce(text, at, kind, ch, set);
      }
      step = {true, at};
      if (e == 0 && text[at] != '\0') ++step.end;
    } else if (!step.matched && (kind & PE_STAR)) {
      step = {true, pos};
      if (e == 0) ++step.end;  // pos is not the end here
    }

    if (step.matched) {
      pos = step.end;
      if (++e == count) return true;
    } else if (e == 0) {
      pos += 1;
    } else {
      e = 0;
      // Only a line mark at the first character matches without consuming;
      // restarting there would find it again and never move on.
      if (pos == 0) pos += 1;
    }
  }
  return e == count - 1 && (pattern.kinds[e] & kLineMarks) != 0;
}

bool findText(const char* text, const char* term, const char** where) {
  if (text == nullptr) return false;
  return findText(text, strlen(text), term, where);
}

bool findText(const char* textChars, size_t textLength, const char* termChars,
              const char** where) {
  if (textChars == nullptr) return false;
  const unsigned char* text = reinterpret_cast<const unsigned char*>(textChars);
  const unsigned char* term = reinterpret_cast<const unsigned char*>(
      termChars != nullptr ? termChars : "");
  // A text shorter than a block is walked at once: setting up the quick
  // test would cost about as much as the walk.
  if (textLength >= kBlock && !mayOccur(text, textLength, termNeedle(term))) return false;
  // A byte below 0x81 (or 0xFF) at a character boundary is a character of
  // its own; while the term position is at its start, such bytes that
  // differ from the term's first character change nothing. (An empty term
  // is found at the first character, so nothing is skipped for it.)
  const bool skipping = term[0] != '\0';
  const bool singleFirst = skipping && charLength(term) == 1;
  const unsigned char firstUpper = upper(term[0]);
  size_t t = 0;
  size_t start = 0;
  for (size_t pos = 0; text[pos] != '\0';) {
    if (t == 0 && skipping) {
      for (;;) {
        const unsigned char c = text[pos];
        if (c == '\0' || (c >= 0x81 && c != 0xFF)) break;
        if (singleFirst && upper(c) == firstUpper) break;
        ++pos;
      }
      if (text[pos] == '\0') break;
    }
    const size_t length = charLength(text + pos);
    for (int pass = 0; pass < 2; ++pass) {
      const size_t termLength = charLength(term + t);
      if (term[t] != '\0' && sameChar(text + pos, length, term + t, termLength)) {
        if (t == 0) start = pos;
        t += termLength;
        break;
      }
      if (t == 0) break;
      t = 0;
    }
    pos += length;
    if (term[t] == '\0') {
      if (where != nullptr) *where = textChars + (t == 0 ? pos - length : start);
      return true;
    }
  }
  return false;
}

int longestPlainRun(const Pattern& pattern, int count, int* start) {
  int bestStart = 0;
  int bestLength = 0;
  for (int e = 0; e < count;) {
    if (pattern.kinds[e] != PE_CHAR) {
      ++e;
      continue;
    }
    int end = e;
    while (end < count && pattern.kinds[end] == PE_CHAR) ++end;
    if (end - e > bestLength) {
      bestStart = e;
      bestLength = end - e;
    }
    e = end;
  }
  *start = bestStart;
  return bestLength;
}
