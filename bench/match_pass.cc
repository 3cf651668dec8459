// The match pass alone, in memory: the texts of a generated directory area
// searched for the text terms of bench/run.sh's rules, term by term (each
// search walks the text once) and with the one-pass prefilter in front.
// Prints the time of each way, best of several rounds, and checks that both
// find the same texts.
//
// usage: match_pass MSG_DIR COUNT
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/pattern.h"
#include "config/prefilter.h"
#include "msgbase/header.h"

namespace {

std::string readText(const std::string& path) {
  std::string bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return bytes;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
  fclose(f);
  if (bytes.size() <= kMsgFileHeaderSize) return std::string();
  bytes.erase(0, kMsgFileHeaderSize);
  bytes.resize(strlen(bytes.c_str()));
  return bytes;
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: match_pass MSG_DIR COUNT\n");
    return 2;
  }
  const unsigned count = static_cast<unsigned>(strtoul(argv[2], nullptr, 10));
  std::vector<std::string> texts;
  size_t bytes = 0;
  for (unsigned n = 1; n <= count; ++n) {
    texts.push_back(readText(std::string(argv[1]) + "/" + std::to_string(n) + ".msg"));
    bytes += texts.back().size();
  }
  const char* const terms[] = {"ionosphere", "antenna tuner", "flux capacitor", "parallax"};
  Pattern pattern;
  if (compilePattern("sat[a-z]* left", &pattern) != 0) return 1;
  Prefilter filter;
  for (const char* term : terms) filter.addTerm(term);
  filter.addPattern(pattern);

  double plainBest = 1e30, passBest = 1e30;
  long plainFound = 0, passFound = 0;
  for (int round = 0; round < 7; ++round) {
    auto start = std::chrono::steady_clock::now();
    long found = 0;
    for (const std::string& t : texts) {
      for (const char* term : terms) found += findText(t.c_str(), t.size(), term);
      found += matchPattern(t.c_str(), t.size(), pattern);
    }
    double ms = millisecondsSince(start);
    if (ms < plainBest) plainBest = ms;
    plainFound = found;

    start = std::chrono::steady_clock::now();
    found = 0;
    NeedleHits hits;
    for (const std::string& t : texts) {
      filter.scan(t.data(), t.size(), &hits);
      for (size_t i = 0; i < 4; ++i) found += hits.has(i) && findText(t.c_str(), t.size(), terms[i]);
      found += hits.has(4) && matchPattern(t.c_str(), t.size(), pattern);
    }
    ms = millisecondsSince(start);
    if (ms < passBest) passBest = ms;
    passFound = found;
  }
  printf("match pass over %zu texts, %.1f MB, five text terms (best of 7): term by term %.1f ms, "
         "one pass %.1f ms, ratio %.2f; %ld / %ld found\n",
         texts.size(), static_cast<double>(bytes) / 1e6, plainBest, passBest, passBest / plainBest,
         plainFound, passFound);
  return plainFound == passFound ? 0 : 1;
}
