/*
 * Turns one line of an open configuration block into a FlagGroup: a flag word, then quoted search
 * terms joined by operators unless flag F is given, then the paths. readGroupLine runs the steps
 * in order, because the flags read first decide whether readTerms or readPathsWithoutTerms handles
 * the rest and which paths are due. The group is built as a local and joins the record only at the
 * end. Problems print a message quoting config.lineNumber and stop the run through requestExit,
 * except an empty path, which is only reported.
 */
#include "config/group_line.h"

#include <string>
#include <utility>

#include "config/pattern.h"
#include "config/reader.h"
#include "status/exit.h"
#include "status/log.h"
#include "support/tokens.h"

namespace {

constexpr const char* kWordDelimiters = " \t\n";
// The space is left out, so a term may hold spaces. The text between two terms comes back as one
// token too, and is split into words afterwards.
constexpr const char* kTermDelimiters = "\"\t\n";

int line() { return config.lineNumber; }

// The hint is for an area header read as a group line because no blank line closed the block
// before it. In "AREA" both A and R are flag letters, so the complaint comes at E; only the whole
// word shows that it was a header.
[[noreturn]] void invalidFlag(char c, const std::string& word) {
  consolePrintf("Invalid flag `%c' on line %d of configuration file!\n", c, line());
  if (compareIgnoreCase(word.c_str(), "area") == 0 ||
      compareIgnoreCase(word.c_str(), "netarea") == 0 ||
      compareIgnoreCase(word.c_str(), "echoarea") == 0) {
    consoleText("(Could you have forgotten to insert a blank line between each area?)\n");
  }
  requestExit(EXIT_CONFIG);
}

[[noreturn]] void invalidAttribute(char c) {
  consolePrintf("Invalid attribute type `%c' on line %d of configuration file!\n", c, line());
  requestExit(EXIT_CONFIG);
}

[[noreturn]] void invalidMessageAttribute(char c) {
  consolePrintf("Invalid message attribute type `%c' on line %d of configuration file!\n", c,
                line());
  requestExit(EXIT_CONFIG);
}

// The flag word: flag letters, then attribute conditions after '&' (all of)
// and '|' (any of). `word` is already in upper case.
void readFlagWord(const std::string& word, FlagGroup* group, AreaEntry* record) {
  enum class Mode { kFlag, kAllOf, kAnyOf };
  Mode mode = Mode::kFlag;
  for (size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if (mode == Mode::kFlag) {
      if (c == '&') {
        mode = Mode::kAllOf;
      } else if (c == '|') {
        mode = Mode::kAnyOf;
      } else if (uint16_t bit = flagBitForLetter(c); bit != 0) {
        // Tested against the flags gathered so far, so both orders are caught: in "SNA" the A
        // fails, in "SAN" the N.
        if ((bit == GF_NOEXTRACT && (group->flags & GF_ARCHIVE)) ||
            (bit == GF_ARCHIVE && (group->flags & GF_NOEXTRACT))) {
          consolePrintf(
              "Error!  Scan types N and A cannot be mixed in line %d of configuration file!\n",
              line());
          requestExit(EXIT_CONFIG);
        }
        group->flags |= bit;
        // Set on the record at once, before the group is added, and not cleared here by later
        // groups, so one M or F group marks the whole record.
        if (bit == GF_TEXT || bit == GF_EVERY) record->needsText = 1;
      } else {
        invalidFlag(c, word);
      }
      continue;
    }

    const bool allOf = mode == Mode::kAllOf;
    // Only the other mode's sign switches mode; a repeated one goes on to the letter lookup and is
    // rejected, as in "F&&P". "S|~K&L|W" runs any, all, any and gives attrAnyClear 0x0080,
    // attrAllSet 0x0100 and attrAnySet 0x0020.
    if (c == (allOf ? '|' : '&')) {
      mode = allOf ? Mode::kAnyOf : Mode::kAllOf;
    } else if (c == '~') {
      // At the end of the word the character after '~' is the terminator.
      const char letter = i + 1 < word.size() ? word[++i] : '\0';
      const uint16_t bit = attributeBitForLetter(letter);
      if (bit == 0) invalidAttribute(letter);
      (allOf ? group->attrAllClear : group->attrAnyClear) |= bit;
    } else if (uint16_t bit = attributeBitForLetter(c); bit != 0) {
      (allOf ? group->attrAllSet : group->attrAnySet) |= bit;
    } else if (allOf) {
      invalidAttribute(c);
    } else {
      invalidMessageAttribute(c);
    }
  }
}

// Token n of the line split at double quotes, tabs and line feeds, with
// '\' keeping an escaped quote inside its term.
std::string termToken(const char* text, int n) { return quotedToken(text, kTermDelimiters, n, '\\'); }

std::string word(const char* text, int n) { return nextToken(text, kWordDelimiters, n); }

// An output or archive path word; an empty one is reported and still
// normalised, as the group keeps whatever the empty word makes.
void readPath(const std::string& value, const char* noun, bool normalise, Text* path) {
  if (value.empty()) reportInvalid(noun);
  path->assign(normalise ? fullPath(value.c_str()) : value);
}

[[noreturn]] void extraneousArchivePath() {
  consolePrintf("Error!  Extraneous archive path specified on line %d of configuration file!\n",
                line());
  requestExit(EXIT_CONFIG);
}

// The term's text must be assigned before the call. A nonzero result ends the run, and codes other
// than 1 to 4 share the message about repeats.
void compileTerm(SearchTerm* term) {
  term->pattern = std::make_unique<Pattern>();
  const int result = compilePattern(term->text.c_str(), term->pattern.get());
  if (result == 0) return;
  consolePrintf("Error in regular expression on line %d of configuration file!\n", line());
  switch (result) {
    case 1:
      consoleText("Unterminated [] character set!\n");
      break;
    case 2:
      consolePrintf("There must be a valid character following the quote charcater ('%c')!\n",
                    '\\');
      break;
    case 3:
      consoleText("'*' or '+' cannot be the first character in the expression!\n");
      break;
    case 4:
      consoleText("You cannot specify an empty [] character set!\n");
      break;
    default:
      consoleText("You cannot specify two repeat characters ('+' or '*') in a row!\n");
      break;
  }
  requestExit(EXIT_CONFIG);
}

// The terms of a group without flag F, with their operators and, after
// the last term, the paths.
void readTerms(const char* text, FlagGroup* group) {
  const uint16_t flags = group->flags;
  for (int k = 0;; ++k) {
    // Checked before a slot is added, so a stored term has k of at most 19, which fits lastTerm.
    if (k >= kMaxTerms) reportTooMany("keywords", kMaxTerms);
    if (k > 0) group->terms.emplace_back();
    SearchTerm& term = group->terms.back();

    // Quotes put the terms at even token numbers: S "a" & "b" C:\O splits into the flag word, a,
    // the operator, b and the path. Term k is therefore token 2k+2 and the text after it token
    // 2k+3.
    std::string value = termToken(text, 2 * k + 2);
    if (value.empty()) {
      consolePrintf("Invalid keyword on line %d of configuration file!\n", line());
      consoleText("(Did you forget to use a keyword on that line, or forget a double-quote?)");
      requestExit(EXIT_CONFIG);
    }
    if (flags & GF_REGEX) {
      asciiLowerInPlace(&value);
      term.text.assign(value);
      compileTerm(&term);
    } else {
      term.text.assign(value);
    }

    const std::string after = termToken(text, 2 * k + 3);
    // Chooses the token that shows whether another term follows. Normally it is that term itself,
    // 2k+4. With A it is the text behind that term, 2k+5, where an operator or the paths must
    // stand. With N no path is expected, so anything right after this term, 2k+3, has to be an
    // operator.
    int lookAhead = 2 * k + 4;
    if (flags & GF_ARCHIVE) lookAhead = 2 * k + 5;
    if (flags & GF_NOEXTRACT) lookAhead = 2 * k + 3;
    if (!termToken(text, lookAhead).empty()) {
      const std::string op = word(after.c_str(), 1);
      if (op == "|") {
        term.op = OP_OR;
      } else if (op == "&") {
        term.op = OP_AND;
      } else {
        consolePrintf("Invalid operator on line %d of configuration file!\n\n", line());
        consoleText(
            "(Could you have forgotten a quote, forgotten an operator, used an operator\n");
        consoleText("in the wrong place, used an operator besides `&' or `|', or used an\n");
        consoleText("archive path when one wasn't needed?)\n");
        requestExit(EXIT_CONFIG);
      }
      continue;
    }

    if (!(flags & GF_NOEXTRACT)) {
      readPath(word(after.c_str(), 1), "output path", true, &group->outputPath);
      if (flags & GF_ARCHIVE) {
        readPath(word(after.c_str(), 2), "archive path", true, &group->archivePath);
      } else if (!word(after.c_str(), 2).empty()) {
        extraneousArchivePath();
      }
    }
    term.op = OP_END;
    // An index, not a count: a group with two terms stores 1.
    group->lastTerm = static_cast<uint8_t>(k);
    return;
  }
}

// An F group has no terms: the paths are words 2 and 3 of the line, and the
// archive path is kept as written.
void readPathsWithoutTerms(const char* text, FlagGroup* group) {
  if (!(group->flags & GF_NOEXTRACT)) {
    readPath(word(text, 2), "output path", true, &group->outputPath);
    if (group->flags & GF_ARCHIVE) {
      readPath(word(text, 3), "archive path", false, &group->archivePath);
    } else if (!word(text, 3).empty()) {
      extraneousArchivePath();
    }
  }
  group->terms.back().op = OP_END;
  group->lastTerm = 0;
}

}  // namespace

bool readGroupLine(const char* text, AreaEntry* record) {
  std::string flagWord = word(text, 1);
  if (flagWord.empty()) return false;

  if (record->groupCount() >= kMaxGroups) reportTooMany("topics", kMaxGroups);

  FlagGroup group;
  // The index push_back will give the group below, so nothing else may be added to record->groups
  // before then. Both share links start at the group itself.
  const uint8_t position = static_cast<uint8_t>(record->groupCount());
  group.nextShare = position;
  group.prevShare = position;

  asciiUpperInPlace(&flagWord);
  readFlagWord(flagWord, &group, record);

  if (!(group.flags & (GF_SUBJECT | GF_NAMES | GF_TEXT | GF_EVERY))) {
    consolePrintf(
        "Error!  No searching operation specified in flag group on\n"
        "line %d of configuration file!  (Each line must have either a\n"
        "T, M, S, or F flag!)\n",
        line());
    requestExit(EXIT_CONFIG);
  }
  if ((group.flags & GF_EVERY) && (group.flags & (GF_SUBJECT | GF_NAMES | GF_TEXT))) {
    consolePrintf(
        "Error on line %d of configuration file!  The F flag cannot be\n"
        "specified with either the T, M, or S flags!\n",
        line());
    requestExit(EXIT_CONFIG);
  }

  // Both readers work on terms.back(), and readTerms appends only from its second term on, so the
  // first term must exist already.
  group.terms.emplace_back();
  if (group.flags & GF_EVERY) {
    readPathsWithoutTerms(text, &group);
  } else {
    readTerms(text, &group);
  }
  // Kept last so that an OutOfDataSpace thrown earlier leaves record->groups as it was; the local
  // group then gives back its charges. Moving hands the charges over, where a copy would charge
  // everything twice for a while.
  record->groups.push_back(std::move(group));
  return true;
}
