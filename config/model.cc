/*
 * Holds the one Config of the run and the accounting behind its records. A Charge takes bytes from
 * the data space when built and gives them back when destroyed, so the records and texts that hold
 * one need no cleanup code.
 */
#include "config/model.h"

#include "platform/data_space.h"

Config config;

Charge::Charge(size_t bytes) : bytes_(0) {
  if (bytes != 0 && !platform::chargeDataSpace(bytes)) throw OutOfDataSpace{};
  bytes_ = bytes;
}

Charge& Charge::operator=(const Charge& other) {
  if (this != &other) {
    // The copy is charged while the old charge is still held; if it does not fit, the exception
    // leaves this object unchanged.
    Charge copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Charge& Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    if (bytes_ != 0) platform::releaseDataSpace(bytes_);
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

Charge::~Charge() {
  if (bytes_ != 0) platform::releaseDataSpace(bytes_);
}

void Text::assign(std::string_view value) {
  // Charge first, so that a failure leaves the old text in place.
  Charge charge(textCharge(value.size()));
  value_.emplace(value);
  // Releases the old text's charge only now, so both count for a moment. Three characters cost 6
  // bytes.
  charge_ = std::move(charge);
}

void Text::reset() {
  value_.reset();
  charge_ = Charge();
}

uint16_t flagBitForLetter(char letter) {
  switch (letter) {
    case 'S': return GF_SUBJECT;
    case 'T': return GF_NAMES;
    case 'M': return GF_TEXT;
    case 'F': return GF_EVERY;
    case 'N': return GF_NOEXTRACT;
    case 'D': return GF_DELETE;
    case 'L': return GF_LOG;
    case 'A': return GF_ARCHIVE;
    case 'X': return GF_STOP;
    case 'R': return GF_REGEX;
    default: return 0;
  }
}

uint16_t attributeBitForLetter(char letter) {
  switch (letter) {
    case 'P': return 0x0001;
    case 'C': return 0x0002;
    case 'R': return 0x0004;
    case 'S': return 0x0008;
    case 'F': return 0x0010;
    case 'W': return 0x0020;
    case 'O': return 0x0040;
    case 'K': return 0x0080;
    case 'L': return 0x0100;
    case 'H': return 0x0200;
    case 'Z': return 0x0800;
    case 'Q': return 0x1000;
    case 'T': return 0x2000;
    case 'A': return 0x4000;
    case 'U': return 0x8000;
    default: return 0;
  }
}

void resetConfig() {
  config = Config();
  // Divider text is charged like any other, so even a default configuration uses data space.
  config.divider.assign(std::string(kMaxDivider, '-'));
}
