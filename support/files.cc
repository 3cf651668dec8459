/*
 * Wraps the platform's directory search in heap records and answers questions about paths with it.
 * findFirst allocates a record that owns an open search, findNext refills that record in place,
 * and findClose ends the search and frees the record. The tests for existence, size and
 * directories each open such a search, look at its first entry and close it again.
 */
#include "support/files.h"

#include <cstring>
#include <new>

namespace {

constexpr unsigned kDirectorySearchMask =
    platform::kAttrReadOnly | platform::kAttrHidden | platform::kAttrDirectory;

// Leaves record->state alone, so findNext can refill a record while its search goes on.
void copyEntry(const platform::DirEntry& entry, FindRecord* record) {
  record->attribute = entry.attributes;
  record->time = entry.time;
  record->date = entry.date;
  record->size = entry.size;
  // Copies the full 13 bytes whatever the length of the name; the last byte is then forced to
  // zero.
  std::memcpy(record->name, entry.name, sizeof record->name);
  record->name[sizeof record->name - 1] = '\0';
}

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "\" and "X:", "X:\", "X:/" are directories without asking the drive, so
// a drive with no disk in it is never touched.
bool isRootPath(const char* path) {
  // Each test reads a further byte only once the one before it is known not to be the terminator,
  // so "" and "Q" are not read past their end.
  if (path[0] == '\\' && path[1] == '\0') return true;
  if (!isDriveLetter(path[0]) || path[1] != ':') return false;
  if (path[2] == '\0') return true;
  return (path[2] == '\\' || path[2] == '/') && path[3] == '\0';
}

}  // namespace

FindRecord* findFirst(const char* pattern, unsigned mask) {
  FindRecord* record = new (std::nothrow) FindRecord;
  if (record == nullptr) return nullptr;
  platform::DirEntry entry{};
  record->state = platform::findFirstEntry(pattern, mask, &entry);
  if (record->state == nullptr) {
    delete record;
    return nullptr;
  }
  copyEntry(entry, record);
  return record;
}

int findNext(FindRecord* record) {
  if (record == nullptr || record->state == nullptr) return -1;
  platform::DirEntry entry{};
  // The exhausted record still holds the last entry and still needs findClose.
  if (!platform::findNextEntry(record->state, &entry)) return -1;
  copyEntry(entry, record);
  return 0;
}

void findClose(FindRecord* record) {
  if (record == nullptr) return;
  if (record->state != nullptr) platform::findCloseEntry(record->state);
  delete record;
}

bool fileExists(const char* path) {
  if (path == nullptr) return false;
  FindRecord* record = findFirst(path, 0);
  if (record == nullptr) return false;
  findClose(record);
  return true;
}

int64_t fileSize(const char* path) {
  if (path == nullptr) return -1;
  FindRecord* record = findFirst(path, 0);
  if (record == nullptr) return -1;
  // Read before findClose frees the record. Widening from 32 bits keeps sizes above 2 GiB
  // positive, apart from the -1 for a missing file.
  int64_t size = record->size;
  findClose(record);
  return size;
}

bool isDirectory(const char* path) {
  if (path == nullptr) return false;
  if (isRootPath(path)) return true;
  std::string copy(path);
  // Drops one backslash only: "D:\MAIL\" is searched as "D:\MAIL".
  if (!copy.empty() && copy.back() == '\\') copy.pop_back();
  FindRecord* record = findFirst(copy.c_str(), kDirectorySearchMask);
  if (record == nullptr) return false;
  // The mask lets directories in beside ordinary files, so a match alone proves nothing.
  bool directory = (record->attribute & platform::kAttrDirectory) != 0;
  findClose(record);
  return directory;
}

void appendTrailingChar(std::string* text, char c) {
  if (!text->empty() && text->back() != c) text->push_back(c);
}

void stripTrailingChar(std::string* text, char c) {
  if (!text->empty() && text->back() == c) text->pop_back();
}
