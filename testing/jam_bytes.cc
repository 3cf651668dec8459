/*
 * Loads a JAM base into four strings and saves it back, decoding records from those strings on
 * demand. Lookups go from an index record in jdx to a header in jhr, and from there to the
 * subfields behind it or the text in jdt. Nothing decoded is cached, so a patch shows in the next
 * lookup. Decoding reads go through one bounds check, which turns a damaged offset or length into
 * an exception.
 */
#include "testing/jam_bytes.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/coding.h"

namespace testing_support {

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spill(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Subtracting after the first test cannot wrap, whereas offset + size could. In a 100-byte file,
// 20 bytes at offset 90 throw because only 10 remain; zero bytes at offset 100 are accepted.
const unsigned char* at(const std::string& file, size_t offset, size_t size) {
  if (offset > file.size() || file.size() - offset < size) {
    throw std::out_of_range("record outside the file");
  }
  return reinterpret_cast<const unsigned char*>(file.data()) + offset;
}

}  // namespace

JamBytes JamBytes::read(const std::string& base) {
  JamBytes b;
  b.jhr = slurp(base + ".jhr");
  b.jdt = slurp(base + ".jdt");
  b.jdx = slurp(base + ".jdx");
  b.jlr = slurp(base + ".jlr");
  return b;
}

void JamBytes::write(const std::string& base) const {
  spill(base + ".jhr", jhr);
  spill(base + ".jdt", jdt);
  spill(base + ".jdx", jdx);
  spill(base + ".jlr", jlr);
}

JamBaseHeader JamBytes::baseHeader() const {
  JamBaseHeader h;
  decodeJamBaseHeader(at(jhr, 0, kJamBaseHeaderSize), &h);
  return h;
}

JamIndexRecord JamBytes::record(size_t i) const {
  JamIndexRecord r;
  decodeJamIndexRecord(at(jdx, i * kJamIndexRecordSize, kJamIndexRecordSize), &r);
  return r;
}

JamMsgHeader JamBytes::header(uint32_t offset) const {
  JamMsgHeader h;
  decodeJamMsgHeader(at(jhr, offset, kJamMsgHeaderSize), &h);
  return h;
}

JamSubfields JamBytes::subfields(uint32_t offset) const {
  JamMsgHeader h = header(offset);
  JamSubfieldWalk walk(at(jhr, offset + kJamMsgHeaderSize, h.subfieldLen), h.subfieldLen);
  JamSubfields out;
  JamSubfield sf;
  while (walk.next(&sf)) out.emplace_back(sf.loId, std::string(sf.text()));
  // The loop ends on damage as well as at the regular end, so only this check tells a cut list
  // from a complete one.
  if (walk.damaged()) throw std::runtime_error("subfields overrun their length");
  return out;
}

std::string JamBytes::textOf(size_t i) const {
  JamMsgHeader h = headerOf(i);
  return std::string(reinterpret_cast<const char*>(at(jdt, h.txtOffset, h.txtLen)), h.txtLen);
}

// Overwrites four existing bytes and never extends the file.
void JamBytes::patch32(std::string* file, size_t offset, uint32_t value) {
  if (offset + 4 > file->size()) throw std::out_of_range("patch outside the file");
  encodeFixed32(reinterpret_cast<unsigned char*>(file->data()) + offset, value);
}

}  // namespace testing_support
