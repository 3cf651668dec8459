// Test support: a crashmail installation inside a sandbox, so that tests can
// have a real tosser write JAM and *.msg areas (and write into areas qmsg
// made).
#ifndef QUARLO_TESTING_CRASHMAIL_SITE_H_
#define QUARLO_TESTING_CRASHMAIL_SITE_H_

#include <string>
#include <vector>

#include "testing/blackbox.h"
#include "testing/fts_packet.h"

namespace testing_support {

// The site is node 2:250/1 with one link, 2:250/30, from which packets come.
// Paths are relative to the sandbox root; JAM bases are given without an
// extension. crashmail runs with TZ=UTC, so that its wall-clock dates are
// exact seconds of the dates given.
class CrashmailSite {
 public:
  explicit CrashmailSite(const Sandbox& box, const std::string& dir = "crashmail");

  static bool installed();

  static constexpr FtnAddress kLink{2, 250, 30, 0};
  static constexpr FtnAddress kHere{2, 250, 1, 0};
  // A packet of `messages` from the link to the site, dated as PacketHeader
  // dates it.
  static std::string packetFromLink(const std::vector<PacketMessage>& messages);

  // A JAM base, or with `format` "MSG" a directory of *.msg files.
  void echoArea(const std::string& tag, const std::string& base,
                const std::string& format = "JAM");
  // Netmail to 2:250/1 (and its points) is imported here.
  void netmailArea(const std::string& base);
  // Where crashmail puts what it cannot toss.
  void badArea(const std::string& base);

  // Tosses one packet. With `clock` ("2026-12-18 03:00:00") crashmail runs
  // under faketime, stopped at that moment, which fixes DateProcessed. With
  // `tampering`, under strace with those options of its own (such as "-e",
  // "inject=openat:delay_enter=100000:when=1").
  RunResult toss(const std::string& packet, const std::string& clock = "",
                 const std::vector<std::string>& tampering = {});
  // Exports what is new in area `tag` (SCANAREA): in a *.msg area, each
  // message sent gets its header written again in place, with the Sent flag.
  RunResult scan(const std::string& tag);

 private:
  void writeSettings() const;

  const Sandbox& box_;
  std::string dir_;
  std::vector<std::string> areaLines_;
  int tosses_ = 0;
};

}  // namespace testing_support

#endif  // QUARLO_TESTING_CRASHMAIL_SITE_H_
