// Test support: the four files of a JAM base as bytes, with the records
// decoded by the format's own functions, so that tests can check what a
// writer stored and damage a base byte by byte.
#ifndef QUARLO_TESTING_JAM_BYTES_H_
#define QUARLO_TESTING_JAM_BYTES_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "msgbase/jam_format.h"

namespace testing_support {

using JamSubfields = std::vector<std::pair<uint16_t, std::string>>;

struct JamBytes {
  std::string jhr, jdt, jdx, jlr;

  // `base` is the host path without an extension; the extensions are
  // lower case, as every writer here makes them. A missing file reads empty.
  static JamBytes read(const std::string& base);
  void write(const std::string& base) const;

  JamBaseHeader baseHeader() const;
  size_t records() const { return jdx.size() / kJamIndexRecordSize; }
  JamIndexRecord record(size_t i) const;
  JamMsgHeader header(uint32_t offset) const;
  // The header record i points to.
  JamMsgHeader headerOf(size_t i) const { return header(record(i).hdrOffset); }
  JamSubfields subfields(uint32_t offset) const;
  JamSubfields subfieldsOf(size_t i) const { return subfields(record(i).hdrOffset); }
  std::string textOf(size_t i) const;

  // Writes a 32-bit value into one of the files at `offset`.
  static void patch32(std::string* file, size_t offset, uint32_t value);
};

}  // namespace testing_support

#endif  // QUARLO_TESTING_JAM_BYTES_H_
