/*
 * Checks the random choices of the converter: the User-Agent table, the header filled in from it,
 * and generated CDN host names. Random sources are passed in, so FixedRand can force a known row
 * or suffix, while CountingRand supplies varying draws for the shape and variety checks.
 */
#include "convert/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "support/counting_rand.hpp"

namespace vexa::convert {
namespace {

// Fixed draws: every byte `fill`, every index `pick` (kept below n).
class FixedRand final : public rt::RuntimeRand {
 public:
  FixedRand(std::uint8_t fill, std::int64_t pick) : fill_(fill), pick_(pick) {}
  std::string debug() const override { return "FixedRand"; }
  void fill_bytes(base::ByteSpan out) override { std::ranges::fill(out, fill_); }
  // The remainder keeps the index in range, so a pick comes through unchanged only when it is
  // below n; n must not be zero.
  std::int64_t intn(std::int64_t n) override { return pick_ % n; }
  std::uint64_t next_u64() override { return pick_; }
  double next_f64() override { return 0; }

 private:
  std::uint8_t fill_;
  std::int64_t pick_;
};

using vexa::testing::CountingRand;

TEST(UserAgentTable, HoldsDistinctChromeRows) {
  std::set<std::string_view> rows;
  int windows = 0, android = 0, x11 = 0, mac = 0;
  for (std::size_t i = 0; i < kUserAgentRows; ++i) {
    const std::string_view row = user_agent_row(i);
    // A repeated row would leave the set smaller than the table, which the size check below
    // catches.
    rows.insert(row);
    EXPECT_TRUE(row.starts_with("Mozilla/5.0 (")) << i;
    EXPECT_NE(row.find("(KHTML, like Gecko) Chrome/"), std::string_view::npos) << i;
    // Each comparison adds 0 or 1, so the totals pin the mix of platforms.
    windows += row.find("Windows") != std::string_view::npos;
    android += row.ends_with("Mobile Safari/537.36");
    x11 += row.find("(X11;") != std::string_view::npos;
    mac += row.find("Mac OS X") != std::string_view::npos;
  }
  EXPECT_EQ(rows.size(), kUserAgentRows);
  EXPECT_EQ(windows, 191);
  EXPECT_EQ(android, 45);
  EXPECT_EQ(x11, 8);
  EXPECT_EQ(mac, 5);
  EXPECT_EQ(user_agent_row(0),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/65.0.3325.162 "
            "Safari/537.36");
  EXPECT_EQ(user_agent_row(1),
            "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/45.0.2454.85 "
            "Safari/537.36");
  EXPECT_EQ(user_agent_row(51),
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_13_6) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/69.0.3497.100 Safari/537.36");
}

TEST(UserAgentHeader, AddedOnlyWhenNoneIsSet) {
  FixedRand rand(0, 51);
  const std::string chosen(user_agent_row(51));
  struct Case {
    HeaderList given;
    HeaderList want;
  };
  // Header names match without regard to case, and the first match decides. A filled one leaves
  // the list alone, even with an empty duplicate after it. An empty one counts as unset: in the
  // last row it goes, and "later" gives way to the chosen value.
  const Case cases[] = {
      {{}, {{"User-Agent", chosen}}},
      {{{"USER-AGENT", "mine"}}, {{"USER-AGENT", "mine"}}},
      {{{"Host", "h"}, {"user-agent", "mine"}, {"User-Agent", ""}},
       {{"Host", "h"}, {"user-agent", "mine"}, {"User-Agent", ""}}},
      {{{"user-agent", ""}, {"Host", "h"}, {"User-Agent", "later"}}, {{"Host", "h"}, {"User-Agent", chosen}}},
  };
  for (const auto& c : cases) {
    HeaderList headers = c.given;
    ensure_random_user_agent(headers, rand);
    EXPECT_EQ(headers, c.want) << c.given.size();
  }
}

TEST(CdnHost, LabelShapeAndSuffix) {
  for (std::size_t suffix = 0; suffix < kCdnHostSuffixes; ++suffix) {
    EXPECT_TRUE(cdn_host_suffix(suffix).starts_with(suffix == 0 ? "-" : ".")) << suffix;
  }
  CountingRand counting;
  std::set<std::string> seen;
  for (int round = 0; round < 40; ++round) {
    const std::string host = random_cdn_host(counting);
    seen.insert(host);
    // The label is 3 characters, three hyphens, 2 characters, a hyphen and 8 characters, which
    // makes 17. Whatever follows must equal a whole table suffix.
    const std::string label = host.substr(0, 17);
    for (std::size_t i = 0; i < label.size(); ++i) {
      const char c = label[i];
      if (i == 3 || i == 4 || i == 5 || i == 8) {
        EXPECT_EQ(c, '-') << host;
      } else {
        EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << host;
      }
    }
    const std::string suffix = host.substr(17);
    bool known = false;
    for (std::size_t i = 0; i < kCdnHostSuffixes; ++i) known = known || suffix == cdn_host_suffix(i);
    EXPECT_TRUE(known) << host;
  }
  // Leaves room for a few repeats in 40 rounds but fails if the draws barely affect the host.
  EXPECT_GT(seen.size(), 30u);
}

// All-0xFB bytes encode to '-' and '_' almost entirely: the label is still
// 17 characters of the allowed set, never a read past the text.
TEST(CdnHost, SourceOfHyphensStillGivesAWholeLabel) {
  FixedRand rand(0xFB, 3);
  const std::string host = random_cdn_host(rand);
  // substr throws when the host is shorter than 17 characters, so this line also checks the
  // label's length.
  EXPECT_EQ(host.substr(17), cdn_host_suffix(3));
  EXPECT_EQ(host.substr(3, 3), "---");
  EXPECT_EQ(host[8], '-');
}

}  // namespace
}  // namespace vexa::convert
