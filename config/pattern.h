// Search terms: the small regular-expression language and the plain
// case-insensitive text search. Both scan the text once, left to right,
// never backing up and never allocating.
#ifndef QUARLO_CONFIG_PATTERN_H_
#define QUARLO_CONFIG_PATTERN_H_

#include <cstddef>

#include "config/model.h"

// Compiles `expression` (already in lower case) into `pattern`, which must
// be empty. 0 on success; 1 unterminated set, 2 nothing after '\', 3 a
// repeat with nothing before it, 4 an empty set, 5 two repeats in a row.
// Elements after the 64th are ignored. Throws OutOfDataSpace when a set
// cannot be charged.
int compilePattern(const char* expression, Pattern* pattern);

// Whether the pattern occurs in the NUL-terminated text.
bool matchPattern(const char* text, const Pattern& pattern);

// Whether `term` occurs in `text` (null: never), ignoring ASCII case and
// stepping over double-byte characters. `where`, when given, receives the
// start of the occurrence.
bool findText(const char* text, const char* term, const char** where = nullptr);

// The same for a text whose first NUL is known to be at text[length], so
// that a text searched for many terms is measured once, not per term.
bool matchPattern(const char* text, size_t length, const Pattern& pattern);
bool findText(const char* text, size_t length, const char* term, const char** where = nullptr);

// The longest run of plain characters among the pattern's first `count`
// elements (no repeat, no line mark, no set): each one matches exactly one
// byte, right after the one before it, so any match holds the run. Its
// length; its first element goes into `start`.
int longestPlainRun(const Pattern& pattern, int count, int* start);

#endif  // QUARLO_CONFIG_PATTERN_H_
