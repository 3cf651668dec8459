/*
 * Cuts text into tokens, and changes or compares the case of ASCII letters. The three token
 * functions share locateToken and differ in what they return and in whether an escape character
 * counts. The case functions work byte by byte and pass other bytes through unchanged.
 */
#include "support/tokens.h"

#include <cstring>

namespace {

bool isDelimiter(const char* delimiters, char c) {
  // strchr also finds the terminator of `delimiters`, so a zero byte has to be ruled out first.
  return c != '\0' && std::strchr(delimiters, c) != nullptr;
}

// A delimiter right after the escape character belongs to the token.
bool isDelimiterAt(const char* text, size_t i, const char* delimiters, char escape, bool quoted) {
  if (!isDelimiter(delimiters, text[i])) return false;
  // The test of i keeps the look back from reading before the start of the text.
  return !(quoted && i > 0 && text[i - 1] == escape);
}

// Start and length of the n-th token; false when there are fewer than n.
bool locateToken(const char* text, const char* delimiters, int n, char escape, bool quoted,
                 size_t* start, size_t* length) {
  if (text == nullptr || n <= 0) return false;
  size_t i = 0;
  // Each round skips delimiters and then runs to the end of one token. For "a  b" and n = 2, round
  // 1 stops at index 1, and round 2 begins at 3 and gives length 1.
  for (int k = 1;; ++k) {
    while (text[i] != '\0' && isDelimiterAt(text, i, delimiters, escape, quoted)) ++i;
    // The text ended while skipping, so trailing delimiters do not make an empty last token.
    if (text[i] == '\0') return false;
    size_t begin = i;
    while (text[i] != '\0' && !isDelimiterAt(text, i, delimiters, escape, quoted)) ++i;
    if (k == n) {
      *start = begin;
      *length = i - begin;
      return true;
    }
  }
}

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string nextToken(const char* text, const char* delimiters, int n) {
  size_t start = 0, length = 0;
  if (!locateToken(text, delimiters, n, '\0', false, &start, &length)) return std::string();
  return std::string(text + start, length);
}

const char* restFrom(const char* text, const char* delimiters, int n) {
  size_t start = 0, length = 0;
  if (!locateToken(text, delimiters, n, '\0', false, &start, &length)) return nullptr;
  // Points into the caller's text and is valid only as long as that text is.
  return text + start;
}

std::string quotedToken(const char* text, const char* delimiters, int n, char escape) {
  size_t start = 0, length = 0;
  if (!locateToken(text, delimiters, n, escape, true, &start, &length)) return std::string();
  return std::string(text + start, length);
}

char* capitalizeWords(char* text) {
  // Counts as neither letter nor digit, so a letter at the start becomes upper case.
  char previous = '\0';
  for (char* p = text; *p != '\0'; ++p) {
    char c = *p;
    if (isAsciiLetter(c)) {
      *p = (isAsciiLetter(previous) || isAsciiDigit(previous)) ? asciiLower(c) : asciiUpper(c);
    }
    previous = c;
  }
  return text;
}

void capitalizeWords(std::string* text) {
  bool afterWordChar = false;
  for (char& c : *text) {
    bool letter = isAsciiLetter(c);
    if (letter) c = afterWordChar ? asciiLower(c) : asciiUpper(c);
    // `letter` was found before the case change, which cannot alter it.
    afterWordChar = letter || isAsciiDigit(c);
  }
}

void asciiLowerInPlace(std::string* text) {
  for (char& c : *text) c = asciiLower(c);
}

void asciiUpperInPlace(std::string* text) {
  for (char& c : *text) c = asciiUpper(c);
}

int compareIgnoreCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    // Folding to lower case puts "_" (0x5F) before every letter. Bytes compare as unsigned, so
    // 0xE9 comes after ASCII.
    unsigned char x = static_cast<unsigned char>(asciiLower(*a));
    unsigned char y = static_cast<unsigned char>(asciiLower(*b));
    if (x != y) return x < y ? -1 : 1;
    if (x == '\0') return 0;
  }
}
