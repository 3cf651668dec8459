#include "config/prefilter.h"

#include <cstring>
#include <functional>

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

__attribute__((target("ssse3"))) void Prefilter::scanSsse3(const unsigned char* data,
                                                           size_t count, size_t offset,
                                                           const unsigned char* text,
                                                           size_t length,
                                                           ScanState* state) const {
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i zero = _mm_setzero_si128();
  __m128i low[kWindow], high[kWindow];
  for (int k = 0; k < kWindow; ++k) {
    low[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(low_[k]));
    high[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(high_[k]));
  }
  for (size_t i = 0; i < count && state->left > 0; i += 16) {
    __m128i bits = _mm_set1_epi8(static_cast<char>(state->live));
    for (int k = 0; k < kWindow; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + k));
      const __m128i l = _mm_shuffle_epi8(low[k], _mm_and_si128(v, nibble));
      const __m128i h = _mm_shuffle_epi8(high[k], _mm_and_si128(_mm_srli_epi16(v, 4), nibble));
      bits = _mm_and_si128(bits, _mm_and_si128(l, h));
    }
    unsigned found = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bits, zero))) & 0xFFFF;
    if (count - i < 16) found &= (1u << (count - i)) - 1;
    if (found == 0) continue;
    alignas(16) uint8_t at[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(at), bits);
    for (; found != 0; found &= found - 1) {
      const int j = __builtin_ctz(found);
      const uint8_t live = at[j] & state->live;
      if (live != 0) verify(text, length, offset + i + j, live, state);
    }
  }
}

namespace {

// The buckets with a needle whose tested bytes may start at each of the 32
// positions from `data`.
__attribute__((target("avx2"))) inline __m256i avx2Buckets(const unsigned char* data,
                                                           const __m256i* low,
                                                           const __m256i* high, __m256i bits) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  for (int k = 0; k < 3; ++k) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + k));
    const __m256i l = _mm256_shuffle_epi8(low[k], _mm256_and_si256(v, nibble));
    const __m256i h =
        _mm256_shuffle_epi8(high[k], _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
    bits = _mm256_and_si256(bits, _mm256_and_si256(l, h));
  }
  return bits;
}

// The positions with some bucket, one bit each; the buckets go to `at`.
__attribute__((target("avx2"))) inline uint32_t avx2Positions(__m256i bits, uint8_t* at) {
  _mm256_store_si256(reinterpret_cast<__m256i*>(at), bits);
  return ~static_cast<uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(bits, _mm256_setzero_si256())));
}

}  // namespace

__attribute__((target("avx2"))) void Prefilter::scanAvx2(const unsigned char* data, size_t count,
                                                         size_t offset, const unsigned char* text,
                                                         size_t length, ScanState* state) const {
  static_assert(kWindow == 3);
  __m256i low[kWindow], high[kWindow];
  for (int k = 0; k < kWindow; ++k) {
    low[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(low_[k]));
    high[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(high_[k]));
  }
  alignas(32) uint8_t at[2][32];
  size_t i = 0;
  while (i < count && state->left > 0) {
    const __m256i live = _mm256_set1_epi8(static_cast<char>(state->live));
    // Two blocks a step where there are two, tested together: most steps
    // find nothing.
    const int blocks = i + 64 <= count ? 2 : 1;
    const __m256i first = avx2Buckets(data + i, low, high, live);
    const __m256i second = blocks == 2 ? avx2Buckets(data + i + 32, low, high, live) : first;
    const __m256i either = _mm256_or_si256(first, second);
    if (!_mm256_testz_si256(either, either)) {
      uint32_t found[2] = {avx2Positions(first, at[0]), avx2Positions(second, at[1])};
      for (int b = 0; b < blocks; ++b) {
        const size_t base = i + 32 * static_cast<size_t>(b);
        if (count - base < 32) found[b] &= (uint32_t{1} << (count - base)) - 1;
        for (; found[b] != 0; found[b] &= found[b] - 1) {
          const int j = __builtin_ctz(found[b]);
          const uint8_t bits = at[b][j] & state->live;
          if (bits != 0) verify(text, length, offset + base + j, bits, state);
        }
      }
    }
    i += 32 * static_cast<size_t>(blocks);
  }
}

#else

void Prefilter::scanSsse3(const unsigned char*, size_t, size_t, const unsigned char*, size_t,
                          ScanState*) const {}
void Prefilter::scanAvx2(const unsigned char*, size_t, size_t, const unsigned char*, size_t,
                         ScanState*) const {}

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
  if (kernel == Kernel::Scalar) {
    scanScalar(text, length, &state);
    return;
  }
  auto run = [&](const unsigned char* data, size_t count, size_t offset) {
    if (kernel == Kernel::Avx2) {
      scanAvx2(data, count, offset, text, length, &state);
    } else {
      scanSsse3(data, count, offset, text, length, &state);
    }
  };
  // The blocks whose loads stay inside the text, then the rest from a copy
  // padded with zero bytes, so that short texts (the header lines) take the
  // vector path too.
  const size_t width = kernel == Kernel::Avx2 ? 32 : 16;
  const size_t whole = length >= width + kWindow - 1 ? (length - (kWindow - 1)) / width * width : 0;
  run(text, whole, 0);
  unsigned char rest[2 * 32 + kWindow] = {};
  memcpy(rest, text + whole, length - whole);
  run(rest, length - whole, whole);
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
  learnt_ = 0;
}

bool AreaTerms::mayOccur(Subject kind, const char* subject, size_t length, const FlagGroup& group,
                         const SearchTerm& term) {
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
  if (!(learnt_ & (1u << k))) {
    filters_[f].scan(subject, length, &hits_[k]);
    learnt_ |= 1u << k;
  }
  return hits_[k].has(static_cast<size_t>(first) + static_cast<size_t>(&term - terms));
}
