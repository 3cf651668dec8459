// A vector of bytes whose growth leaves the new bytes as they are, for a
// buffer that a read fills next: a std::vector<char> clears every byte it
// grows by, which for a buffer sized to the largest read and cut to what
// came costs more than the read's own copy.
#ifndef QUARLO_PLATFORM_BYTE_BUFFER_H_
#define QUARLO_PLATFORM_BYTE_BUFFER_H_

#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace platform {

template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() noexcept = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}

  // Growth by resize: left uninitialised. Every other construction is the
  // usual one.
  template <typename U>
  void construct(U* p) noexcept(noexcept(::new (static_cast<void*>(p)) U)) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using ByteBuffer = std::vector<char, UninitializedAllocator<char>>;

}  // namespace platform

#endif  // QUARLO_PLATFORM_BYTE_BUFFER_H_
