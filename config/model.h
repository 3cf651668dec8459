// The in-memory configuration: settings, macros, `all` blocks and areas with
// their flag groups, search terms and compiled patterns.
//
// Every record and text is charged to the simulated data space
// (platform/data_space.h), so that the free-memory figure, and with it the
// multipass splitting and the text-buffer size, behave as on the original
// small machine. The charges, in bytes:
//
//   every block                    its payload rounded up to even, + 2 (heap header)
//   text of n characters           block of n + 1
//   Macro                          block of 4
//   AreaEntry                      block of 14
//   FlagGroup                      block of 24
//   SearchTerm                     block of 6
//   Pattern                        block of 258 (64 kinds, 64 chars, 64 set refs, count)
//   CharSet                        block of 255
//
// A charge that does not fit throws OutOfDataSpace; the reader that was
// building the record turns it into its out-of-memory stop.
#ifndef QUARLO_CONFIG_MODEL_H_
#define QUARLO_CONFIG_MODEL_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct OutOfDataSpace {};

// Charge of one heap block holding `payload` bytes.
constexpr size_t blockCharge(size_t payload) { return ((payload + 1) & ~size_t{1}) + 2; }

constexpr size_t kMacroCharge = blockCharge(4);
constexpr size_t kAreaEntryCharge = blockCharge(14);
constexpr size_t kFlagGroupCharge = blockCharge(24);
constexpr size_t kSearchTermCharge = blockCharge(6);
constexpr size_t kPatternCharge = blockCharge(258);
constexpr size_t kCharSetCharge = blockCharge(255);
constexpr size_t textCharge(size_t length) { return blockCharge(length + 1); }

// A charge held on the data space for as long as the object lives. Copies
// charge again; moves hand the charge over.
class Charge {
 public:
  Charge() = default;
  explicit Charge(size_t bytes);
  Charge(const Charge& other) : Charge(other.bytes_) {}
  Charge(Charge&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = 0; }
  Charge& operator=(const Charge& other);
  Charge& operator=(Charge&& other) noexcept;
  ~Charge();

  size_t bytes() const { return bytes_; }

 private:
  size_t bytes_ = 0;
};

// An owned text or none, charged by its length.
class Text {
 public:
  Text() = default;
  explicit Text(std::string_view value) { assign(value); }

  bool present() const { return value_.has_value(); }
  // The text, or "" when none.
  const char* c_str() const { return value_ ? value_->c_str() : ""; }
  std::string_view view() const { return value_ ? std::string_view(*value_) : std::string_view(); }
  size_t size() const { return value_ ? value_->size() : 0; }
  bool empty() const { return size() == 0; }

  void assign(std::string_view value);
  void reset();

 private:
  std::optional<std::string> value_;
  Charge charge_;
};

// A unique_ptr that copies what it points at.
template <typename T>
class Owned {
 public:
  Owned() = default;
  explicit Owned(std::unique_ptr<T> p) : p_(std::move(p)) {}
  Owned(const Owned& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Owned(Owned&&) noexcept = default;
  Owned& operator=(const Owned& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Owned& operator=(Owned&&) noexcept = default;
  Owned& operator=(std::unique_ptr<T> p) {
    p_ = std::move(p);
    return *this;
  }

  T* get() const { return p_.get(); }
  T* operator->() const { return p_.get(); }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() { p_.reset(); }

 private:
  std::unique_ptr<T> p_;
};

// ---- limits -------------------------------------------------------------

constexpr int kMaxAreas = 512;
constexpr int kMaxAllBlocks = 10;
constexpr int kMaxMacros = 64;
constexpr int kMaxGroups = 100;
constexpr int kMaxTerms = 20;
constexpr int kMaxPatternElements = 64;
constexpr size_t kMaxMacroName = 59;
constexpr size_t kMaxSettingText = 119;  // logFile, archiver, arcBatch, arcError
constexpr size_t kMaxDivider = 79;
constexpr size_t kMaxPathText = 119;     // configPath, datPath
constexpr size_t kMaxExpandedText = 230;

// ---- flag letters of a flag group ----------------------------------------

enum : uint16_t {
  GF_SUBJECT = 0x0001,
  GF_NAMES = 0x0002,
  GF_TEXT = 0x0004,
  GF_EVERY = 0x0008,
  GF_NOEXTRACT = 0x0010,
  GF_DELETE = 0x0020,
  GF_LOG = 0x0040,
  GF_ARCHIVE = 0x0080,
  GF_STOP = 0x0100,
  GF_REGEX = 0x0200,
};

// Area types.
enum : uint8_t { AT_AREA = 1, AT_NETAREA = 2, AT_ECHOAREA = 4 };

// Operators joining a term to the next.
enum : uint8_t { OP_OR = 0, OP_AND = 1, OP_END = 0xFF };

// Pattern element kinds.
enum : uint8_t {
  PE_CHAR = 0x01,
  PE_SET = 0x02,
  PE_BOL = 0x04,
  PE_EOL = 0x08,
  PE_ANY = 0x10,
  PE_STAR = 0x20,
  PE_PLUS = 0x40,
};

enum : uint8_t { LOCAL_NONE = 0, LOCAL_REDATE = 1, LOCAL_IMPORT = 2 };

// The flag-word bit of a flag letter (upper case), 0 for no flag letter.
uint16_t flagBitForLetter(char letter);
// The attribute bit of an attribute letter (upper case), 0 for none.
uint16_t attributeBitForLetter(char letter);

// ---- records ---------------------------------------------------------------

struct Macro {
  Charge charge{kMacroCharge};
  Text name;   // capitalised; looked up ignoring case
  Text value;
};

// Membership flags for the byte values 0-254; 255 is never a member.
struct CharSet {
  Charge charge{kCharSetCharge};
  std::array<bool, 255> members{};

  bool has(unsigned char c) const { return c < 255 && members[c]; }
};

struct Pattern {
  Charge charge{kPatternCharge};
  std::array<uint8_t, kMaxPatternElements> kinds{};
  std::array<uint8_t, kMaxPatternElements> chars{};
  std::array<Owned<CharSet>, kMaxPatternElements> sets{};
  uint16_t count = 0;
};

struct SearchTerm {
  Charge charge{kSearchTermCharge};
  Text text;                // none only for the placeholder term of an F group
  Owned<Pattern> pattern;   // for every term of an R group
  uint8_t op = OP_END;
};

struct FlagGroup {
  Charge charge{kFlagGroupCharge};
  uint8_t lastTerm = 0;
  Text outputPath;
  Text archivePath;
  uint8_t written = 0;
  uint16_t flags = 0;
  uint16_t attrAllSet = 0;
  uint16_t attrAllClear = 0;
  uint16_t attrAnySet = 0;
  uint16_t attrAnyClear = 0;
  int16_t slot = -1;
  uint8_t nextShare = 0;
  uint8_t prevShare = 0;
  std::vector<SearchTerm> terms;
  // Where the group was written: the configuration line and its text as it
  // stands in the file. Line 0 for a group read from the compiled file,
  // which does not keep them. Not charged: the original program did not
  // hold them, and a dry run must meet the same memory limits.
  uint16_t lineNumber = 0;
  std::string lineText;
};

// An area, or an `all` block (no path, no description).
struct AreaEntry {
  Charge charge{kAreaEntryCharge};
  Text path;
  Text description;
  uint8_t needsText = 0;
  uint8_t typeMask = 0;
  int16_t spareCount = -1;
  int16_t minMessages = -1;
  std::vector<FlagGroup> groups;

  int groupCount() const { return static_cast<int>(groups.size()); }
};

struct Config {
  Text logFile;
  Text archiver;
  Text arcBatch;
  Text arcError;
  Text divider;
  uint16_t skipBlank = 0;
  uint16_t originNoScan = 0;
  uint16_t originNoPrint = 0;
  uint16_t multiPassMemory = 0;
  uint8_t multiPassActive = 0;
  uint8_t localMode = LOCAL_IMPORT;
  std::vector<Macro> macros;
  std::vector<AreaEntry> allBlocks;
  std::vector<AreaEntry> areas;
  uint32_t driveSet = 0;

  // Reader state kept between passes.
  uint16_t lineNumber = 1;
  int64_t resumeOffset = 0;
  int64_t passStartOffset = 0;
  bool anotherPass = false;
  std::string configPath = "QUARLO.CFG";
  std::string datPath;
  bool useCompiled = false;
};

// The one configuration of the run.
extern Config config;

// Puts `config` back to its defaults (79 dashes for the divider, and so on),
// releasing everything it held.
void resetConfig();

#endif  // QUARLO_CONFIG_MODEL_H_
