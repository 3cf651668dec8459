#include "config/prepare.h"

#include <string>

#include "config/reader.h"
#include "status/log.h"
#include "support/dates.h"
#include "support/tokens.h"

namespace {

constexpr size_t kExpandLimit = 255;

std::string expanded(const Text& text) {
  char out[expandBufferSize(kExpandLimit)];
  const size_t length = expandDateCodes(out, kExpandLimit, text.c_str(), runTime);
  return std::string(out, length);
}

// A path for today: its date codes expanded, its words capitalised.
void preparePath(Text* path) {
  std::string value = expanded(*path);
  capitalizeWords(&value);
  path->assign(value);
}

void prepareArea(AreaEntry* area) {
  for (int g = 0; g < area->groupCount(); ++g) {
    FlagGroup& group = area->groups[g];
    for (SearchTerm& term : group.terms) {
      // The text of a regular expression is what its pattern was compiled
      // from; a '%' in it is matched as written.
      if (!term.text.present() || term.pattern) continue;
      std::string value = expanded(term.text);
      unescapeBackslashes(&value);
      asciiLowerInPlace(&value);
      term.text.assign(value);
    }
    if (group.outputPath.present()) {
      preparePath(&group.outputPath);
      linkSharedOutputs(area, g);
    }
    if (group.archivePath.present()) preparePath(&group.archivePath);
  }
  if (area->path.present()) preparePath(&area->path);
}

}  // namespace

void prepareForPass() {
  try {
    for (AreaEntry& area : config.areas) prepareArea(&area);
  } catch (const OutOfDataSpace&) {
    reportOutOfMemory();
  }
}

void unescapeBackslashes(std::string* text) {
  std::string out;
  out.reserve(text->size());
  for (size_t i = 0; i < text->size(); ++i) {
    if ((*text)[i] == '\\' && i + 1 < text->size()) ++i;
    out += (*text)[i];
  }
  *text = std::move(out);
}

void linkSharedOutputs(AreaEntry* area, int g) {
  const int count = area->groupCount();
  if (g < 0 || g >= count) return;
  FlagGroup& group = area->groups[g];
  if (!group.outputPath.present()) return;
  for (int i = 0; i < g; ++i) {
    const FlagGroup& candidate = area->groups[i];
    if (!candidate.outputPath.present() || candidate.outputPath.view() != group.outputPath.view()) {
      continue;
    }
    // Follow the chain to its last group. The walk is bounded so that
    // links read from a damaged compiled file cannot send it round forever.
    int t = i;
    for (int steps = 0; steps < count; ++steps) {
      const int next = area->groups[t].nextShare;
      if (next == t || next >= count || next == g) break;
      t = next;
    }
    area->groups[t].nextShare = static_cast<uint8_t>(g);
    group.prevShare = static_cast<uint8_t>(t);
    if (t > i) i = t;  // the loop goes on at t + 1
  }
}
