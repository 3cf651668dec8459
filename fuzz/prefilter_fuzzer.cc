// Feeds arbitrary terms and texts to the one-pass prefilter and checks it
// against the term-by-term searches: a term the search finds is never ruled
// out, every kernel finds the same needles, and a pass over the bytes after
// the text's first zero byte as well keeps them all. The input is one term a
// line (a line starting with 'R' is a pattern), a zero byte, and the text.
// A line "*N" instead repeats the text N times (the first byte after the
// '*', 1 to 255), so that a short input makes a text long enough for the
// kernels' ways with long texts (going over to the full lookup after many
// blocks that only the low nibbles let through).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/pattern.h"
#include "config/prefilter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const void* zero = std::memchr(bytes, 0, size);
  const size_t split = zero ? static_cast<size_t>(static_cast<const char*>(zero) - bytes) : size;
  // The text may hold more zero bytes; the searches see it up to the first.
  std::string text = split < size ? std::string(bytes + split + 1, size - split - 1) : std::string();
  // The whole of it, as the scan hands a message's bytes held in place to
  // the prefilter: at least the needles of the text up to its NUL.
  const std::string span = text;
  text.resize(strlen(text.c_str()));
  size_t repeats = 1;

  Prefilter filter;
  std::vector<std::string> terms;
  std::vector<std::unique_ptr<Pattern>> patterns;
  size_t start = 0;
  while (start < split && terms.size() < 64) {
    const void* end = std::memchr(bytes + start, '\n', split - start);
    const size_t stop = end ? static_cast<size_t>(static_cast<const char*>(end) - bytes) : split;
    std::string line(bytes + start, stop - start);
    start = stop + 1;
    if (line.size() >= 2 && line[0] == '*') {
      repeats = static_cast<unsigned char>(line[1]);
      continue;
    }
    if (!line.empty() && line[0] == 'R') {
      std::string expression = line.substr(1);
      for (char& c : expression) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      }
      auto pattern = std::make_unique<Pattern>();
      try {
        if (compilePattern(expression.c_str(), pattern.get()) != 0) continue;
      } catch (const OutOfDataSpace&) {
        continue;
      }
      filter.addPattern(*pattern);
      patterns.push_back(std::move(pattern));
    } else {
      filter.addTerm(line.c_str());
      patterns.emplace_back();
    }
    terms.push_back(line);
  }

  const std::string once = text;
  for (size_t r = 1; r < repeats; ++r) text += once;

  NeedleHits first;
  bool haveFirst = false;
  for (Prefilter::Kernel kernel :
       {Prefilter::Kernel::Scalar, Prefilter::Kernel::Ssse3, Prefilter::Kernel::Avx2}) {
    if (!Prefilter::supported(kernel)) continue;
    NeedleHits hits;
    filter.scan(text.data(), text.size(), &hits, kernel);
    for (size_t i = 0; i < terms.size(); ++i) {
      const bool found = patterns[i] ? matchPattern(text.c_str(), text.size(), *patterns[i])
                                     : findText(text.c_str(), text.size(), terms[i].c_str());
      if (found && !hits.has(i)) __builtin_trap();
      if (haveFirst && hits.has(i) != first.has(i)) __builtin_trap();
    }
    if (!haveFirst) {
      first = hits;
      haveFirst = true;
    }
  }
  // The pass without a kernel named, as the scan runs it.
  NeedleHits own;
  filter.scan(text.data(), text.size(), &own);
  NeedleHits overSpan;
  filter.scan(span.data(), span.size(), &overSpan);
  for (size_t i = 0; i < terms.size(); ++i) {
    if (own.has(i) != first.has(i)) __builtin_trap();
    if (repeats == 1 && first.has(i) && !overSpan.has(i)) __builtin_trap();
  }
  return 0;
}
