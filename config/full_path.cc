#include "config/full_path.h"

#include <cstring>

#include "platform/drives.h"
#include "support/tokens.h"

namespace {

// Replaces every occurrence of `from` by `to`, looking again from the start
// after each change, until none is left.
void replaceAll(std::string* s, const char* from, const char* to) {
  const size_t fromLength = strlen(from);
  for (size_t at = s->find(from); at != std::string::npos; at = s->find(from)) {
    s->replace(at, fromLength, to);
  }
}

// Resolves every "\name\.." against the component before it; a ".." right
// after the root stays at the root.
void resolveParents(std::string* s) {
  size_t from = 0;
  for (;;) {
    const size_t at = s->find("..", from);
    if (at == std::string::npos) return;
    const size_t end = at + 2;
    // Only a whole component is a parent reference; a name such as A..B
    // (not a DOS name anyway) is passed over.
    const bool whole = at > 0 && (*s)[at - 1] == '\\' && (end == s->size() || (*s)[end] == '\\');
    if (!whole) {
      from = at + 1;
      continue;
    }
    const size_t slash = at - 1;
    if (slash == 0) return;
    const size_t start = s->rfind('\\', slash - 1);
    if (start == std::string::npos) {
      // The root is its own parent, as DOS has it. Left in place, the ".."
      // would lose its backslashes to the dot-pair removal below and turn
      // C:\..\X into C:X, a path relative to whatever the current directory is.
      s->erase(slash, end - slash);
      from = slash;
      continue;
    }
    s->erase(start, end - start);
    from = start;
  }
}

}  // namespace

std::string fullPath(const char* path) {
  if (*path == '$') ++path;

  char drive;
  const char* rest;
  if (path[0] != '\0' && path[1] == ':') {
    drive = path[0];
    rest = path + 2;
  } else {
    drive = static_cast<char>('A' + platform::currentDrive());
    rest = path;
  }

  std::string result;
  result += drive;
  result += ':';
  if (*rest != '\\') {
    std::string dir;
    const int number = asciiUpper(drive) - 'A';
    // A drive the system cannot report on is taken at its root.
    if (number < 0 || number >= 26 || !platform::currentDirectory(number, &dir)) dir.clear();
    if (!dir.empty()) {
      result += '\\';
      result += dir;
    }
    result += '\\';
  }
  result += rest;

  replaceAll(&result, "\\.\\", "\\");
  resolveParents(&result);
  if (result.size() == 2 && result[1] == ':') result += '\\';
  replaceAll(&result, "\\.", "");
  replaceAll(&result, ".\\", "");
  if (!result.empty() && result.back() == '.') result.pop_back();
  return result;
}
