/*
 * Drives the crashmail binary inside a sandbox through a settings file and command lines built
 * here. The area calls create directories and collect settings lines in memory, and nothing
 * reaches the settings file until toss or scan writes it anew. An area therefore has to be
 * declared before the first run that should know it, and one declared later takes effect at the
 * next run.
 */
#include "testing/crashmail_site.h"

#include <unistd.h>

#include <cstdio>

namespace testing_support {

namespace {

constexpr const char* kCrashmail = "/usr/bin/crashmail";

}  // namespace

// The sandbox is held by reference and must outlive the site.
CrashmailSite::CrashmailSite(const Sandbox& box, const std::string& dir) : box_(box), dir_(dir) {
  for (const char* sub : {"inbound", "outbound", "temp"}) box_.makeDir(dir_ + "/" + sub);
}

bool CrashmailSite::installed() { return access(kCrashmail, X_OK) == 0; }

std::string CrashmailSite::packetFromLink(const std::vector<PacketMessage>& messages) {
  PacketHeader h;
  h.orig = kLink;
  h.dest = kHere;
  return buildPacket(h, messages);
}

namespace {

// crashmail creates a base's files but not its directory.
void makeParent(const Sandbox& box, const std::string& base) {
  // "mail/jam/test" makes "mail/jam"; a base without a slash lies in the sandbox root and needs no
  // directory.
  size_t slash = base.rfind('/');
  if (slash != std::string::npos) box.makeDir(base.substr(0, slash));
}

}  // namespace

void CrashmailSite::echoArea(const std::string& tag, const std::string& base,
                             const std::string& format) {
  makeParent(box_, base);
  // A *.msg area is itself a directory, so the base is made as well as its parent. For JAM the
  // base is only the stem of the file names.
  if (format == "MSG") box_.makeDir(base);
  areaLines_.push_back("AREA \"" + tag + "\" 2:250/1 " + format + " \"" + box_.path(base) +
                       "\"\n" + "EXPORT 2:250/30\n");
}

void CrashmailSite::netmailArea(const std::string& base) {
  makeParent(box_, base);
  areaLines_.push_back("NETMAIL \"NETMAIL\" 2:250/1 JAM \"" + box_.path(base) + "\"\n");
}

void CrashmailSite::badArea(const std::string& base) {
  makeParent(box_, base);
  areaLines_.push_back("AREA \"BAD\" 2:250/1 JAM \"" + box_.path(base) + "\"\n");
}

void CrashmailSite::writeSettings() const {
  std::string d = box_.path(dir_);
  std::string prefs =
      "SYSOP \"Test Sysop\"\n"
      "LOGFILE \"" + d + "/crashmail.log\"\n"
      "LOGLEVEL 3\n"
      "DUPEFILE \"" + d + "/dupes\" 200\n"
      "DUPEMODE IGNORE\n"
      "INBOUND \"" + d + "/inbound\"\n"
      "OUTBOUND \"" + d + "/outbound\"\n"
      "TEMPDIR \"" + d + "/temp\"\n"
      "CREATEPKTDIR \"" + d + "/temp\"\n"
      "PACKETDIR \"" + d + "/outbound\"\n"
      "STATSFILE \"" + d + "/stats\"\n"
      "IMPORTSEENBY\n"
      "NOROUTE\n"
      "AKA 2:250/1\n"
      "DOMAIN \"FidoNet\"\n"
      "NODE 2:250/30 \"\" \"\"\n";
  for (const std::string& line : areaLines_) prefs += line;
  box_.write(dir_ + "/crashmail.prefs", prefs);
}

RunResult CrashmailSite::toss(const std::string& packet, const std::string& clock,
                              const std::vector<std::string>& tampering) {
  writeSettings();
  // A directory of its own per toss: crashmail removes what it tossed, and
  // nothing of an earlier toss can be tossed twice.
  std::string tossDir = dir_ + "/toss" + std::to_string(++tosses_);
  // crashmail takes only names of eight hex digits for packets.
  char name[16];
  // The first toss writes toss1/00000001.pkt, the tenth toss10/0000000a.pkt: the directory counts
  // in decimal, the packet in hex.
  snprintf(name, sizeof name, "%08x.pkt", static_cast<unsigned>(tosses_));
  box_.write(tossDir + "/" + name, packet);
  // The list is one nested command: env sets TZ and starts what follows, and each wrapper starts
  // the rest in turn. The order must stay env, faketime, strace, crashmail, with crashmail's own
  // arguments last.
  std::vector<std::string> args = {"TZ=UTC"};
  // Without faketime the toss time is the real one; only DateProcessed differs.
  if (!clock.empty() && access("/usr/bin/faketime", X_OK) == 0) {
    args.insert(args.end(), {"/usr/bin/faketime", clock});
  }
  if (!tampering.empty()) {
    // The trace is thrown away, since only the effect of the tampering options is wanted; -f
    // applies them to child processes and threads too.
    args.insert(args.end(), {"/usr/bin/strace", "-f", "-o", "/dev/null"});
    args.insert(args.end(), tampering.begin(), tampering.end());
  }
  args.insert(args.end(), {kCrashmail, "SETTINGS", box_.path(dir_ + "/crashmail.prefs"),
                           "TOSSDIR", box_.path(tossDir), "NOSECURITY"});
  return box_.run("/usr/bin/env", args);
}

RunResult CrashmailSite::scan(const std::string& tag) {
  writeSettings();
  return box_.run("/usr/bin/env", {"TZ=UTC", kCrashmail, "SETTINGS",
                                   box_.path(dir_ + "/crashmail.prefs"), "SCANAREA", tag});
}

}  // namespace testing_support
