// Feeds arbitrary bytes to the pattern compiler, the matcher and the plain
// text search. The input is an expression, a zero byte, and the text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "config/pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const void* zero = std::memchr(bytes, 0, size);
  const size_t split = zero ? static_cast<size_t>(static_cast<const char*>(zero) - bytes) : size;
  std::string expression(bytes, split);
  // The text may hold more zero bytes; the searches see it up to the first.
  std::string text = split < size ? std::string(bytes + split + 1, size - split - 1) : std::string();

  const char* where = nullptr;
  if (findText(text.c_str(), expression.c_str(), &where)) {
    if (where < text.c_str() || where > text.c_str() + text.size()) __builtin_trap();
  }

  // Search terms reach the compiler in lower case.
  for (char& c : expression) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  try {
    Pattern pattern;
    int result = compilePattern(expression.c_str(), &pattern);
    if (result < 0 || result > 5) __builtin_trap();
    if (result == 0) {
      if (pattern.count > kMaxPatternElements) __builtin_trap();
      matchPattern(text.c_str(), pattern);
      matchPattern("", pattern);
      matchPattern(expression.c_str(), pattern);
    }
  } catch (const OutOfDataSpace&) {
  }
  return 0;
}
