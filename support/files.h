// File tests built on the directory search, and path helpers.
#ifndef QUARLO_SUPPORT_FILES_H_
#define QUARLO_SUPPORT_FILES_H_

#include <cstdint>
#include <string>

#include "platform/find.h"

// One directory search: what findFirst found, as the DOS find data holds it.
struct FindRecord {
  platform::DirSearch* state = nullptr;
  uint8_t attribute = 0;
  uint16_t time = 0;  // time word first, as in the DOS find data
  uint16_t date = 0;
  uint32_t size = 0;
  char name[13] = {};
};

// A new record for the first entry matching `pattern` with `mask`, or
// nullptr when nothing matches. Release it with findClose.
FindRecord* findFirst(const char* pattern, unsigned mask);
// 0 when a further entry was found, -1 when exhausted or `record` is null.
int findNext(FindRecord* record);
void findClose(FindRecord* record);

bool fileExists(const char* path);
// Size from the directory entry, -1 when no ordinary file is found.
int64_t fileSize(const char* path);
// True for a directory or a drive root ("C:", "C:\", "C:/", "\").
bool isDirectory(const char* path);

// Appends `c` unless the text is empty or already ends with it.
void appendTrailingChar(std::string* text, char c);
// Removes one trailing `c`.
void stripTrailingChar(std::string* text, char c);

#endif  // QUARLO_SUPPORT_FILES_H_
