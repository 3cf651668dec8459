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
// `out`, which has room for both and a NUL; gives the line's length. The
// whole field is copied, a move of fixed size: what stands after its NUL
// lies after the line's NUL, where no search looks.
template <size_t kFieldSize>
size_t buildLine(char* out, const char* prefix, const char (&field)[kFieldSize]) {
  size_t p = strlen(prefix);
  memcpy(out, prefix, p);
  memcpy(out + p, field, kFieldSize);
  size_t n = strnlen(field, kFieldSize);
  out[p + n] = '\0';
  return p + n;
}

// `length` is where the subject's NUL stands.
bool occursIn(const char* subject, size_t length, const FlagGroup& group,
              const SearchTerm& term) {
  if (group.flags & GF_REGEX) {
    return term.pattern && matchPattern(subject, length, *term.pattern);
  }
  return findText(subject, length, term.text.c_str());
}

// The term walk runs on either kind of message below: the scanning thread's
// (ScanContext), whose subjects and text are built and read when first
// needed, or one handed over whole with its own learnt state, on any
// thread. Both go through the same code, so their answers cannot differ.

struct ScannedMessage {
  ScanContext* scan;

  uint32_t attributes() const { return scan->header.attributes; }
  void needSubjects() {
    if (!scan->subjectsReady) buildSubjects(scan);
  }
  const char* subjectLine() const { return scan->subjectLine; }
  const char* toLine() const { return scan->toLine; }
  const char* fromLine() const { return scan->fromLine; }
  size_t lineLength(Subject kind) const { return scan->lineLengths[static_cast<int>(kind)]; }
  // The text is normally read before the groups of an area that has a text
  // group; a configuration that says otherwise still gets its text searched.
  bool needText() { return scan->scan.textLoaded || loadText(scan); }
  // The text as the groups' walk has it so far: the shortcut below does not
  // load it earlier than the walk would.
  bool textReady() const { return scan->scan.textLoaded; }
  const char* text() const { return scan->text; }
  size_t textSize() { return loadedTextSize(scan); }
  size_t textSpan() const { return scan->textSpan; }
  bool mayOccur(Subject kind, const char* subject, size_t length, const FlagGroup& group,
                const SearchTerm& term) {
    return scan->terms.mayOccur(kind, subject, length, group, term);
  }
  bool anyMayOccur(Subject kind, const char* subject, size_t length) {
    return scan->terms.anyMayOccur(kind, subject, length);
  }
};

struct WholeMessage {
  WholeMessage(const AreaTerms* t, TermHits* h, const MsgHeader* m, const char* b, size_t n)
      : terms(t), hits(h), header(m), body(b), bodySpan(n) {}

  const AreaTerms* terms;
  TermHits* hits;
  const MsgHeader* header;
  const char* body;
  size_t bodySpan;
  size_t bodySize = 0;
  bool measured = false;
  bool subjectsReady = false;
  char subject[kSubjectLineSize];
  char to[kToLineSize];
  char from[kFromLineSize];
  size_t lengths[3] = {};

  uint32_t attributes() const { return header->attributes; }
  void needSubjects() {
    if (subjectsReady) return;
    buildSubjectLines(*header, subject, to, from, lengths);
    subjectsReady = true;
  }
  const char* subjectLine() const { return subject; }
  const char* toLine() const { return to; }
  const char* fromLine() const { return from; }
  size_t lineLength(Subject kind) const { return lengths[static_cast<int>(kind)]; }
  bool needText() const { return true; }
  bool textReady() const { return true; }
  const char* text() const { return body; }
  size_t textSize() {
    if (!measured) {
      bodySize = strnlen(body, bodySpan);
      measured = true;
    }
    return bodySize;
  }
  size_t textSpan() const { return bodySpan; }
  bool mayOccur(Subject kind, const char* line, size_t length, const FlagGroup& group,
                const SearchTerm& term) const {
    return terms->mayOccur(hits, kind, line, length, group, term);
  }
  bool anyMayOccur(Subject kind, const char* line, size_t length) const {
    return terms->anyMayOccur(hits, kind, line, length);
  }
};

// A term that the area's prefilter rules out for this subject is not
// searched for; every other answer is the search's own.
template <typename Message>
bool occursIn(Message& m, Subject kind, const char* subject, size_t length,
              const FlagGroup& group, const SearchTerm& term) {
  return m.mayOccur(kind, subject, length, group, term) &&
         occursIn(subject, length, group, term);
}

template <typename Message>
bool matchTermIn(Message& m, const FlagGroup& group, const SearchTerm& term) {
  if (group.flags & (GF_SUBJECT | GF_NAMES)) m.needSubjects();
  if ((group.flags & GF_SUBJECT) &&
      occursIn(m, Subject::SubjectLine, m.subjectLine(), m.lineLength(Subject::SubjectLine), group,
               term)) {
    return true;
  }
  if (group.flags & GF_NAMES) {
    if (occursIn(m, Subject::ToLine, m.toLine(), m.lineLength(Subject::ToLine), group, term)) {
      return true;
    }
    if (occursIn(m, Subject::FromLine, m.fromLine(), m.lineLength(Subject::FromLine), group,
                 term)) {
      return true;
    }
  }
  if (group.flags & GF_TEXT) {
    if (!m.needText()) return false;
    // The prefilter passes over the whole span, the search only up to the
    // text's NUL.
    if (m.mayOccur(Subject::Text, m.text(), m.textSpan(), group, term) &&
        occursIn(m.text(), m.textSize(), group, term)) {
      return true;
    }
  }
  return false;
}

template <typename Message>
int matchingTermIn(Message& m, const FlagGroup& group) {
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
      if (chain && !matchTermIn(m, group, term)) chain = false;
    } else if (previous == OP_AND) {
      if (chain && !matchTermIn(m, group, term)) chain = false;
      if (chain) return t;
    } else if (matchTermIn(m, group, term)) {
      return t;
    }
    previous = term.op;
  }
  return -1;
}

// True when the prefilter finds none of the area's terms in any subject
// that its groups search (`searched`, see AreaTerms::searchedSubjects): then
// every group that looks for terms answers -1, as its walk would after
// asking for each term in each subject. The subjects are passed over in the
// walk's order; a text not loaded yet leaves the answers to the walk.
template <typename Message>
bool noTermCanOccur(Message& m, unsigned searched) {
  auto searches = [searched](Subject kind) {
    return (searched & (1u << static_cast<unsigned>(kind))) != 0;
  };
  if (searched == 0) return false;
  if (searches(Subject::SubjectLine) || searches(Subject::ToLine)) m.needSubjects();
  if (searches(Subject::SubjectLine) &&
      m.anyMayOccur(Subject::SubjectLine, m.subjectLine(), m.lineLength(Subject::SubjectLine))) {
    return false;
  }
  if (searches(Subject::ToLine) &&
      (m.anyMayOccur(Subject::ToLine, m.toLine(), m.lineLength(Subject::ToLine)) ||
       m.anyMayOccur(Subject::FromLine, m.fromLine(), m.lineLength(Subject::FromLine)))) {
    return false;
  }
  if (searches(Subject::Text) &&
      (!m.textReady() || m.anyMayOccur(Subject::Text, m.text(), m.textSpan()))) {
    return false;
  }
  return true;
}

// What evaluateGroup works out before it acts: -1, or the term that
// completes the match (0 for an every-message group).
template <typename Message>
int answerOf(Message& m, const FlagGroup& group) {
  if (!attributesPass(group, m.attributes())) return -1;
  if (group.flags & GF_EVERY) return 0;
  return matchingTermIn(m, group);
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

void buildSubjectLines(const MsgHeader& h, char* subjectLine, char* toLine, char* fromLine,
                       size_t* lengths) {
  const size_t subject = buildLine(subjectLine, "subj: ", h.subject);
  const size_t to = buildLine(toLine, "to: ", h.toName);
  const size_t from = buildLine(fromLine, "from: ", h.fromName);
  if (lengths != nullptr) {
    lengths[static_cast<int>(Subject::SubjectLine)] = subject;
    lengths[static_cast<int>(Subject::ToLine)] = to;
    lengths[static_cast<int>(Subject::FromLine)] = from;
  }
}

void buildSubjects(ScanContext* scan) {
  buildSubjectLines(scan->header, scan->subjectLine, scan->toLine, scan->fromLine,
                    scan->lineLengths);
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
  ScannedMessage m{scan};
  return matchTermIn(m, group, term);
}

int matchingTerm(ScanContext* scan, const FlagGroup& group) {
  ScannedMessage m{scan};
  return matchingTermIn(m, group);
}

void groupAnswers(const AreaEntry& area, const AreaTerms& terms, TermHits* hits,
                  const MsgHeader& header, const char* text, size_t span, int16_t* answers) {
  hits->newMessage();
  WholeMessage m(&terms, hits, &header, text, span);
  const bool none = noTermCanOccur(m, terms.searchedSubjects(area));
  for (size_t g = 0; g < area.groups.size(); ++g) {
    const FlagGroup& group = area.groups[g];
    answers[g] = none && !(group.flags & GF_EVERY) ? -1 : static_cast<int16_t>(answerOf(m, group));
  }
}

bool noTermCanOccur(ScanContext* scan) {
  ScannedMessage m{scan};
  return noTermCanOccur(m, scan->searchedSubjects);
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

void applyGroupAnswer(ScanContext* scan, int position, int term) {
  if (term < 0) return;
  if (!onGroupMatch(scan, position, term)) {
    scan->scan.deleteRequested = false;
    scan->scan.stopGroups = true;
  }
}

void evaluateGroup(ScanContext* scan, int position) {
  ScannedMessage m{scan};
  applyGroupAnswer(scan, position, answerOf(m, scan->area->groups[position]));
}
