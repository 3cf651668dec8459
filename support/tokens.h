// Tokens and words of the configuration language.
#ifndef QUARLO_SUPPORT_TOKENS_H_
#define QUARLO_SUPPORT_TOKENS_H_

#include <string>

// The n-th token (from 1) of `text`: a maximal run of bytes that are not in
// `delimiters`. Empty when there are fewer than n tokens or n is 0.
std::string nextToken(const char* text, const char* delimiters, int n);

// Where the n-th token begins, so the caller gets the rest of the line from
// it on; nullptr when there are fewer than n tokens.
const char* restFrom(const char* text, const char* delimiters, int n);

// As nextToken, but a delimiter directly preceded by `escape` belongs to its
// token (the escape character stays in the token).
std::string quotedToken(const char* text, const char* delimiters, int n, char escape);

// In place: a letter after a letter or a digit becomes lower case, every
// other letter upper case (ASCII only). "C:\MSG\TECH" -> "C:\Msg\Tech".
char* capitalizeWords(char* text);
void capitalizeWords(std::string* text);

// ASCII-only case helpers.
inline char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
void asciiLowerInPlace(std::string* text);
void asciiUpperInPlace(std::string* text);
// Compares ignoring ASCII case; <0, 0, >0 as strcmp.
int compareIgnoreCase(const char* a, const char* b);

#endif  // QUARLO_SUPPORT_TOKENS_H_
