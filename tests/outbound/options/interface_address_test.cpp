#include "outbound/options/interface_address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa::outbound::options {
namespace {

InterfaceAddress at(std::string_view addr, std::uint8_t prefix) { return {*base::IpAddr::parse(addr), prefix}; }

TEST(InterfaceAddress, ParsesAddressAndPrefix) {
  struct Case {
    std::string text;
    std::uint8_t default_prefix;
    std::optional<InterfaceAddress> want;
    std::string error = {};
  };
  const Case cases[] = {
      {"10.0.0.2", 32, at("10.0.0.2", 32)},
      // Kept as written: the host bits stay.
      {"10.0.0.2/24", 32, at("10.0.0.2", 24)},
      {"10.0.0.2/0", 32, at("10.0.0.2", 0)},
      {"10.0.0.2/+8", 32, at("10.0.0.2", 8)},
      {"10.0.0.2/0008", 32, at("10.0.0.2", 8)},
      {"10.0.0.2/32", 32, at("10.0.0.2", 32)},
      {"fd00::2", 128, at("fd00::2", 128)},
      {"FD00:0:0::2/64", 128, at("fd00::2", 64)},
      {"::ffff:1.2.3.4/128", 128, at("::ffff:1.2.3.4", 128)},
      // The default belongs to the caller's key, whatever family follows.
      {"fd00::2", 32, at("fd00::2", 32)},
      {"10.0.0.2", 128, std::nullopt, "prefix length /128 out of range for 10.0.0.2"},
      {"10.0.0.2/33", 32, std::nullopt, "prefix length /33 out of range for 10.0.0.2"},
      {"10.0.0.2/255", 32, std::nullopt, "prefix length /255 out of range for 10.0.0.2"},
      {"FD00::0002/129", 128, std::nullopt, "prefix length /129 out of range for fd00::2"},
      {"::ffff:1.2.3.4/200", 128, std::nullopt, "prefix length /200 out of range for ::ffff:1.2.3.4"},
      // The prefix is read before the address, as written.
      {"10.0.0.2/256", 32, std::nullopt, "invalid prefix length 256"},
      {"10.0.0.2/99999999999999999999999", 32, std::nullopt, "invalid prefix length 99999999999999999999999"},
      {"10.0.0.2/", 32, std::nullopt, "invalid prefix length "},
      {"10.0.0.2/+", 32, std::nullopt, "invalid prefix length +"},
      {"10.0.0.2/-", 32, std::nullopt, "invalid prefix length -"},
      {"10.0.0.2/-0", 32, std::nullopt, "invalid prefix length -0"},
      {"10.0.0.2/++8", 32, std::nullopt, "invalid prefix length ++8"},
      {"10.0.0.2/ 24", 32, std::nullopt, "invalid prefix length  24"},
      {"10.0.0.2/24 ", 32, std::nullopt, "invalid prefix length 24 "},
      {"10.0.0.2/2/4", 32, std::nullopt, "invalid prefix length 2/4"},
      {"10.0.0.2/0x10", 32, std::nullopt, "invalid prefix length 0x10"},
      {"nonsense/x", 32, std::nullopt, "invalid prefix length x"},
      {"nonsense/24", 32, std::nullopt, "invalid IP address syntax"},
      {"/24", 32, std::nullopt, "invalid IP address syntax"},
      {"", 32, std::nullopt, "invalid IP address syntax"},
      {"[fd00::2]", 128, std::nullopt, "invalid IP address syntax"},
      {"fd00::2%eth0", 128, std::nullopt, "invalid IP address syntax"},
      {" 10.0.0.2", 32, std::nullopt, "invalid IP address syntax"},
      {"10.0.0.2 ", 32, std::nullopt, "invalid IP address syntax"},
      {"010.0.0.2", 32, std::nullopt, "invalid IP address syntax"},
      {"10.0.0", 32, std::nullopt, "invalid IP address syntax"},
      {"10.0.0.2.5", 32, std::nullopt, "invalid IP address syntax"},
      {"256.0.0.1", 32, std::nullopt, "invalid IP address syntax"},
      {"fd00:::2", 128, std::nullopt, "invalid IP address syntax"},
      {"10.0.0.2:51820", 32, std::nullopt, "invalid IP address syntax"},
      {std::string("10.0.0.2\0", 9), 32, std::nullopt, "invalid IP address syntax"},
      {"\xff\xfe/8", 32, std::nullopt, "invalid IP address syntax"},
      {std::string(100000, '1') + "/8", 32, std::nullopt, "invalid IP address syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_interface_address(c.text, c.default_prefix);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(InterfaceAddress, LocalAddressesFromIpAndIpv6) {
  struct Case {
    std::string ip;
    std::string ipv6;
    std::vector<InterfaceAddress> want;
    std::string error = {};
  };
  const Case cases[] = {
      {"10.0.0.2", "", {at("10.0.0.2", 32)}},
      {"", "fd00::2", {at("fd00::2", 128)}},
      {"10.0.0.2/24", "fd00::2/64", {at("10.0.0.2", 24), at("fd00::2", 64)}},
      // Each key keeps its own default whatever it holds, and its place.
      {"fd00::2", "10.0.0.2/8", {at("fd00::2", 32), at("10.0.0.2", 8)}},
      {"", "10.0.0.2", {}, "ipv6 address parse error: prefix length /128 out of range for 10.0.0.2"},
      {"", "", {}, "missing local address"},
      {"10.0.0.2/33", "", {}, "ip address parse error: prefix length /33 out of range for 10.0.0.2"},
      {"x", "fd00::2", {}, "ip address parse error: invalid IP address syntax"},
      {"10.0.0.2", "fd00::2/x", {}, "ipv6 address parse error: invalid prefix length x"},
      {"x", "y", {}, "ip address parse error: invalid IP address syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip + " | " + c.ipv6);
    const auto got = local_addresses(c.ip, c.ipv6);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace vexa::outbound::options
