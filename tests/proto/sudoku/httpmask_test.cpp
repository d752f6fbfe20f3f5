// The HTTP tunnel's host and authentication key of Sudoku entries.
#include "proto/sudoku/httpmask.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/hex.hpp"

namespace vexa::proto::sudoku {
namespace {

TEST(SudokuSettings, TunnelHostAndAuthKey) {
  struct Case {
    std::string endpoint, mask, host;
  };
  const Case cases[] = {
      {"192.0.2.9:443", "192.0.2.7:80", "192.0.2.7"},
      {"192.0.2.9:443", "192.0.2.7:8080", "192.0.2.7:8080"},
      {"s:443", "[2001:db8::1]", "[2001:db8::1]:443"},
      {"s:443", "[2001:db8::1]:80", "[2001:db8::1]"},
      {"s:443", ":8080", "s:8080"},
      {"s:80", "", "s"},
      {"s:443", "h", "h:443"},
      {"[2001:db8::2]:443", "", "[2001:db8::2]:443"},
      {"[2001:db8::2]:443", ":80", "[2001:db8::2]"},
      // A bare IPv6 literal has no port to split off; a bracket left open
      // is all host.
      {"s:443", "2001:db8::1", "[2001:db8::1]:443"},
      {"s:443", "[h", "[h:443"},
  };
  for (const auto& c : cases) EXPECT_EQ(tunnel_host(c.endpoint, c.mask), c.host) << c.endpoint << " " << c.mask;
  EXPECT_EQ(tunnel_host_name("[2001:db8::1]:443"), "2001:db8::1");
  EXPECT_EQ(tunnel_host_name("[2001:db8::1]"), "2001:db8::1");
  EXPECT_EQ(tunnel_host_name("h:8080"), "h");
  EXPECT_EQ(tunnel_host_name("h"), "h");

  // SHA-256 of the label and the trimmed key.
  const auto want = testing::hex("9cc647f338717704a9b847f9701c5625de9d9e2f24364b95e2a823fbd7eff93f");
  const auto got = httpmask_auth_key(" k\t");
  EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin(), got.end()));
}

}  // namespace
}  // namespace vexa::proto::sudoku
