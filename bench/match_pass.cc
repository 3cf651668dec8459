// The match pass alone, in memory: the texts of a generated directory area
// searched for the text terms of bench/run.sh's rules, term by term (each
// search walks the text once) and with the one-pass prefilter in front; and
// the header lines of the same messages ("subj: ", "to: ", "from: ") with
// the prefilter of the subject and of the name terms, one pass per line.
// Prints the time of each way, best of several rounds, beside the time of
// touching every byte of the texts once (what memory allows), and checks
// that both ways find the same texts.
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

struct Message {
  std::string text;
  std::string lines[3];  // subject, to and from lines
};

Message readMessage(const std::string& path) {
  Message m;
  std::string bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return m;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
  fclose(f);
  if (bytes.size() <= kMsgFileHeaderSize) return m;
  MsgFileHeader header;
  decodeMsgFileHeader(reinterpret_cast<const unsigned char*>(bytes.data()), &header);
  m.lines[0] = "subj: " + std::string(header.fileSubject, strnlen(header.fileSubject, sizeof header.fileSubject));
  m.lines[1] = "to: " + std::string(header.toUserName, strnlen(header.toUserName, sizeof header.toUserName));
  m.lines[2] = "from: " + std::string(header.fromUserName, strnlen(header.fromUserName, sizeof header.fromUserName));
  bytes.erase(0, kMsgFileHeaderSize);
  bytes.resize(strlen(bytes.c_str()));
  m.text = std::move(bytes);
  return m;
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Reads every byte once, sixteen at a time where the compiler can.
__attribute__((noinline)) unsigned touch(const std::string& text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  unsigned char acc[16] = {};
  size_t i = 0;
  for (; i + 16 <= text.size(); i += 16) {
    for (int k = 0; k < 16; ++k) acc[k] |= p[i + k];
  }
  unsigned r = 0;
  for (int k = 0; k < 16; ++k) r += acc[k];
  for (; i < text.size(); ++i) r += p[i];
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: match_pass MSG_DIR COUNT\n");
    return 2;
  }
  const unsigned count = static_cast<unsigned>(strtoul(argv[2], nullptr, 10));
  std::vector<Message> messages;
  size_t bytes = 0;
  for (unsigned n = 1; n <= count; ++n) {
    messages.push_back(readMessage(std::string(argv[1]) + "/" + std::to_string(n) + ".msg"));
    bytes += messages.back().text.size();
  }
  const char* const terms[] = {"ionosphere", "antenna tuner", "flux capacitor", "parallax"};
  Pattern pattern;
  if (compilePattern("sat[a-z]* left", &pattern) != 0) return 1;
  Prefilter filter;
  for (const char* term : terms) filter.addTerm(term);
  filter.addPattern(pattern);
  // The header lines' terms: the subject filter's, and the names filter's
  // (searched in the to and the from line).
  const char* const subjectTerms[] = {"quarterly report", "zeppelin", "firmware"};
  const char* const nameTerms[] = {"xavier quill", "to: moderator"};
  Prefilter subjectFilter, nameFilter;
  for (const char* term : subjectTerms) subjectFilter.addTerm(term);
  for (const char* term : nameTerms) nameFilter.addTerm(term);

  double plainBest = 1e30, passBest = 1e30, touchBest = 1e30, linesPlainBest = 1e30,
         linesPassBest = 1e30;
  long plainFound = 0, passFound = 0, linesPlainFound = 0, linesPassFound = 0;
  unsigned touched = 0;
  for (int round = 0; round < 7; ++round) {
    auto start = std::chrono::steady_clock::now();
    for (const Message& m : messages) touched += touch(m.text);
    double ms = millisecondsSince(start);
    if (ms < touchBest) touchBest = ms;

    start = std::chrono::steady_clock::now();
    long found = 0;
    for (const Message& m : messages) {
      const std::string& t = m.text;
      for (const char* term : terms) found += findText(t.c_str(), t.size(), term);
      found += matchPattern(t.c_str(), t.size(), pattern);
    }
    ms = millisecondsSince(start);
    if (ms < plainBest) plainBest = ms;
    plainFound = found;

    start = std::chrono::steady_clock::now();
    found = 0;
    NeedleHits hits;
    for (const Message& m : messages) {
      const std::string& t = m.text;
      filter.scan(t.data(), t.size(), &hits);
      for (size_t i = 0; i < 4; ++i) found += hits.has(i) && findText(t.c_str(), t.size(), terms[i]);
      found += hits.has(4) && matchPattern(t.c_str(), t.size(), pattern);
    }
    ms = millisecondsSince(start);
    if (ms < passBest) passBest = ms;
    passFound = found;

    start = std::chrono::steady_clock::now();
    found = 0;
    for (const Message& m : messages) {
      for (const char* term : subjectTerms) found += findText(m.lines[0].c_str(), m.lines[0].size(), term);
      for (int line = 1; line < 3; ++line) {
        for (const char* term : nameTerms) found += findText(m.lines[line].c_str(), m.lines[line].size(), term);
      }
    }
    ms = millisecondsSince(start);
    if (ms < linesPlainBest) linesPlainBest = ms;
    linesPlainFound = found;

    start = std::chrono::steady_clock::now();
    found = 0;
    for (const Message& m : messages) {
      subjectFilter.scan(m.lines[0].data(), m.lines[0].size(), &hits);
      for (size_t i = 0; i < 3; ++i) {
        found += hits.has(i) && findText(m.lines[0].c_str(), m.lines[0].size(), subjectTerms[i]);
      }
      for (int line = 1; line < 3; ++line) {
        nameFilter.scan(m.lines[line].data(), m.lines[line].size(), &hits);
        for (size_t i = 0; i < 2; ++i) {
          found += hits.has(i) && findText(m.lines[line].c_str(), m.lines[line].size(), nameTerms[i]);
        }
      }
    }
    ms = millisecondsSince(start);
    if (ms < linesPassBest) linesPassBest = ms;
    linesPassFound = found;
  }
  printf("match pass over %zu texts, %.1f MB, five text terms (best of 7): term by term %.1f ms, "
         "one pass %.1f ms, ratio %.2f; %ld / %ld found; touching every byte once %.1f ms (%u)\n",
         messages.size(), static_cast<double>(bytes) / 1e6, plainBest, passBest, passBest / plainBest,
         plainFound, passFound, touchBest, touched & 1);
  const double lines = 3.0 * static_cast<double>(messages.size());
  printf("header lines, three a message, seven searches: term by term %.1f ns a line, "
         "one pass %.1f ns a line, ratio %.2f; %ld / %ld found\n",
         linesPlainBest * 1e6 / lines, linesPassBest * 1e6 / lines, linesPassBest / linesPlainBest,
         linesPlainFound, linesPassFound);
  return plainFound == passFound && linesPlainFound == linesPassFound ? 0 : 1;
}
