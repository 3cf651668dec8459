// Bytes for a buffer that a read fills next: growing leaves the new bytes
// as they are (a std::vector<char> clears every byte it grows by, which for
// a buffer sized to the largest read and cut to what came costs more than
// the read's own copy), and a NUL always follows the bytes, so that a text
// read whole can be searched where it lies.
#ifndef QUARLO_PLATFORM_BYTE_BUFFER_H_
#define QUARLO_PLATFORM_BYTE_BUFFER_H_

#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

namespace platform {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept { swap(other); }
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    ByteBuffer gone(std::move(other));
    swap(gone);
    return *this;
  }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // data()[size()] is a NUL, also for an empty buffer.
  char* data() { return bytes_ ? bytes_.get() : empty_; }
  const char* data() const { return bytes_ ? bytes_.get() : empty_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Bytes it holds without growing.
  size_t capacity() const { return capacity_; }
  char* begin() { return data(); }
  char* end() { return data() + size_; }
  const char* begin() const { return data(); }
  const char* end() const { return data() + size_; }
  char& operator[](size_t i) { return bytes_[i]; }
  char operator[](size_t i) const { return bytes_[i]; }

  // Keeps the first bytes up to `count`; those it grows by are undefined.
  // Throws std::bad_alloc when it cannot grow.
  void resize(size_t count) {
    if (!bytes_ || count > capacity_) grow(count);
    size_ = count;
    bytes_[size_] = '\0';
  }
  void clear() {
    size_ = 0;
    if (bytes_) bytes_[0] = '\0';
  }
  void assign(const char* first, const char* last) {
    clear();
    resize(static_cast<size_t>(last - first));
    if (size_ != 0) std::memcpy(bytes_.get(), first, size_);
  }
  void assign(size_t count, char value) {
    clear();
    resize(count);
    if (count != 0) std::memset(bytes_.get(), value, count);
  }
  void swap(ByteBuffer& other) noexcept {
    bytes_.swap(other.bytes_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  void grow(size_t count) {
    size_t capacity = capacity_ * 2 > count ? capacity_ * 2 : count;
    // Default-initialised: the new bytes are not cleared.
    std::unique_ptr<char[]> bytes(new char[capacity + 1]);
    if (size_ != 0) std::memcpy(bytes.get(), bytes_.get(), size_);
    bytes_ = std::move(bytes);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> bytes_;  // capacity_ + 1 bytes, or none
  size_t size_ = 0;
  size_t capacity_ = 0;
  static inline char empty_[1] = {'\0'};
};

}  // namespace platform

#endif  // QUARLO_PLATFORM_BYTE_BUFFER_H_
