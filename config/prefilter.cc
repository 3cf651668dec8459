#include "config/prefilter.h"

#include <cstring>
#include <functional>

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
  size_t left;                     // needles not found yet
  uint8_t live;                    // buckets that still have some of them
  uint16_t remaining[kBuckets];    // per bucket
};

bool Prefilter::supported(Kernel kernel) {
  switch (kernel) {
    case Kernel::Scalar:
      return true;
#if QUARLO_PREFILTER_X86
    case Kernel::Ssse3:
      __builtin_cpu_init();
      return __builtin_cpu_supports("ssse3");
    case Kernel::Avx2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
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
      if (--state->remaining[bucket] == 0) state->live &= static_cast<uint8_t>(~(1u << bucket));
    }
  }
}

void Prefilter::scanScalar(const unsigned char* text, size_t length, ScanState* state) const {
  for (size_t pos = 0; pos < length && state->left > 0; ++pos) {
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

// The vector kernels load each text byte once. Byte i gives, for every
// tested position k, the buckets whose k-th tested byte it may be; the
// buckets that may start at position s are then those of byte s for k = 0,
// byte s + 1 for k = 1 and byte s + 2 for k = 2. The kernels work by the
// position where the tested bytes end (s + 2), shifting the results for
// k = 0 and k = 1 forward by two and one bytes, across block boundaries;
// the last two positions of the text end in the zero bytes after it.

namespace {

__attribute__((target("ssse3"))) inline __m128i ssse3Lookup(__m128i table, __m128i index) {
  return _mm_shuffle_epi8(table, index);
}

__attribute__((target("avx2"))) inline __m256i avx2ShiftIn(__m256i current, __m256i previous,
                                                           int bytes) {
  // Lanes [previous.high, current.low], then each lane's own alignr.
  const __m256i across = _mm256_permute2x128_si256(previous, current, 0x21);
  return bytes == 1 ? _mm256_alignr_epi8(current, across, 15)
                    : _mm256_alignr_epi8(current, across, 14);
}

}  // namespace

__attribute__((target("ssse3"))) void Prefilter::scanSsse3(const unsigned char* text,
                                                           size_t length,
                                                           ScanState* state) const {
  static_assert(kWindow == 3);
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i zero = _mm_setzero_si128();
  __m128i low[kWindow], high[kWindow];
  for (int k = 0; k < kWindow; ++k) {
    low[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(low_[k]));
    high[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(high_[k]));
  }
  // The ends of the tested bytes run to length + 2; blocks past the whole
  // ones come from a copy padded with zero bytes.
  const size_t ends = length + kWindow - 1;
  const size_t whole = length / 16 * 16;
  alignas(16) unsigned char rest[3 * 16] = {};
  memcpy(rest, text + whole, length - whole);
  __m128i before0 = zero, before1 = zero;
  alignas(16) uint8_t at[16];
  for (size_t i = 0; i < ends && state->left > 0; i += 16) {
    const unsigned char* data = i < whole ? text + i : rest + (i - whole);
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
    const __m128i lo = _mm_and_si128(v, nibble);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), nibble);
    const __m128i r0 = _mm_and_si128(ssse3Lookup(low[0], lo), ssse3Lookup(high[0], hi));
    const __m128i r1 = _mm_and_si128(ssse3Lookup(low[1], lo), ssse3Lookup(high[1], hi));
    const __m128i r2 = _mm_and_si128(ssse3Lookup(low[2], lo), ssse3Lookup(high[2], hi));
    __m128i bits = _mm_and_si128(_mm_alignr_epi8(r0, before0, 14), _mm_alignr_epi8(r1, before1, 15));
    bits = _mm_and_si128(_mm_and_si128(bits, r2), _mm_set1_epi8(static_cast<char>(state->live)));
    before0 = r0;
    before1 = r1;
    unsigned found = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bits, zero))) & 0xFFFF;
    // The first two ends of the text would start before it.
    if (i == 0) found &= ~3u;
    if (ends - i < 16) found &= (1u << (ends - i)) - 1;
    if (found == 0) continue;
    _mm_store_si128(reinterpret_cast<__m128i*>(at), bits);
    for (; found != 0; found &= found - 1) {
      const int j = __builtin_ctz(found);
      const uint8_t live = at[j] & state->live;
      if (live != 0) verify(text, length, i + j - (kWindow - 1), live, state);
    }
  }
}

__attribute__((target("avx2"))) void Prefilter::scanAvx2(const unsigned char* text, size_t length,
                                                         ScanState* state) const {
  static_assert(kWindow == 3);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i zero = _mm256_setzero_si256();
  __m256i low[kWindow], high[kWindow];
  for (int k = 0; k < kWindow; ++k) {
    low[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(low_[k]));
    high[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(high_[k]));
  }
  const size_t ends = length + kWindow - 1;
  const size_t whole = length / 32 * 32;
  alignas(32) unsigned char rest[3 * 32] = {};
  memcpy(rest, text + whole, length - whole);
  __m256i before0 = zero, before1 = zero;
  alignas(32) uint8_t at[32];
  for (size_t i = 0; i < ends && state->left > 0; i += 32) {
    const unsigned char* data = i < whole ? text + i : rest + (i - whole);
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
    const __m256i lo = _mm256_and_si256(v, nibble);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
    const __m256i r0 =
        _mm256_and_si256(_mm256_shuffle_epi8(low[0], lo), _mm256_shuffle_epi8(high[0], hi));
    const __m256i r1 =
        _mm256_and_si256(_mm256_shuffle_epi8(low[1], lo), _mm256_shuffle_epi8(high[1], hi));
    const __m256i r2 =
        _mm256_and_si256(_mm256_shuffle_epi8(low[2], lo), _mm256_shuffle_epi8(high[2], hi));
    __m256i bits =
        _mm256_and_si256(avx2ShiftIn(r0, before0, 2), avx2ShiftIn(r1, before1, 1));
    bits = _mm256_and_si256(_mm256_and_si256(bits, r2),
                            _mm256_set1_epi8(static_cast<char>(state->live)));
    before0 = r0;
    before1 = r1;
    if (_mm256_testz_si256(bits, bits)) continue;
    uint32_t found = ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bits, zero)));
    if (i == 0) found &= ~3u;
    if (ends - i < 32) found &= (uint32_t{1} << (ends - i)) - 1;
    _mm256_store_si256(reinterpret_cast<__m256i*>(at), bits);
    for (; found != 0; found &= found - 1) {
      const int j = __builtin_ctz(found);
      const uint8_t live = at[j] & state->live;
      if (live != 0) verify(text, length, i + j - (kWindow - 1), live, state);
    }
  }
}

#else

void Prefilter::scanSsse3(const unsigned char* text, size_t length, ScanState* state) const {
  scanScalar(text, length, state);
}
void Prefilter::scanAvx2(const unsigned char* text, size_t length, ScanState* state) const {
  scanScalar(text, length, state);
}

#endif

void Prefilter::scan(const char* textChars, size_t length, NeedleHits* hits, Kernel kernel) const {
  hits->reset(needles_.size());
  for (size_t index : always_) hits->set(index);
  ScanState state{hits, needles_.size() - always_.size(), 0, {}};
  for (int b = 0; b < kBuckets; ++b) {
    state.remaining[b] = static_cast<uint16_t>(buckets_[b].size());
    if (!buckets_[b].empty()) state.live |= static_cast<uint8_t>(1u << b);
  }
  if (state.left == 0) return;
  const unsigned char* text = reinterpret_cast<const unsigned char*>(textChars);
  if (!supported(kernel)) kernel = Kernel::Scalar;
  switch (kernel) {
    case Kernel::Avx2:
      scanAvx2(text, length, &state);
      break;
    case Kernel::Ssse3:
      scanSsse3(text, length, &state);
      break;
    case Kernel::Scalar:
      scanScalar(text, length, &state);
      break;
  }
}

AreaTerms::Filter AreaTerms::filterOf(Subject kind) {
  switch (kind) {
    case Subject::SubjectLine:
      return kSubjectFilter;
    case Subject::ToLine:
    case Subject::FromLine:
      return kNamesFilter;
    case Subject::Text:
      break;
  }
  return kTextFilter;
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

void AreaTerms::clear() {
  groups_ = nullptr;
  groupCount_ = 0;
  for (int f = 0; f < kFilters; ++f) {
    filters_[f] = Prefilter();
    first_[f].clear();
  }
  termCount_.clear();
  own_.newMessage();
}

bool AreaTerms::mayOccur(TermHits* hits, Subject kind, const char* subject, size_t length,
                         const FlagGroup& group, const SearchTerm& term) const {
  const std::less<const void*> before;
  if (groups_ == nullptr || before(&group, groups_) || !before(&group, groups_ + groupCount_)) {
    return true;
  }
  const size_t g = static_cast<size_t>(&group - groups_);
  const Filter f = filterOf(kind);
  const int32_t first = first_[f][g];
  const SearchTerm* terms = group.terms.data();
  if (first < 0 || group.terms.size() != termCount_[g] || before(&term, terms) ||
      !before(&term, terms + termCount_[g])) {
    return true;
  }
  const unsigned k = static_cast<unsigned>(kind);
  if (!(hits->learnt_ & (1u << k))) {
    filters_[f].scan(subject, length, &hits->hits_[k]);
    hits->learnt_ |= 1u << k;
  }
  return hits->hits_[k].has(static_cast<size_t>(first) + static_cast<size_t>(&term - terms));
}
