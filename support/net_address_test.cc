/*
 * Checks formatting and parsing apart, then against each other. The parsing tests give the
 * destinations a known value first, so that a part that was left alone can be told from one that
 * was stored.
 */
#include "support/net_address.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FormatNetAddressTest, PointOnlyWhenNonZero) {
  EXPECT_STREQ(formatNetAddress({2, 250, 10, 0}), "2:250/10");
  EXPECT_STREQ(formatNetAddress({2, 250, 10, 3}), "2:250/10.3");
  EXPECT_STREQ(formatNetAddress({0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}), "65535:65535/65535.65535");
  // One buffer, reused by the next call.
  const char* first = formatNetAddress({1, 2, 3, 0});
  // Copied because the next call overwrites the buffer; `first` then shows the second address.
  std::string kept = first;
  formatNetAddress({4, 5, 6, 7});
  EXPECT_EQ(kept, "1:2/3");
  EXPECT_STREQ(first, "4:5/6.7");
}

TEST(ParseNetAddressTest, FillsOnlyThePartsTheTextHolds) {
  // Lies outside the 16-bit range, so it cannot clash with a real expected part.
  constexpr int K = -1;  // kept
  const struct {
    const char* text;
    int zone, net, node, point;
  } cases[] = {
      {"1:2/3.4", 1, 2, 3, 4},
      {"2/3", K, 2, 3, K},
      {"3", K, K, 3, K},
      {".5", K, K, K, 5},
      {"2:250/10.", 2, 250, 10, 0},
      {"2:", 2, K, K, K},
      {"2:250/10 1:1/1", 2, 250, 10, K},
      {" 2 : 250/ 10", 2, 250, 10, K},  // numbers skip leading white space
      {"", K, K, K, K},
      {"x", K, K, 0, K},                // no digits read as 0
      {"1:2/", 1, 2, K, K},
      {"-1:70000/3", 65535, 70000 & 0xFFFF, 3, K},  // kept in 16 bits
      {":5", 0, K, K, K},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Appears in no row as an expected number, so a stray store shows up.
    const uint16_t preset = 777;
    uint16_t zone = preset, net = preset, node = preset, point = preset;
    parseNetAddress(c.text, &zone, &net, &node, &point);
    // Puts the preset in place of K. Other values pass through unchanged, such as 70000 & 0xFFFF,
    // which is 4464.
    auto want = [&](int v) { return v == K ? preset : static_cast<uint16_t>(v); };
    EXPECT_EQ(zone, want(c.zone));
    EXPECT_EQ(net, want(c.net));
    EXPECT_EQ(node, want(c.node));
    EXPECT_EQ(point, want(c.point));
  }
}

TEST(ParseNetAddressTest, UnwantedPartsAreLeftAlone) {
  uint16_t node = 9, point = 9;
  // The unwanted zone and net must still be stepped over to reach the node and point.
  parseNetAddress("1:2/3.4", nullptr, nullptr, &node, &point);
  EXPECT_EQ(node, 3);
  EXPECT_EQ(point, 4);
  uint16_t zone = 9;
  parseNetAddress("1:2/3.4", &zone, nullptr, nullptr, nullptr);
  EXPECT_EQ(zone, 1);
  // A null text returns before any store, so zone keeps the 1 from the call above.
  parseNetAddress(nullptr, &zone, nullptr, nullptr, nullptr);
  EXPECT_EQ(zone, 1);
}

TEST(ParseNetAddressTest, RoundTripsFormattedAddresses) {
  // The first address is written without a point, so the parser stores none; it matches because b
  // starts out as zero. A net of 0 is still written, as in "65535:0/65535.12".
  const NetAddress addresses[] = {{2, 250, 10, 0}, {1, 1, 1, 1}, {65535, 0, 65535, 12}};
  for (const NetAddress& a : addresses) {
    NetAddress b{};
    parseNetAddress(formatNetAddress(a), &b.zone, &b.net, &b.node, &b.point);
    EXPECT_EQ(b.zone, a.zone);
    EXPECT_EQ(b.net, a.net);
    EXPECT_EQ(b.node, a.node);
    EXPECT_EQ(b.point, a.point);
  }
}

}  // namespace
