#include "search/group_digest.h"

#include <cstring>

#include "search/evaluate.h"

GroupDigest::GroupDigest(const AreaEntry& area, const AreaTerms& terms, const char* textBuffer,
                         uint32_t textBufferSize)
    : area_(area), terms_(terms), haveBuffer_(textBuffer != nullptr),
      textBufferSize_(textBufferSize) {
  digest_.compute = compute;
  digest_.textWanted = textWanted;
  digest_.context = this;
  // The first group that matched (or the count of groups), then every
  // group's answer.
  digest_.resultSize = (area.groups.size() + 1) * sizeof(int16_t);
}

int GroupDigest::answer(const void* result, int position) {
  int16_t value;
  std::memcpy(&value, static_cast<const char*>(result) + size_t(position + 1) * sizeof value,
              sizeof value);
  return value;
}

int GroupDigest::firstMatched(const void* result) {
  int16_t value;
  std::memcpy(&value, result, sizeof value);
  return value;
}

// The scan reads the text of a message only for a group that matched it.
bool GroupDigest::textWanted(const void* context, const void* result) {
  const GroupDigest& d = *static_cast<const GroupDigest*>(context);
  return size_t(firstMatched(result)) < d.area_.groups.size();
}

bool GroupDigest::compute(const void* context, const MsgHeader& header, const char* text,
                          uint32_t length, uint32_t textLength, void* result) {
  const GroupDigest& d = *static_cast<const GroupDigest*>(context);
  // A text the scan's buffer cannot hold is the scanning thread's to
  // report; so is a read that says it gave more than was asked.
  if (!d.haveBuffer_ || textLength >= d.textBufferSize_ || length > textLength) return false;
  // As loaded for the scan: the text ends at the read's end and at its
  // first NUL.
  if (text == nullptr) {
    text = "";
    length = 0;
  }
  // Each thread learns about its own messages.
  thread_local TermHits hits;
  thread_local std::vector<int16_t> answers;
  const size_t count = d.area_.groups.size();
  answers.resize(count + 1);
  groupAnswers(d.area_, d.terms_, &hits, header, text, length, answers.data() + 1);
  size_t first = 0;
  while (first < count && answers[first + 1] < 0) ++first;
  answers[0] = static_cast<int16_t>(first);
  std::memcpy(result, answers.data(), d.digest_.resultSize);
  return true;
}
