/*
 * Reads the configuration file into the global config, one line at a time. Each line loses its
 * comment, has its macros expanded and then goes by the current block: outside one it is a verb
 * line, inside an area or All block it is a group line for the newest record. Groups of All blocks
 * are copied into each matching area as it is opened, so those blocks must come first. Under
 * MultiPass a call may stop before an area when memory runs low; the next call resumes at that
 * line, with macros, settings and All blocks still in config.
 */
#include "config/reader.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "config/group_line.h"
#include "config/model.h"
#include "status/exit.h"
#include "status/log.h"
#include "status/usage.h"
#include "msgbase/area.h"
#include "platform/data_space.h"
#include "platform/file.h"
#include "support/tokens.h"

// Records are moved, never copied, when their tables grow: a copy would
// charge the data space a second time.
static_assert(std::is_nothrow_move_constructible_v<SearchTerm>);
static_assert(std::is_nothrow_move_constructible_v<FlagGroup>);
static_assert(std::is_nothrow_move_constructible_v<AreaEntry>);
static_assert(std::is_nothrow_move_constructible_v<Macro>);

void reportTooLong(const char* noun) {
  consolePrintf("Error!  %s is too long in line %d of configuration file!\n", noun,
                config.lineNumber);
  requestExit(EXIT_CONFIG);
}

// Unlike the other reports this one does not request an exit, so callers carry on after it:
// setText still stores its value, and an unknown verb costs only its own line.
void reportInvalid(const char* noun) {
  consolePrintf("Error!  Invalid %s in line %d of configuration file!\n", noun,
                config.lineNumber);
}

void reportTooMany(const char* noun, int limit) {
  consolePrintf("Too many %s in line %d of configuration file!  (Max %d)\n", noun,
                config.lineNumber, limit);
  requestExit(EXIT_CONFIG);
}

// Shared with prepareForPass, which is why a failure after the reading is done gives the same
// message and exit code.
void reportOutOfMemory() {
  consoleText("Ran out of memory while parsing configuration file!\n");
  requestExit(EXIT_MEMORY);
}

// Notes the drive the area is on and reports a missing area. The report is only a message; the
// area stays in the list.
void checkAreaTaken(const AreaEntry& area) {
  const char* path = area.path.c_str();
  // "$" names an indexed base, "#" a JAM base, anything else a directory.
  const uint16_t type = path[0] == '$' ? AREA_INDEXED : path[0] == '#' ? AREA_JAM : AREA_DIRECTORY;
  const char* bare = path + (type == AREA_DIRECTORY ? 0 : 1);
  const char drive = asciiUpper(bare[0]);
  // One bit for each drive letter, A being bit 0: "$C:\MSG" is looked at from the C on and sets
  // bit 2. A path that does not begin with a letter leaves the set alone.
  if (drive >= 'A' && drive <= 'Z') config.driveSet |= uint32_t{1} << (drive - 'A');
  if (!areaExists(type, bare)) {
    std::string shown = path;
    capitalizeWords(&shown);
    consolePrintf("Error!  Message area `%s' does not exist!\n", shown.c_str());
  }
}

namespace {

// A line holds at most this many characters, its line feed included; the
// message about a longer line names the size of the expanded-line buffer.
constexpr size_t kLineCharacters = 253;
constexpr int kExpandedLineLimit = 255;

constexpr const char* kWordDelimiters = " \t\n";
// The space is missing on purpose here: a quoted description is one token, blanks included.
constexpr const char* kQuoteDelimiters = "\"\t\n";

enum class Verb {
  kAll,
  kArcBatch,
  kArcError,
  kArchiver,
  kArea,
  kDivider,
  kEchoArea,
  kLocal,
  kLog,
  kMacro,
  kMultiPass,
  kNetArea,
  kOrigin,
  kSkipBlank,
};

struct VerbEntry {
  const char* name;
  Verb verb;
};

// Sorted by byte value: looked up by bisection.
constexpr VerbEntry kVerbs[] = {
    {"all", Verb::kAll},         {"arcbatch", Verb::kArcBatch},   {"arcerror", Verb::kArcError},
    {"archiver", Verb::kArchiver}, {"area", Verb::kArea},         {"divider", Verb::kDivider},
    {"echoarea", Verb::kEchoArea}, {"local", Verb::kLocal},       {"log", Verb::kLog},
    {"macro", Verb::kMacro},     {"multipass", Verb::kMultiPass}, {"netarea", Verb::kNetArea},
    {"origin", Verb::kOrigin},   {"skipblank", Verb::kSkipBlank},
};

// `word` must already be in lower case, since strcmp is exact and the table is in lower case.
// Returns null for an unknown verb.
const VerbEntry* findVerb(const std::string& word) {
  int low = 0;
  int high = static_cast<int>(std::size(kVerbs)) - 1;
  while (low <= high) {
    const int middle = (low + high) / 2;
    const int order = strcmp(word.c_str(), kVerbs[middle].name);
    if (order == 0) return &kVerbs[middle];
    if (order < 0) {
      high = middle - 1;
    } else {
      low = middle + 1;
    }
  }
  return nullptr;
}

// Decides how the next line is read: as a verb, or as a group line for the last record of
// config.areas or config.allBlocks.
enum class Block { kOutside, kArea, kAll };

// Words count from 1, so the verb is word 1 and its first argument word 2. A word past the end
// comes back empty, which is what ends the loop in readAll.
std::string word(const char* text, int n) { return nextToken(text, kWordDelimiters, n); }

std::string restOfLine(const char* text, int n) {
  const char* rest = restFrom(text, kWordDelimiters, n);
  return rest ? std::string(rest) : std::string();
}

std::string lowerWord(const char* text, int n) {
  std::string w = word(text, n);
  asciiLowerInPlace(&w);
  return w;
}

// A decimal number read the way the C library's atoi reads one: an
// optional sign, then digits up to the first other byte; no digits read as
// 0. Overlong numbers wrap instead of overflowing.
uint32_t decimalValue(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint32_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  // Negating by unsigned subtraction keeps the low bits right for the narrowing casts of the
  // callers: "-5" gives 4294967291, which areaNumber turns back into -5.
  return negative ? 0u - value : value;
}

// The first and second numbers of an area line: 16 bits, 0 meaning none.
int16_t areaNumber(const std::string& text) {
  // Only the low 16 bits count, so "65537" reads as 1 and "65536" as 0. A missing word also reads
  // as 0, and both then give -1 for none.
  const int16_t value = static_cast<int16_t>(decimalValue(text));
  return value == 0 ? -1 : value;
}

// Cuts the comment off a line read from the file and removes its line feed.
// The blanks before a comment go with it; blanks at the end of an uncommented
// line are part of the value they follow.
std::string cleanLine(const char* raw) {
  std::string text(raw);
  bool cut = false;
  for (size_t i = 0; i < text.size(); ++i) {
    // An escaped "\;" stays in the line with its backslash; in plain search terms
    // unescapeBackslashes takes that off later.
    if (text[i] == ';' && (i == 0 || text[i - 1] != '\\')) {
      text.resize(i);
      cut = true;
      break;
    }
  }
  if (cut) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
  }
  // After a cut the line feed has already gone with the comment, so this matters for uncommented
  // lines.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Case has to be ignored: readMacro stores names with their words capitalised, while references
// are written as the user likes.
const Macro* findMacro(const std::string& name) {
  for (const Macro& m : config.macros) {
    if (compareIgnoreCase(m.name.c_str(), name.c_str()) == 0) return &m;
  }
  return nullptr;
}

// Expands the @name@ references of a line; "@@" stands for one '@'. On the
// archiver lines the undefined names archive and extract become the markers
// the archiver step fills in, and other undefined names vanish.
std::string expandMacros(const std::string& line) {
  // Expansion runs before the line's block is considered, so the first word alone decides:
  // whatever begins with "arc" counts as an archiver line.
  const std::string first = lowerWord(line.c_str(), 1);
  const bool archiverLine = first.compare(0, 3, "arc") == 0;

  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '@') {
      out += line[i];
      continue;
    }
    // Tested before a name is looked for, so that "a@@b" gives "a@b" and not a reference with an
    // empty name.
    if (i + 1 < line.size() && line[i + 1] == '@') {
      out += '@';
      ++i;
      continue;
    }
    size_t end = line.find('@', i + 1);
    // Without a closing '@' the name runs to the end of the line, and the loop ends after it.
    if (end == std::string::npos) end = line.size();
    std::string name = line.substr(i + 1, end - i - 1);
    if (name.size() > 255) name.resize(255);
    i = end;  // the closing '@', when there is one, is consumed

    if (const Macro* m = findMacro(name)) {
      // The value goes in as it stands and is not scanned again, so expansion cannot loop.
      // References on a Macro line were expanded when that line was read, so a macro can build on
      // those defined above it.
      out.append(m->value.view());
    } else if (archiverLine) {
      // readMacro refuses these two names, so no user macro can take the place of the markers.
      if (compareIgnoreCase(name.c_str(), "archive") == 0) {
        out += "@\xFD";
      } else if (compareIgnoreCase(name.c_str(), "extract") == 0) {
        out += "@\xFE";
      }
    } else {
      consolePrintf("Error!  Undefined macro '%s' in line %d of configuration file!\n",
                    name.c_str(), config.lineNumber);
      requestExit(EXIT_CONFIG);
    }
  }
  // Checked only now because a line within the limit for raw lines can still grow through its
  // macros. 255 characters pass, 256 do not.
  if (out.size() > static_cast<size_t>(kExpandedLineLimit)) {
    consolePrintf(
        "Error!  Line %d of configuration file is longer than %d characters after macro "
        "expansion!\n",
        config.lineNumber, kExpandedLineLimit);
    requestExit(EXIT_CONFIG);
  }
  return out;
}

// The text settings: the rest of the line from word 2, inner and trailing
// blanks included.
void setText(const char* line, Text* field, size_t maxLength, const char* longNoun,
             const char* emptyNoun) {
  const std::string value = restOfLine(line, 2);
  if (value.size() > maxLength) reportTooLong(longNoun);
  if (value.empty()) reportInvalid(emptyNoun);
  // Replaces what an earlier line set, so the last of several lines with the same verb counts. An
  // empty value is stored too, after its report.
  field->assign(value);
}

void readMacro(const char* line) {
  if (!config.areas.empty()) {
    consolePrintf(
        "Error on line %d of configuration file!  Macros must be defined before\n"
        "the first Area/NetArea/EchoArea verb!\n",
        config.lineNumber);
    requestExit(EXIT_CONFIG);
  }

  const std::string name = word(line, 2);
  Macro* existing = nullptr;
  // The same search as findMacro, but for a record that can be changed: a second definition
  // overwrites the first in place.
  for (Macro& m : config.macros) {
    if (compareIgnoreCase(m.name.c_str(), name.c_str()) == 0) {
      existing = &m;
      break;
    }
  }
  if (compareIgnoreCase(name.c_str(), "archive") == 0 ||
      compareIgnoreCase(name.c_str(), "extract") == 0) {
    consolePrintf("Error on line %d of configuration file!  You cannot use `archive'\n",
                  config.lineNumber);
    consoleText("or `extract' as a macro name!\n");
    requestExit(EXIT_CONFIG);
  }
  // A redefinition takes no new place, so a full table turns away new names only.
  if (existing == nullptr && config.macros.size() >= static_cast<size_t>(kMaxMacros)) {
    reportTooMany("macros", kMaxMacros);
  }
  std::string stored = name;
  capitalizeWords(&stored);
  if (stored.size() > kMaxMacroName) reportTooLong("Macro name");

  const std::string value = restOfLine(line, 3);
  if (value.empty() || name.empty()) reportInvalid("macro");

  if (existing != nullptr) {
    existing->value.assign(value);
    existing->name.assign(stored);
    return;
  }
  Macro macro;
  macro.name.assign(stored);
  macro.value.assign(value);
  config.macros.push_back(std::move(macro));
}

// Must come before the areas, since readArea copies the block groups at the moment an area is
// opened; an area already read would miss a later block.
void readAll(const char* line) {
  if (!config.areas.empty()) {
    consolePrintf(
        "Error on line %d of configuration file!  `All' statements must come\n"
        "before the first Area/NetArea/EchoArea verb!\n",
        config.lineNumber);
    requestExit(EXIT_CONFIG);
  }
  if (config.allBlocks.size() >= static_cast<size_t>(kMaxAllBlocks)) {
    reportTooMany("all statements", kMaxAllBlocks);
  }
  uint8_t mask = 0;
  for (int n = 2;; ++n) {
    const std::string type = lowerWord(line, n);
    if (type.empty()) break;
    if (type == "area") {
      mask |= AT_AREA;
    } else if (type == "netarea") {
      mask |= AT_NETAREA;
    } else if (type == "echoarea") {
      mask |= AT_ECHOAREA;
    } else {
      reportInvalid("area type");
    }
  }
  AreaEntry block;
  // With no types named the block applies to all three kinds. Unknown words are reported and set
  // no bit, so a line with nothing but those ends up here as well.
  block.typeMask = mask != 0 ? mask : (AT_AREA | AT_NETAREA | AT_ECHOAREA);
  block.minMessages = 0;
  block.spareCount = 0;
  config.allBlocks.push_back(std::move(block));
}

uint8_t areaTypeFor(Verb verb) {
  switch (verb) {
    case Verb::kArea: return AT_AREA;
    case Verb::kNetArea: return AT_NETAREA;
    case Verb::kEchoArea: return AT_ECHOAREA;
    // Not reached from handleVerbLine, which calls readArea for the three area verbs only.
    default:
      consoleText("Bizarre error in sw_vn!\n");
      requestExit(EXIT_INTERNAL);
  }
}

// False when the pass stops before this area for lack of memory.
bool readArea(const char* line, Verb verb) {
  // Checked before anything of the area is stored, so a pass that stops here leaves no half-read
  // area behind.
  if (config.multiPassActive && platform::availableMemory() <= config.multiPassMemory) {
    // run() keeps resumeOffset at the start of the current line, so equality means that this area
    // opens the pass. Stopping again would gain nothing and the passes would never end. If the
    // first pass starts at 0 and stops at 400, the second starts at 400 and, still short of memory
    // there, exits here.
    if (config.passStartOffset == config.resumeOffset) {
      consolePrintf(
          "Not enough memory to compile area %s with given\n"
          "MultiPass value!  Either decrease MultiPass value, or\n"
          "reduce size of area.\n",
          word(line, 2).c_str());
      requestExit(EXIT_MEMORY);
    }
    // Tells the caller to run again. The area's line has not been used up: the next pass reads it
    // anew.
    config.anotherPass = true;
    return false;
  }
  if (config.areas.size() >= static_cast<size_t>(kMaxAreas)) reportTooMany("areas", kMaxAreas);

  const uint8_t type = areaTypeFor(verb);
  config.areas.emplace_back();
  // The reference holds to the end of the function because no other area is added meanwhile.
  AreaEntry& area = config.areas.back();
  area.typeMask = type;

  const std::string pathWord = word(line, 2);
  // The '$' or '#' is not part of the path, so it is set aside while the rest is made a full path
  // and then put back in front, where checkAreaTaken looks for it.
  const bool prefixed = !pathWord.empty() && (pathWord[0] == '$' || pathWord[0] == '#');
  std::string path = prefixed ? pathWord[0] + fullPath(pathWord.c_str() + 1)
                              : fullPath(pathWord.c_str());
  // "C:\MSG\" loses its last backslash, but a path of three characters such as "C:\" is a root and
  // means something else without it.
  if (path.size() != 3 && !path.empty() && path.back() == '\\') path.pop_back();
  area.path.assign(path);

  checkAreaTaken(area);

  std::string first;
  std::string second;
  const std::string third = word(line, 3);
  // The description is optional. In `Area C:\MSG "My area" 50 10` the third word starts with a
  // quote, so the line is split again at the quotes: piece 2 is the description and piece 3 holds
  // the numbers. Without a description the numbers are words 3 and 4.
  if (!third.empty() && third[0] == '"') {
    const std::string description = nextToken(line, kQuoteDelimiters, 2);
    if (!description.empty()) area.description.assign(description);
    const std::string after = nextToken(line, kQuoteDelimiters, 3);
    first = word(after.c_str(), 1);
    second = word(after.c_str(), 2);
  } else {
    first = third;
    second = word(line, 4);
  }
  area.minMessages = areaNumber(first);
  area.spareCount = areaNumber(second);
  area.needsText = 0;

  for (const AreaEntry& block : config.allBlocks) {
    if ((block.typeMask & type) == 0) continue;
    for (const FlagGroup& group : block.groups) {
      if (area.groupCount() >= kMaxGroups) reportTooMany("topics", kMaxGroups);
      FlagGroup copy = group;
      // The place in this area, not in the block: the links are indexes into the area's own
      // groups. Pointing at itself marks the copy as unlinked until linkSharedOutputs runs.
      const uint8_t position = static_cast<uint8_t>(area.groupCount());
      copy.written = 0;
      copy.slot = -1;
      copy.nextShare = position;
      copy.prevShare = position;
      // Copied groups do not pass through readGroupLine for this area, so their need for the
      // message text has to be noted here.
      if (copy.flags & (GF_TEXT | GF_EVERY)) area.needsText = 1;
      area.groups.push_back(std::move(copy));
    }
  }
  return true;
}

// One pass over the file. Only the open file and the current block live here; everything that must
// outlast the pass, the resume position included, is in config.
class Reader {
 public:
  void run();

 private:
  void open();
  // False when the pass stops early at this line.
  // `written` is the line as it stands in the file.
  bool handleLine(const std::string& line, const char* written);
  bool handleVerbLine(const char* line);

  platform::TextReader file_;
  Block block_ = Block::kOutside;
};

// The name is tried as given first, so "MY" is preferred to "MY.CFG" when both exist.
void Reader::open() {
  if (file_.open(config.configPath.c_str())) return;
  const std::string withExtension = config.configPath + ".CFG";
  if (file_.open(withExtension.c_str())) return;
  consolePrintf("Error opening configuration file `%s' for read!\n\n", config.configPath.c_str());
  printUsage();
}

void Reader::run() {
  open();
  // Still set from an earlier call only when that pass stopped early; a first pass starts at the
  // top.
  if (config.multiPassActive) {
    file_.seek(config.resumeOffset);
  } else {
    config.resumeOffset = 0;
  }
  config.passStartOffset = config.resumeOffset;
  // Only the areas are dropped between passes. Macros, settings and All blocks stand before the
  // resume point and will not be read again, so they must stay.
  config.areas.clear();
  block_ = Block::kOutside;

  char buffer[kLineCharacters + 1];
  for (;;) {
    // Taken before the line is read, so that it names the start of the line in hand; readArea
    // relies on this when it stops a pass.
    config.resumeOffset = file_.tell();
    size_t length = 0;
    if (!file_.readLine(buffer, sizeof buffer, &length)) break;
    // No line feed means that either the file ended or the buffer filled up first; the length
    // tells which.
    if (buffer[length - 1] != '\n') {
      if (length < kLineCharacters) break;  // a last line without a line end
      consolePrintf(
          "Error!  Either configuration file line %d isn't terminated with a CR/LF\n",
          config.lineNumber);
      consolePrintf("pair, or the line was longer than %d characters!\n", kExpandedLineLimit);
      requestExit(EXIT_CONFIG);
    }
    // A NUL byte ends the line's text as it would any C string.
    const std::string line = expandMacros(cleanLine(buffer));
    // Returning here leaves resumeOffset, lineNumber and multiPassActive as they are, so the next
    // pass seeks to this very line and counts on with the right number.
    if (!handleLine(line, buffer)) {
      file_.close();
      return;
    }
    ++config.lineNumber;
  }
  block_ = Block::kOutside;
  file_.close();
  // The whole file has been read, so a later call starts at the top again instead of seeking.
  config.multiPassActive = 0;
}

bool Reader::handleLine(const std::string& line, const char* written) {
  AreaEntry* record = nullptr;
  switch (block_) {
    case Block::kOutside:
      return handleVerbLine(line.c_str());
    case Block::kArea:
      // The verb that opened the block added its record last, and no other is added while the
      // block lasts.
      record = &config.areas.back();
      break;
    case Block::kAll:
      record = &config.allBlocks.back();
      break;
  }
  // The line that ends a block is used up by doing so; it is not tried as a verb.
  if (!readGroupLine(line.c_str(), record)) {
    block_ = Block::kOutside;
    return true;
  }
  // Relies on readGroupLine having put the line's group at the end of the record whenever it
  // returns true.
  FlagGroup& group = record->groups.back();
  group.lineNumber = config.lineNumber;
  // The raw line is kept, with its comment and unexpanded macros, less the line end.
  group.lineText = written;
  while (!group.lineText.empty() &&
         (group.lineText.back() == '\n' || group.lineText.back() == '\r')) {
    group.lineText.pop_back();
  }
  return true;
}

bool Reader::handleVerbLine(const char* line) {
  const std::string name = lowerWord(line, 1);
  if (name.empty()) return true;
  const VerbEntry* entry = findVerb(name);
  if (entry == nullptr) {
    reportInvalid("verb");
    return true;
  }
  switch (entry->verb) {
    case Verb::kAll:
      readAll(line);
      // Set only once the record exists, since handleLine takes the last one. For areas this also
      // means that a stopped pass opens no block.
      block_ = Block::kAll;
      break;
    case Verb::kArcBatch:
      setText(line, &config.arcBatch, kMaxSettingText, "Archiver batchfile", "archiver batchfile");
      break;
    case Verb::kArcError:
      setText(line, &config.arcError, kMaxSettingText, "Archiver error command",
              "archiver error command");
      break;
    case Verb::kArchiver:
      setText(line, &config.archiver, kMaxSettingText, "Archiver name", "archiver");
      break;
    case Verb::kArea:
    case Verb::kEchoArea:
    case Verb::kNetArea:
      if (!readArea(line, entry->verb)) return false;
      block_ = Block::kArea;
      break;
    case Verb::kDivider:
      setText(line, &config.divider, kMaxDivider, "Message divider", "message divider");
      break;
    case Verb::kLocal: {
      const std::string mode = lowerWord(line, 2);
      if (mode == "import") {
        config.localMode = LOCAL_IMPORT;
      } else if (mode == "redate") {
        config.localMode = LOCAL_REDATE;
      } else if (mode == "none") {
        config.localMode = LOCAL_NONE;
      } else {
        reportInvalid("verb");
      }
      break;
    }
    case Verb::kLog:
      setText(line, &config.logFile, kMaxSettingText, "Logfile name", "logfile");
      break;
    case Verb::kMacro:
      readMacro(line);
      break;
    case Verb::kMultiPass:
      // Kept in 16 bits, so 65536 wraps to 0 and is reported, and 70000 becomes 4464.
      config.multiPassMemory = static_cast<uint16_t>(decimalValue(word(line, 2)));
      if (config.multiPassMemory == 0) reportInvalid("MultiPass memory value");
      // Takes effect for the areas below this line; those above it were read without a memory
      // check.
      config.multiPassActive = 1;
      break;
    case Verb::kOrigin: {
      const std::string mode = lowerWord(line, 2);
      if (mode == "none") {
        config.originNoScan = 1;
        config.originNoPrint = 1;
      } else if (mode == "noscan") {
        config.originNoScan = 1;
      } else if (mode == "noprint") {
        config.originNoPrint = 1;
      } else if (mode == "all") {
        config.originNoScan = 0;
        config.originNoPrint = 0;
      } else {
        reportInvalid("verb");
      }
      break;
    }
    case Verb::kSkipBlank:
      config.skipBlank = 1;
      break;
  }
  return true;
}

}  // namespace

// Makes one pass. When config.anotherPass comes back set, the areas read so far are to be dealt
// with before the next call, which clears them; nothing here resets that flag. Running out of data
// space anywhere in the reading ends up in the handler below.
void readConfiguration() {
  try {
    Reader reader;
    reader.run();
  } catch (const OutOfDataSpace&) {
    reportOutOfMemory();
  }
}
