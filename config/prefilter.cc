#include "config/prefilter.h"

#include <cstring>

#include "config/pattern.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUARLO_PREFILTER_X86 1
#endif

namespace {

// A byte of the text stands for a needle byte when its lower-case form is
// that byte, as both searches compare: the byte itself, and for a small
// letter also its capital, whose high nibble is two less.
unsigned char lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// How often a byte turns up in message text, higher meaning more often; the
// tested bytes of a needle are its rarest three in a row, so that common
// words start few byte-by-byte checks.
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

size_t rarestWindow(const std::string& bytes, size_t window) {
  if (bytes.size() <= window) return 0;
  size_t best = 0;
  int bestScore = 1 << 30;
  for (size_t start = 0; start + window <= bytes.size(); ++start) {
    int score = 0;
    for (size_t k = 0; k < window; ++k) {
      score += kCommonness.of[static_cast<unsigned char>(bytes[start + k])];
    }
    if (score < bestScore) {
      bestScore = score;
      best = start;
    }
  }
  return best;
}

}  // namespace

struct Prefilter::ScanState {
  NeedleHits* hits;
  size_t left;                  // needles not found yet
  uint8_t live;                 // buckets that still have some of them
};

namespace {

#if QUARLO_PREFILTER_X86
// What the processor runs, asked once.
struct Support {
  bool ssse3;
  bool avx2;
};

const Support& support() {
  static const Support answer = [] {
    __builtin_cpu_init();
    return Support{__builtin_cpu_supports("ssse3") != 0, __builtin_cpu_supports("avx2") != 0};
  }();
  return answer;
}
#endif

}  // namespace

bool Prefilter::supported(Kernel kernel) {
  switch (kernel) {
    case Kernel::Scalar:
      return true;
#if QUARLO_PREFILTER_X86
    case Kernel::Ssse3:
      return support().ssse3;
    case Kernel::Avx2:
      return support().avx2;
#else
    default:
      return false;
#endif
  }
  return false;
}

Prefilter::Kernel Prefilter::bestKernel() {
  static const Kernel best = supported(Kernel::Avx2)    ? Kernel::Avx2
                             : supported(Kernel::Ssse3) ? Kernel::Ssse3
                                                        : Kernel::Scalar;
  return best;
}

size_t Prefilter::addTerm(const char* term) {
  std::string bytes;
  for (const char* p = term; p != nullptr && *p != '\0'; ++p) {
    bytes += static_cast<char>(lower(static_cast<unsigned char>(*p)));
  }
  return add(std::move(bytes));
}

size_t Prefilter::addPattern(const Pattern& pattern) {
  // Only a plain element matches exactly one byte right after the one
  // before it; its character is compared with the lower-case form of the
  // text byte, as the needle check does.
  const int count = pattern.count <= kMaxPatternElements ? pattern.count : kMaxPatternElements;
  int bestStart = 0;
  const int bestLength = longestPlainRun(pattern, count, &bestStart);
  std::string bytes;
  for (int e = bestStart; e < bestStart + bestLength; ++e) bytes += static_cast<char>(pattern.chars[e]);
  return add(std::move(bytes));
}

size_t Prefilter::add(std::string bytes) {
  const size_t index = needles_.size();
  Needle needle;
  needle.window = rarestWindow(bytes, kWindow);
  needle.bytes = std::move(bytes);
  if (needle.bytes.empty()) {
    always_.push_back(index);
    needles_.push_back(std::move(needle));
    return index;
  }
  // The bucket with the fewest needles: fewer needles share a bucket's
  // table bits, fewer positions start a check.
  int bucket = 0;
  for (int b = 1; b < kBuckets; ++b) {
    if (buckets_[b].size() < buckets_[bucket].size()) bucket = b;
  }
  buckets_[bucket].push_back(index);
  const uint8_t bit = static_cast<uint8_t>(1u << bucket);
  liveBuckets_ |= bit;
  for (int k = 0; k < kWindow; ++k) {
    if (needle.window + k < needle.bytes.size()) {
      const unsigned char c = static_cast<unsigned char>(needle.bytes[needle.window + k]);
      for (int lane = 0; lane < 32; lane += 16) {
        low_[k][lane + (c & 0x0F)] |= bit;
        high_[k][lane + (c >> 4)] |= bit;
        if (c >= 'a' && c <= 'z') high_[k][lane + ((c - 32) >> 4)] |= bit;
      }
    } else {
      // A needle shorter than the window: any byte will do here.
      for (int n = 0; n < 32; ++n) {
        low_[k][n] |= bit;
        high_[k][n] |= bit;
      }
    }
  }
  for (int k = 0; k < kWindow; ++k) {
    for (int n = 8; n < 16; ++n) highBytes_ = highBytes_ || high_[k][n] != 0;
  }
  shortNeedles_ = shortNeedles_ || needle.bytes.size() < kWindow;
  needles_.push_back(std::move(needle));
  return index;
}

void Prefilter::verify(const unsigned char* text, size_t length, size_t pos, uint8_t bits,
                       ScanState* state) const {
  while (bits != 0) {
    const int bucket = __builtin_ctz(bits);
    bits = static_cast<uint8_t>(bits & (bits - 1));
    for (size_t index : buckets_[bucket]) {
      if (state->hits->has(index)) continue;
      const Needle& needle = needles_[index];
      if (pos < needle.window) continue;
      const size_t start = pos - needle.window;
      if (needle.bytes.size() > length - start) continue;
      size_t k = 0;
      while (k < needle.bytes.size() &&
             lower(text[start + k]) == static_cast<unsigned char>(needle.bytes[k])) {
        ++k;
      }
      if (k < needle.bytes.size()) continue;
      state->hits->set(index);
      --state->left;
      bool more = false;
      for (size_t other : buckets_[bucket]) more = more || !state->hits->has(other);
      if (!more) state->live &= static_cast<uint8_t>(~(1u << bucket));
    }
  }
}

void Prefilter::verifyAll(const unsigned char* text, size_t length, size_t base,
                          const uint8_t* at, uint64_t found, ScanState* state) const {
  for (; found != 0 && state->left > 0; found &= found - 1) {
    const int j = __builtin_ctzll(found);
    const uint8_t live = at[j] & state->live;
    if (live != 0) verify(text, length, base + static_cast<size_t>(j), live, state);
  }
}

void Prefilter::scanScalar(const unsigned char* text, size_t length, size_t from,
                           ScanState* state) const {
  for (size_t pos = from; pos < length && state->left > 0; ++pos) {
    uint8_t bits = state->live;
    for (int k = 0; k < kWindow && bits != 0; ++k) {
      // Past the end any byte will do: the check of the whole needle
      // stops there.
      const unsigned char c = pos + k < length ? text[pos + k] : 0;
      bits &= low_[k][c & 0x0F] & high_[k][c >> 4];
    }
    if (bits != 0) verify(text, length, pos, bits, state);
  }
}

#if QUARLO_PREFILTER_X86

// The vector kernels take a block of positions at a time: for every tested
// byte k the text is loaded from k bytes further on, split into nibbles and
// looked up, so that each position's result is the buckets whose tested
// bytes may all start there. The hot loop, over pairs of blocks, calls
// nothing and keeps the tables in registers; it returns to the kernel at the
// first pair with a candidate. In ordinary text few pairs get past the low
// nibbles alone, so the AVX2 loop looks those up first and the high ones
// only for a pair that gets past them.

namespace {

// memcpy for the few bytes of the last positions, without a call: moves of
// a fixed size, the last one drawn back to end at the end.
template <size_t kSize>
inline void copyBy(unsigned char* out, const unsigned char* in, size_t n) {
  for (size_t k = 0; k + kSize < n; k += kSize) memcpy(out + k, in + k, kSize);
  memcpy(out + n - kSize, in + n - kSize, kSize);
}

inline void copyShort(unsigned char* out, const unsigned char* in, size_t n) {
  if (n >= 16) {
    copyBy<16>(out, in, n);
  } else if (n >= 4) {
    copyBy<4>(out, in, n);
  } else {
    for (size_t k = 0; k < n; ++k) out[k] = in[k];
  }
}

template <int kWidth>
struct Tables;

template <>
struct Tables<16> {
  __m128i low[3], high[3];
};

template <>
struct Tables<32> {
  __m256i low[3], high[3];
};

__attribute__((target("ssse3"))) inline Tables<16> loadSsse3(const uint8_t (*low)[32],
                                                            const uint8_t (*high)[32]) {
  const auto at = [](const uint8_t* table) { return reinterpret_cast<const __m128i*>(table); };
  return {{_mm_load_si128(at(low[0])), _mm_load_si128(at(low[1])), _mm_load_si128(at(low[2]))},
          {_mm_load_si128(at(high[0])), _mm_load_si128(at(high[1])), _mm_load_si128(at(high[2]))}};
}

// The buckets whose k-th tested byte the 16 bytes at p may be.
__attribute__((target("ssse3"))) inline __m128i ssse3Lookup(__m128i low, __m128i high,
                                                           const unsigned char* p) {
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm_and_si128(_mm_shuffle_epi8(low, _mm_and_si128(v, nibble)),
                       _mm_shuffle_epi8(high, _mm_and_si128(_mm_srli_epi16(v, 4), nibble)));
}

// The bucket bits of positions p[0, 16).
__attribute__((target("ssse3"))) inline __m128i ssse3Block(const Tables<16>& t,
                                                          const unsigned char* p) {
  return _mm_and_si128(_mm_and_si128(ssse3Lookup(t.low[0], t.high[0], p),
                                     ssse3Lookup(t.low[1], t.high[1], p + 1)),
                       ssse3Lookup(t.low[2], t.high[2], p + 2));
}

__attribute__((target("ssse3"))) inline uint64_t ssse3Nonzero(__m128i bits) {
  return ~static_cast<uint64_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bits, _mm_setzero_si128()))) &
         0xFFFF;
}

// From `from` on, the first pair of blocks (32 positions) that lies, with
// the two bytes after it, before `end` and holds a candidate of the `live`
// buckets: returns its start, its bucket bits stored in at[0, 32) and its
// candidates in *found. Without one, the start after the last such pair and
// *found = 0.
__attribute__((target("ssse3"), noinline)) size_t ssse3NextPair(
    const uint8_t (*low)[32], const uint8_t (*high)[32], const unsigned char* text, size_t from,
    size_t end, uint8_t live, uint8_t* at, uint64_t* found) {
  const Tables<16> t = loadSsse3(low, high);
  const __m128i liveBits = _mm_set1_epi8(static_cast<char>(live));
  size_t i = from;
  for (; i + 32 + 2 <= end; i += 32) {
    const __m128i a = _mm_and_si128(ssse3Block(t, text + i), liveBits);
    const __m128i b = _mm_and_si128(ssse3Block(t, text + i + 16), liveBits);
    const __m128i any = _mm_or_si128(a, b);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xFFFF) continue;
    _mm_store_si128(reinterpret_cast<__m128i*>(at), a);
    _mm_store_si128(reinterpret_cast<__m128i*>(at + 16), b);
    *found = ssse3Nonzero(a) | ssse3Nonzero(b) << 16;
    return i;
  }
  *found = 0;
  return i;
}

__attribute__((target("avx2"))) inline Tables<32> loadAvx2(const uint8_t (*low)[32],
                                                          const uint8_t (*high)[32]) {
  const auto at = [](const uint8_t* table) { return reinterpret_cast<const __m256i*>(table); };
  return {{_mm256_load_si256(at(low[0])), _mm256_load_si256(at(low[1])),
           _mm256_load_si256(at(low[2]))},
          {_mm256_load_si256(at(high[0])), _mm256_load_si256(at(high[1])),
           _mm256_load_si256(at(high[2]))}};
}

// The buckets whose k-th tested byte the 32 bytes at p may be.
__attribute__((target("avx2"))) inline __m256i avx2Lookup(__m256i low, __m256i high,
                                                         const unsigned char* p) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return _mm256_and_si256(
      _mm256_shuffle_epi8(low, _mm256_and_si256(v, nibble)),
      _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble)));
}

// The bucket bits of positions p[0, 32).
__attribute__((target("avx2"))) inline __m256i avx2Block(const Tables<32>& t,
                                                        const unsigned char* p) {
  return _mm256_and_si256(_mm256_and_si256(avx2Lookup(t.low[0], t.high[0], p),
                                           avx2Lookup(t.low[1], t.high[1], p + 1)),
                          avx2Lookup(t.low[2], t.high[2], p + 2));
}

__attribute__((target("avx2"))) inline uint64_t avx2Nonzero(__m256i bits) {
  return ~static_cast<uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(bits, _mm256_setzero_si256())));
}

// The buckets that may start at positions p[0, 32) by the low nibbles of
// the tested bytes alone: a superset of avx2Block's, at half its cost. When
// no bucket takes a byte above 0x7F (kHighBytes false), the bytes go to the
// lookup unmasked, as one with the top bit set looks up zero.
template <bool kHighBytes>
__attribute__((target("avx2"))) inline __m256i avx2LowLookup(__m256i table,
                                                            const unsigned char* p) {
  __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  if (kHighBytes) v = _mm256_and_si256(v, _mm256_set1_epi8(0x0F));
  return _mm256_shuffle_epi8(table, v);
}

template <bool kHighBytes>
__attribute__((target("avx2"))) inline __m256i avx2QuickBlock(const Tables<32>& t,
                                                             const unsigned char* p) {
  return _mm256_and_si256(_mm256_and_si256(avx2LowLookup<kHighBytes>(t.low[0], p),
                                           avx2LowLookup<kHighBytes>(t.low[1], p + 1)),
                          avx2LowLookup<kHighBytes>(t.low[2], p + 2));
}

// As ssse3NextPair, with pairs of 64 positions. While *quick holds, a pair
// is looked at in full only when the low nibbles let some bucket start in
// it; when that happens for many pairs without a candidate (text whose
// bytes share their low nibbles with the tested ones), *quick is cleared
// and each pair is looked at in full at once.
template <bool kHighBytes>
__attribute__((target("avx2"), noinline)) size_t avx2NextPair(
    const uint8_t (*low)[32], const uint8_t (*high)[32], const unsigned char* text, size_t from,
    size_t end, uint8_t live, uint8_t* at, uint64_t* found, bool* quick) {
  const Tables<32> t = loadAvx2(low, high);
  const __m256i liveBits = _mm256_set1_epi8(static_cast<char>(live));
  size_t i = from;
  size_t misses = 0;
  bool lowFirst = *quick;
  const auto quickPair = [&](size_t at) __attribute__((target("avx2"))) {
    return _mm256_or_si256(avx2QuickBlock<kHighBytes>(t, text + at),
                           avx2QuickBlock<kHighBytes>(t, text + at + 32));
  };
  for (; i + 64 + 2 <= end; i += 64) {
    if (lowFirst) {
      // Most of a text goes by here: two pairs a step, while the low
      // nibbles let nothing through. A step that lets something through
      // goes on at the first of its pairs that does.
      bool passed = false;
      if (end >= 128 + 2) {
        const size_t last = end - (128 + 2);
        while (i <= last) {
          const __m256i first = quickPair(i);
          if (!_mm256_testz_si256(_mm256_or_si256(first, quickPair(i + 64)), liveBits)) {
            if (_mm256_testz_si256(first, liveBits)) i += 64;
            passed = true;
            break;
          }
          i += 128;
        }
        if (!passed && i + 64 + 2 > end) break;
      }
      if (!passed && _mm256_testz_si256(quickPair(i), liveBits)) continue;
    }
    const __m256i a = avx2Block(t, text + i);
    const __m256i b = avx2Block(t, text + i + 32);
    if (_mm256_testz_si256(_mm256_or_si256(a, b), liveBits)) {
      if (lowFirst && ++misses * 2 > (i - from) / 64 + 32) lowFirst = false;
      continue;
    }
    const __m256i liveA = _mm256_and_si256(a, liveBits);
    const __m256i liveB = _mm256_and_si256(b, liveBits);
    _mm256_store_si256(reinterpret_cast<__m256i*>(at), liveA);
    _mm256_store_si256(reinterpret_cast<__m256i*>(at + 32), liveB);
    *found = avx2Nonzero(liveA) | avx2Nonzero(liveB) << 32;
    *quick = lowFirst;
    return i;
  }
  *found = 0;
  *quick = lowFirst;
  return i;
}

}  // namespace

// The positions from `from` on that the pairs left, fewer than two blocks
// and the two bytes after them: whole blocks, then one drawn back to end
// where the text does, its positions before `from` masked off. The last
// two positions, whose tested bytes would run past the text, can start
// only a needle shorter than the window, and are taken one by one. A text
// shorter than a block and those two bytes comes from a copy with zero
// bytes after it.
__attribute__((target("ssse3"))) void Prefilter::tailSsse3(const unsigned char* text,
                                                           size_t length, size_t from,
                                                           ScanState* state) const {
  const Tables<16> t = loadSsse3(low_, high_);
  alignas(16) uint8_t at[16];
  const auto check = [&](const unsigned char* block, size_t base, uint64_t mask)
                         __attribute__((target("ssse3"))) {
    const __m128i bits =
        _mm_and_si128(ssse3Block(t, block), _mm_set1_epi8(static_cast<char>(state->live)));
    const uint64_t found = ssse3Nonzero(bits) & mask;
    if (found == 0) return;
    _mm_store_si128(reinterpret_cast<__m128i*>(at), bits);
    verifyAll(text, length, base, at, found, state);
  };
  if (length < 16 + 2) {
    alignas(16) unsigned char copy[48];
    for (size_t z = 0; z < sizeof copy; z += 16) {
      _mm_store_si128(reinterpret_cast<__m128i*>(copy + z), _mm_setzero_si128());
    }
    copyShort(copy, text, length);
    check(copy, 0, (uint64_t{1} << length) - 1);
    if (length > 16 && state->left > 0) check(copy + 16, 16, 1);
    return;
  }
  size_t i = from;
  for (; i + 16 + 2 <= length && state->left > 0; i += 16) check(text + i, i, ~uint64_t{0});
  if (i + 2 < length && state->left > 0) {
    const size_t start = length - 16 - 2;
    check(text + start, start, ~((uint64_t{1} << (i - start)) - 1));
  }
  if (shortNeedles_) scanScalar(text, length, length - 2, state);
}

// From a copy with zero bytes after the text: the block's last positions
// test those zeros, which a needle there does not stand on anyway.
__attribute__((target("avx2"))) void Prefilter::shortAvx2(const unsigned char* text,
                                                          size_t length,
                                                          ScanState* state) const {
  const Tables<32> t = loadAvx2(low_, high_);
  alignas(32) unsigned char copy[64];
  _mm256_store_si256(reinterpret_cast<__m256i*>(copy), _mm256_setzero_si256());
  _mm256_store_si256(reinterpret_cast<__m256i*>(copy + 32), _mm256_setzero_si256());
  copyShort(copy, text, length);
  const __m256i bits =
      _mm256_and_si256(avx2Block(t, copy), _mm256_set1_epi8(static_cast<char>(state->live)));
  const uint64_t found = avx2Nonzero(bits) & ((uint64_t{1} << length) - 1);
  if (found == 0) return;
  alignas(32) uint8_t at[32];
  _mm256_store_si256(reinterpret_cast<__m256i*>(at), bits);
  verifyAll(text, length, 0, at, found, state);
}

__attribute__((target("ssse3"))) void Prefilter::scanSsse3(const unsigned char* text,
                                                           size_t length,
                                                           ScanState* state) const {
  static_assert(kWindow == 3);
  alignas(16) uint8_t at[32];
  size_t i = 0;
  while (length >= 32 + 2) {
    uint64_t found;
    i = ssse3NextPair(low_, high_, text, i, length, state->live, at, &found);
    if (found == 0) break;
    verifyAll(text, length, i, at, found, state);
    if (state->left == 0) return;
    i += 32;
  }
  tailSsse3(text, length, i, state);
}

__attribute__((target("avx2"))) void Prefilter::scanAvx2(const unsigned char* text, size_t length,
                                                         ScanState* state) const {
  static_assert(kWindow == 3);
  alignas(32) uint8_t at[64];
  size_t i = 0;
  bool quick = true;
  const auto nextPair = [&](size_t from, uint64_t* found) {
    return highBytes_ ? avx2NextPair<true>(low_, high_, text, from, length, state->live, at, found, &quick)
                      : avx2NextPair<false>(low_, high_, text, from, length, state->live, at, found, &quick);
  };
  while (length >= 64 + 2) {
    uint64_t found;
    i = nextPair(i, &found);
    if (found == 0) break;
    verifyAll(text, length, i, at, found, state);
    if (state->left == 0) return;
    i += 64;
  }
  if (length <= 32) {
    shortAvx2(text, length, state);
    return;
  }
  if (length < 64 + 2) {
    tailSsse3(text, length, i, state);
    return;
  }
  // Fewer than 66 positions are left: one more pair, drawn back to end where
  // the text does, its positions before i masked off; then the last two
  // positions, as in tailSsse3.
  if (i + 2 < length) {
    const size_t start = length - 64 - 2;
    uint64_t found;
    nextPair(start, &found);
    found &= ~((uint64_t{1} << (i - start)) - 1);
    if (found != 0) verifyAll(text, length, start, at, found, state);
  }
  if (shortNeedles_ && state->left > 0) scanScalar(text, length, length - 2, state);
}

#else

void Prefilter::scanSsse3(const unsigned char* text, size_t length, ScanState* state) const {
  scanScalar(text, length, 0, state);
}
void Prefilter::scanAvx2(const unsigned char* text, size_t length, ScanState* state) const {
  scanScalar(text, length, 0, state);
}

#endif

void Prefilter::scan(const char* text, size_t length, NeedleHits* hits, Kernel kernel) const {
  scanWith(text, length, hits, supported(kernel) ? kernel : Kernel::Scalar);
}

void Prefilter::scanWith(const char* textChars, size_t length, NeedleHits* hits,
                         Kernel kernel) const {
  hits->reset(needles_.size());
  for (size_t index : always_) hits->set(index);
  ScanState state{hits, needles_.size() - always_.size(), liveBuckets_};
  if (state.left == 0) return;
  const unsigned char* text = reinterpret_cast<const unsigned char*>(textChars);
  switch (kernel) {
    case Kernel::Avx2:
#if QUARLO_PREFILTER_X86
      // The lines built from a header mostly fit one block.
      if (length <= 32) {
        shortAvx2(text, length, &state);
        break;
      }
#endif
      scanAvx2(text, length, &state);
      break;
    case Kernel::Ssse3:
      scanSsse3(text, length, &state);
      break;
    case Kernel::Scalar:
      scanScalar(text, length, 0, &state);
      break;
  }
}

void AreaTerms::prepare(const AreaEntry& area) {
  clear();
  groups_ = area.groups.data();
  groupCount_ = area.groups.size();
  const uint16_t searches[kFilters] = {GF_SUBJECT, GF_NAMES, GF_TEXT};
  for (int f = 0; f < kFilters; ++f) first_[f].assign(groupCount_, -1);
  termCount_.assign(groupCount_, 0);
  for (size_t g = 0; g < groupCount_; ++g) {
    const FlagGroup& group = area.groups[g];
    termCount_[g] = group.terms.size();
    for (int f = 0; f < kFilters; ++f) {
      if (!(group.flags & searches[f])) continue;
      if (!(group.flags & GF_EVERY) && !group.terms.empty()) {
        searched_ |= f == kSubjectFilter ? 1u << static_cast<unsigned>(Subject::SubjectLine)
                     : f == kNamesFilter ? 1u << static_cast<unsigned>(Subject::ToLine) |
                                               1u << static_cast<unsigned>(Subject::FromLine)
                                         : 1u << static_cast<unsigned>(Subject::Text);
      }
      first_[f][g] = static_cast<int32_t>(filters_[f].size());
      for (const SearchTerm& term : group.terms) {
        if (!(group.flags & GF_REGEX)) {
          filters_[f].addTerm(term.text.c_str());
        } else if (term.pattern) {
          filters_[f].addPattern(*term.pattern);
        } else {
          filters_[f].addTerm("");  // the search itself says no
        }
      }
    }
  }
}

unsigned AreaTerms::searchedSubjects(const AreaEntry& area) const {
  if (groups_ == nullptr || area.groups.data() != groups_ || area.groups.size() != groupCount_) {
    return 0;
  }
  for (size_t g = 0; g < groupCount_; ++g) {
    if (groups_[g].terms.size() != termCount_[g]) return 0;
  }
  return searched_;
}

void AreaTerms::clear() {
  groups_ = nullptr;
  groupCount_ = 0;
  searched_ = 0;
  for (int f = 0; f < kFilters; ++f) {
    filters_[f] = Prefilter();
    first_[f].clear();
  }
  termCount_.clear();
  own_.newMessage();
}

