/*
 * Checks how a connection record takes its destination from text or from a NetAddr, how it prints
 * that destination, and how the related enums convert to and from names. The setter tests start
 * from a record with host, address and port already filled, so a field that is wrongly kept or
 * wrongly cleared shows up. Text input replaces the whole destination, while a NetAddr address and
 * port pair merges into what is there. The enum tests pin spellings, numeric codes and the result
 * for unknown input.
 */
#include "constant/metadata.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/addresses.hpp"

namespace vexa::constant {
namespace {

using base::IpAddr;

using testing::ip;

// A record whose destination fields are all set, so each case shows which of
// them an operation replaced and which it left alone.
Metadata prefilled() {
  Metadata m;
  m.host = "keep.example";
  m.destination_ip = ip("9.9.9.9");
  m.destination_port = 7;
  return m;
}

// The expected address is text, so a case states the printed form it wants; nullopt means that the
// record must hold no address at all.
struct Destination {
  std::string host;
  std::optional<std::string> ip;
  std::uint16_t port;
};

void expect_destination(const Metadata& m, const Destination& want) {
  EXPECT_EQ(m.host, want.host);
  EXPECT_EQ(Metadata::ip_text(m.destination_ip), want.ip.value_or(""));
  // An absent address also prints as "", so presence is compared separately from the text.
  EXPECT_EQ(m.destination_ip.has_value(), want.ip.has_value());
  EXPECT_EQ(m.destination_port, want.port);
}

TEST(MetadataSetRemoteAddress, SplitsHostAndPort) {
  const struct {
    std::string_view input;
    Destination want;
  } cases[] = {
      {"example.com:443", {"example.com", std::nullopt, 443}},
      {"1.2.3.4:80", {"", "1.2.3.4", 80}},
      {"[2001:db8::1]:8080", {"", "2001:db8::1", 8080}},
      {"[::ffff:1.2.3.4]:80", {"", "1.2.3.4", 80}},
      // Without brackets the split is at the last ':', leaving a host name.
      {"2001:db8::1", {"2001:db8:", std::nullopt, 1}},
      {"[example.com]:80", {"example.com", std::nullopt, 80}},
      {"01.2.3.4:80", {"01.2.3.4", std::nullopt, 80}},
      {":80", {"", std::nullopt, 80}},
      {"[::1]:", {"", "::1", 0}},
      // Ports that do not read as a decimal u16 become 0 without error.
      {"example.com:", {"example.com", std::nullopt, 0}},
      {"example.com:99999", {"example.com", std::nullopt, 0}},
      {"example.com:65536", {"example.com", std::nullopt, 0}},
      {"example.com:65535", {"example.com", std::nullopt, 65535}},
      {"example.com:+80", {"example.com", std::nullopt, 80}},
      {"example.com:00080", {"example.com", std::nullopt, 80}},
      {"example.com:+", {"example.com", std::nullopt, 0}},
      {"example.com:-", {"example.com", std::nullopt, 0}},
      {"example.com:-1", {"example.com", std::nullopt, 0}},
      {"example.com:++80", {"example.com", std::nullopt, 0}},
      {"example.com:8a", {"example.com", std::nullopt, 0}},
      {"example.com:99999999999999999999", {"example.com", std::nullopt, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // A new record for each case keeps one case's result from hiding a field the next one fails to
    // replace.
    Metadata m = prefilled();
    ASSERT_TRUE(m.set_remote_address(c.input).has_value());
    expect_destination(m, c.want);
  }
}

// A missing port separator or a malformed bracket form is an error, unlike an unreadable port,
// which becomes 0. "[::1]" fails because nothing follows the bracket, whereas "[::1]:" in the
// table above is accepted with port 0.
TEST(MetadataSetRemoteAddress, FailsWithInputAndLeavesRecord) {
  for (const std::string_view input : {"example.com", "", "[::1", "[::1]80", "[::1]", "[a:b"}) {
    SCOPED_TRACE(input);
    Metadata m = prefilled();
    const auto result = m.set_remote_address(input);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), input);
    // A refused input must not leave the record half changed, so all three fields are compared
    // with their starting values.
    expect_destination(m, {"keep.example", "9.9.9.9", 7});
  }
}

// Raw wrappers are followed down to the value they hold, and an empty one changes nothing. Text
// inside goes through the same split as set_remote_address, so "h.example:9" also clears the old
// address. An address and port pair touches only what it carries, and its port 0 cancels the whole
// update even when a host and an address are given.
TEST(MetadataSetRemoteAddr, AppliesEachVariant) {
  const struct {
    const char* name;
    NetAddr addr;
    Destination want;
  } cases[] = {
      {"none", NetAddr::none(), {"keep.example", "9.9.9.9", 7}},
      {"port 0 changes nothing", NetAddr::addr_port("other", 0, ip("1.1.1.1")), {"keep.example", "9.9.9.9", 7}},
      // An address replaces only the address, a host only the host.
      {"address", NetAddr::addr_port("ignored", 53, ip("::ffff:5.6.7.8")), {"keep.example", "5.6.7.8", 53}},
      {"host", NetAddr::addr_port("new.example", 80, std::nullopt), {"new.example", "9.9.9.9", 80}},
      {"neither", NetAddr::addr_port(std::nullopt, 81, std::nullopt), {"keep.example", "9.9.9.9", 81}},
      {"nested raw",
       NetAddr::raw(NetAddr::raw(NetAddr::addr_port(std::nullopt, 8, ip("2001:db8::2")))),
       {"keep.example", "2001:db8::2", 8}},
      {"text", NetAddr::raw(NetAddr::text("h.example:9")), {"h.example", std::nullopt, 9}},
      {"empty raw", NetAddr{NetAddr::Raw{}}, {"keep.example", "9.9.9.9", 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Metadata m = prefilled();
    ASSERT_TRUE(m.set_remote_addr(c.addr).has_value());
    expect_destination(m, c.want);
  }

  // An error from nested text comes out through the wrapper unchanged, with the text itself as the
  // error value.
  Metadata m = prefilled();
  const auto bad = m.set_remote_addr(NetAddr::raw(NetAddr::text("no-port")));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "no-port");
  expect_destination(m, {"keep.example", "9.9.9.9", 7});
}

// One record is changed step by step, so each expectation depends on the assignments before it.
TEST(MetadataText, DestinationForms) {
  Metadata m;
  EXPECT_EQ(m.to_string(), "<nil>");
  EXPECT_EQ(m.remote_address(), "<nil>:0");

  m.destination_ip = ip("2001:db8::1");
  m.destination_port = 443;
  EXPECT_EQ(m.to_string(), "2001:db8::1");
  // Only the host:port form puts brackets around an IPv6 address, since its own colons would
  // otherwise run into the port; to_string leaves it bare.
  EXPECT_EQ(m.remote_address(), "[2001:db8::1]:443");

  m.destination_ip = ip("1.2.3.4");
  EXPECT_EQ(m.remote_address(), "1.2.3.4:443");

  // The host name wins over an address.
  m.host = "example.com";
  // Port 0 is still printed, so the result keeps its host:port shape.
  m.destination_port = 0;
  EXPECT_EQ(m.to_string(), "example.com");
  EXPECT_EQ(m.remote_address(), "example.com:0");

  EXPECT_EQ(Metadata::ip_text(std::nullopt), "");
  EXPECT_EQ(Metadata::ip_text(ip("2001:0db8:0:0:0:0:0:1")), "2001:db8::1");
  EXPECT_EQ(Metadata::ip_text(ip("10.0.0.1")), "10.0.0.1");
}

// Parsing takes exact upper-case names, while printing uses mixed case for several types. The two
// are not inverses: SOCKS5 parses and prints as "Socks5", but "Socks5" itself is refused.
TEST(MetadataEnums, InboundTypeNames) {
  const struct {
    std::string_view parse_name;
    InboundType type;
    std::string_view printed;
  } cases[] = {
      {"HTTP", InboundType::Http, "HTTP"},
      {"HTTPS", InboundType::Https, "HTTPS"},
      {"SOCKS4", InboundType::Socks4, "Socks4"},
      {"SOCKS5", InboundType::Socks5, "Socks5"},
      {"SHADOWSOCKS", InboundType::Shadowsocks, "ShadowSocks"},
      {"TPROXY", InboundType::TProxy, "TProxy"},
      {"HYSTERIA2", InboundType::Hysteria2, "Hysteria2"},
      {"ANYTLS", InboundType::AnyTls, "AnyTLS"},
      {"SUDOKU", InboundType::Sudoku, "Sudoku"},
      {"TRUSTTUNNEL", InboundType::TrustTunnel, "TrustTunnel"},
      {"INNER", InboundType::Inner, "Inner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parse_name);
    EXPECT_EQ(parse_inbound_type(c.parse_name), c.type);
    EXPECT_EQ(to_string(c.type), c.printed);
  }
  // Pins the numeric code, so adding or removing an enumerator before Sudoku without an explicit
  // value fails here.
  EXPECT_EQ(static_cast<int>(InboundType::Sudoku), 16);
  EXPECT_EQ(to_string(static_cast<InboundType>(16)), "Sudoku");

  // Case and trailing spaces count, and the error hands back the rejected text.
  for (const std::string_view bad : {"http", "", "Socks5", "HTTP ", "SOCKS"}) {
    const auto parsed = parse_inbound_type(bad);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), bad);
  }
  // A code from outside the table prints nothing rather than reading past it.
  EXPECT_EQ(to_string(static_cast<InboundType>(200)), "");
}

TEST(MetadataEnums, PrintedNames) {
  EXPECT_EQ(to_string(NetworkKind::Tcp), "tcp");
  EXPECT_EQ(to_string(NetworkKind::Udp), "udp");
  EXPECT_EQ(to_string(NetworkKind::All), "all");
  EXPECT_EQ(to_string(NetworkKind::Invalid), "invalid");
  // Invalid sits at the top of the 8 bit range, apart from the ordinary values.
  EXPECT_EQ(static_cast<int>(NetworkKind::Invalid), 255);
  EXPECT_EQ(to_string(DnsMode::Normal), "normal");
  EXPECT_EQ(to_string(DnsMode::FakeIp), "fake-ip");
  EXPECT_EQ(to_string(DnsMode::Mapping), "redir-host");
  EXPECT_EQ(to_string(DnsMode::Hosts), "hosts");
}

// Both parsers ignore letter case but differ on unknown text: the process mode reports Invalid,
// which a caller can refuse, while the DNS preference falls back to Dual. Spaces are not trimmed,
// so "off " is Invalid.
TEST(MetadataEnums, CaseInsensitiveParsers) {
  const struct {
    std::string_view text;
    FindProcessMode want;
  } modes[] = {
      {"ALWAYS", FindProcessMode::Always}, {"Strict", FindProcessMode::Strict}, {"off", FindProcessMode::Off},
      {"", FindProcessMode::Invalid},      {"never", FindProcessMode::Invalid}, {"off ", FindProcessMode::Invalid},
  };
  for (const auto& c : modes) EXPECT_EQ(parse_find_process_mode(c.text), c.want) << c.text;

  const struct {
    std::string_view text;
    DnsPrefer want;
  } prefers[] = {
      {"IPv6-Prefer", DnsPrefer::Ipv6Prefer},
      {"ipv4-prefer", DnsPrefer::Ipv4Prefer},
      {"IPV4", DnsPrefer::Ipv4},
      {"ipv6", DnsPrefer::Ipv6},
      {"Dual", DnsPrefer::Dual},
      {"whatever", DnsPrefer::Dual},
      {"", DnsPrefer::Dual},
  };
  for (const auto& c : prefers) EXPECT_EQ(parse_dns_prefer(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace vexa::constant
