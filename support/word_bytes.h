// Eight bytes of text at a time, as they lie in memory. A mask has the top
// bit of every byte that passes a test set, exactly in every byte (no carry
// from one byte into the next), so that the first byte marked is the first
// in memory whatever the host's byte order.
#ifndef QUARLO_SUPPORT_WORD_BYTES_H_
#define QUARLO_SUPPORT_WORD_BYTES_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr uint64_t kEveryByte = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

inline uint64_t loadEight(const void* p) {
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

// Bytes equal to zero.
inline uint64_t zeroBytes(uint64_t x) {
  return ~(((x & ~kHighBits) + ~kHighBits) | x | ~kHighBits);
}

// Bytes equal to `c`.
inline uint64_t bytesEqual(uint64_t x, unsigned char c) { return zeroBytes(x ^ (c * kEveryByte)); }

// Bytes below 0x20: those whose top three bits are clear.
inline uint64_t controlBytes(uint64_t x) { return zeroBytes(x & (kEveryByte * 0xE0)); }

// The position of the first and of the last byte marked in a mask that is
// not zero, in memory order.
inline size_t firstMarked(uint64_t mask) {
  return static_cast<size_t>(std::endian::native == std::endian::little ? std::countr_zero(mask)
                                                                        : std::countl_zero(mask)) /
         8;
}
inline size_t lastMarked(uint64_t mask) {
  return 7 - static_cast<size_t>(std::endian::native == std::endian::little
                                     ? std::countl_zero(mask)
                                     : std::countr_zero(mask)) /
                 8;
}

#endif  // QUARLO_SUPPORT_WORD_BYTES_H_
