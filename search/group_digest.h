// The answers of an area's flag groups for one message, worked out by a
// format's read-ahead on its own threads (a MessageDigest), so that the
// scanning thread only carries out the actions of the groups that matched.
#ifndef QUARLO_SEARCH_GROUP_DIGEST_H_
#define QUARLO_SEARCH_GROUP_DIGEST_H_

#include <cstdint>

#include "config/model.h"
#include "config/prefilter.h"
#include "msgbase/area.h"

class GroupDigest {
 public:
  // For the groups of `area`, searched through `terms` (prepared on it), in
  // a scan whose text buffer holds `textBufferSize` bytes (none: nullptr
  // buffer). The area, the terms and this object must stay as they are
  // while the digest is set on a message base.
  GroupDigest(const AreaEntry& area, const AreaTerms& terms, const char* textBuffer,
              uint32_t textBufferSize);
  GroupDigest(const GroupDigest&) = delete;
  GroupDigest& operator=(const GroupDigest&) = delete;

  const MessageDigest* digest() const { return &digest_; }

  // The answer of group `position` in a result of this digest (see
  // groupAnswers).
  static int answer(const void* result, int position);
  // The first group whose answer in `result` is not -1, or the number of
  // groups when there is none: the groups before it need no visit.
  static int firstMatched(const void* result);

 private:
  static bool compute(const void* context, const MsgHeader& header, const char* text,
                      uint32_t length, uint32_t textLength, void* result);
  static bool textWanted(const void* context, const void* result);

  const AreaEntry& area_;
  const AreaTerms& terms_;
  bool haveBuffer_;
  uint32_t textBufferSize_;
  MessageDigest digest_;
};

#endif  // QUARLO_SEARCH_GROUP_DIGEST_H_
