#include "search/evaluate.h"

#include <cstring>

#include "config/pattern.h"
#include "status/log.h"
#include "search/effects.h"
#include "support/tokens.h"

namespace {

const char kFoundIn[] = "#Found in #%d: %s";
const char kEveryMessage[] = "FloobyDust";
const char kDeletedSuffix[] = " (Deleted)";
const char kAndJoin[] = " & ";

// Puts `prefix` and the header field (which need not hold its NUL) into
// `out`, which has room for both and a NUL.
void buildLine(char* out, const char* prefix, const char* field, size_t fieldSize) {
  size_t p = strlen(prefix);
  memcpy(out, prefix, p);
  size_t n = strnlen(field, fieldSize);
  memcpy(out + p, field, n);
  out[p + n] = '\0';
}

// `length` is where the subject's NUL stands.
bool occursIn(const char* subject, size_t length, const FlagGroup& group,
              const SearchTerm& term) {
  if (group.flags & GF_REGEX) {
    return term.pattern && matchPattern(subject, length, *term.pattern);
  }
  return findText(subject, length, term.text.c_str());
}

// A term that the area's prefilter rules out for this subject is not
// searched for; every other answer is the search's own.
bool occursIn(ScanContext* scan, Subject kind, const char* subject, size_t length,
              const FlagGroup& group, const SearchTerm& term) {
  return scan->terms.mayOccur(kind, subject, length, group, term) &&
         occursIn(subject, length, group, term);
}

bool occursIn(ScanContext* scan, Subject kind, const char* subject, const FlagGroup& group,
              const SearchTerm& term) {
  return occursIn(scan, kind, subject, strlen(subject), group, term);
}

// Appends to a description, cutting it at the end of its buffer.
void appendCut(char* out, size_t* length, const char* text) {
  size_t room = kDescriptionSize - 1 - *length;
  size_t n = strlen(text);
  if (n > room) n = room;
  memcpy(out + *length, text, n);
  *length += n;
  out[*length] = '\0';
}

}  // namespace

static_assert(kSubjectLineSize == 6 + sizeof(MsgHeader::subject) + 1);
static_assert(kToLineSize == 4 + sizeof(MsgHeader::toName) + 1);
static_assert(kFromLineSize == 6 + sizeof(MsgHeader::fromName) + 1);

void buildSubjects(ScanContext* scan) {
  const MsgHeader& h = scan->header;
  buildLine(scan->subjectLine, "subj: ", h.subject, sizeof h.subject);
  buildLine(scan->toLine, "to: ", h.toName, sizeof h.toName);
  buildLine(scan->fromLine, "from: ", h.fromName, sizeof h.fromName);
  scan->subjectsReady = true;
}

bool attributesPass(const FlagGroup& group, uint32_t attributes) {
  const uint16_t a = static_cast<uint16_t>(attributes & 0xFFFF);
  if (group.attrAllSet != 0 || group.attrAllClear != 0) {
    if ((group.attrAllSet & ~a) != 0) return false;
    if ((group.attrAllClear & a) != 0) return false;
  }
  if (group.attrAnySet != 0 || group.attrAnyClear != 0) {
    return (group.attrAnySet & a) != 0 || (group.attrAnyClear & ~a & 0xFFFF) != 0;
  }
  return true;
}

bool matchTerm(ScanContext* scan, const FlagGroup& group, const SearchTerm& term) {
  if (group.flags & (GF_SUBJECT | GF_NAMES)) {
    if (!scan->subjectsReady) buildSubjects(scan);
  }
  if ((group.flags & GF_SUBJECT) &&
      occursIn(scan, Subject::SubjectLine, scan->subjectLine, group, term)) {
    return true;
  }
  if (group.flags & GF_NAMES) {
    if (occursIn(scan, Subject::ToLine, scan->toLine, group, term)) return true;
    if (occursIn(scan, Subject::FromLine, scan->fromLine, group, term)) return true;
  }
  if (group.flags & GF_TEXT) {
    // The text is normally read before the groups of an area that has a text
    // group; a configuration that says otherwise still gets its text searched.
    if (!scan->scan.textLoaded && !loadText(scan)) return false;
    if (occursIn(scan, Subject::Text, scan->textBuffer, scan->textSize, group, term)) return true;
  }
  return false;
}

int matchingTerm(ScanContext* scan, const FlagGroup& group) {
  const int last = static_cast<int>(group.terms.size()) - 1 < group.lastTerm
                       ? static_cast<int>(group.terms.size()) - 1
                       : group.lastTerm;
  // Terms of a chain that is already broken are not matched: the answer
  // cannot change.
  uint8_t previous = OP_END;
  bool chain = false;
  for (int t = 0; t <= last; ++t) {
    const SearchTerm& term = group.terms[t];
    if (term.op == OP_AND) {
      if (previous != OP_AND) chain = true;
      if (chain && !matchTerm(scan, group, term)) chain = false;
    } else if (previous == OP_AND) {
      if (chain && !matchTerm(scan, group, term)) chain = false;
      if (chain) return t;
    } else if (matchTerm(scan, group, term)) {
      return t;
    }
    previous = term.op;
  }
  return -1;
}

void describeMatch(const FlagGroup& group, int term, char* out) {
  size_t length = 0;
  out[0] = '\0';
  if (group.flags & GF_EVERY) {
    appendCut(out, &length, kEveryMessage);
  } else if (term >= 0 && term < static_cast<int>(group.terms.size())) {
    int first = term;
    while (first > 0 && group.terms[first - 1].op == OP_AND) --first;
    appendCut(out, &length, group.terms[first].text.c_str());
    for (int t = first + 1; t <= term; ++t) {
      appendCut(out, &length, kAndJoin);
      appendCut(out, &length, group.terms[t].text.c_str());
    }
  }
  if (group.flags & GF_DELETE) appendCut(out, &length, kDeletedSuffix);
  capitalizeWords(out);
}

bool onGroupMatch(ScanContext* scan, int position, int term) {
  const FlagGroup& group = scan->area->groups[position];
  RunEffects& effects = scan->effects != nullptr ? *scan->effects : realEffects();
  effects.groupMatched(*scan, position);
  if (group.flags & GF_LOG) {
    char description[kDescriptionSize];
    describeMatch(group, term, description);
    logMessage(kFoundIn, static_cast<int>(scan->number), description);
  }
  if (group.flags & GF_DELETE) scan->scan.deleteRequested = true;
  if (!(group.flags & GF_NOEXTRACT)) {
    if (!scan->scan.textLoaded && !loadText(scan)) return false;
    effects.extract(scan, position);
  }
  if (group.flags & GF_STOP) scan->scan.stopGroups = true;
  return true;
}

void evaluateGroup(ScanContext* scan, int position) {
  const FlagGroup& group = scan->area->groups[position];
  if (!attributesPass(group, scan->header.attributes)) return;
  int term;
  if (group.flags & GF_EVERY) {
    term = 0;
  } else {
    term = matchingTerm(scan, group);
    if (term < 0) return;
  }
  if (!onGroupMatch(scan, position, term)) {
    scan->scan.deleteRequested = false;
    scan->scan.stopGroups = true;
  }
}
