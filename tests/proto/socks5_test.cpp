/*
 * Checks how host and port text, IP addresses and UDP datagrams turn into SOCKS5 bytes and back.
 * The common currency is the address form: a type byte, the host, then a big-endian port. Expected
 * values are written out as bytes or built by a small helper for domain names, so the parsers are
 * not judged by their own output. The datagram tests put that address form behind a three-byte
 * prefix and read it back.
 */
#include "proto/socks5.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace vexa::proto {
namespace {

using base::Bytes;

// Layout is type, one length byte, the name, then the port. The single length byte limits names to
// 255 characters.
Bytes name_addr(std::string_view name, std::uint16_t port) {
  Bytes b(name.size() + 4);
  b[0] = socks5::kAtypDomain;
  b[1] = static_cast<std::uint8_t>(name.size());
  std::copy(name.begin(), name.end(), b.begin() + 2);
  b[name.size() + 2] = static_cast<std::uint8_t>(port >> 8);
  b[name.size() + 3] = static_cast<std::uint8_t>(port);
  return b;
}

TEST(Socks5ParseAddr, Shapes) {
  struct Case {
    std::string text;
    Bytes want;
  };
  // An IPv6 address takes 19 bytes: type 4, the address in bytes 1 to 16, the port in 17 and 18.
  // This is ::1 with port 53.
  Bytes v6_loop(19, 0);
  v6_loop[0] = 4;
  v6_loop[16] = 1;
  v6_loop[18] = 0x35;
  const std::string name255(255, 'a');
  std::string longest = name255;
  longest += ":1";
  // IPv4-mapped IPv6 text shrinks to the four-byte form, leading zeros in a port are accepted, an
  // empty host becomes a name of length 0, and brackets around something that is no IP address are
  // dropped.
  const Case cases[] = {
      {"example.com:443", name_addr("example.com", 443)},
      {"[::ffff:1.2.3.4]:80", {1, 1, 2, 3, 4, 0, 0x50}},
      {"[::1]:53", v6_loop},
      {"1.2.3.4:00080", {1, 1, 2, 3, 4, 0, 0x50}},
      {":80", {3, 0, 0, 0x50}},
      {"[not-an-ip]:80", name_addr("not-an-ip", 80)},
      {longest, name_addr(name255, 1)},
  };
  for (const auto& c : cases) {
    auto got = socks5::parse_addr(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// IPv6 text needs its brackets, stray brackets are refused, and a port is digits only, up to
// 65535. A 256-character name no longer fits the length byte.
TEST(Socks5ParseAddr, Refusals) {
  for (std::string text : {"", "::1:53", "host", "host:", "host:65536", "host:+80", "[::1]53", "a[b]:80", "a]b:80",
                           "[::1]:5]3", "[a[b]:80"}) {
    EXPECT_FALSE(socks5::parse_addr(text).has_value()) << text;
  }
  std::string too_long(256, 'a');
  too_long += ":1";
  EXPECT_FALSE(socks5::parse_addr(too_long).has_value());
}

// Here the host arrives already split from the port, so brackets are not unwrapped: "[::1]" is a
// five-character domain name, not an address.
TEST(Socks5AddrFromHostPort, BracketsStayInTheName) {
  EXPECT_EQ(*socks5::addr_from_host_port("[::1]", 53), name_addr("[::1]", 53));
  EXPECT_EQ(*socks5::addr_from_host_port("::ffff:10.0.0.1", 7), (Bytes{1, 10, 0, 0, 1, 0, 7}));
  EXPECT_EQ(socks5::addr_from_host_port("10.0.0.1", 0x1234)->size(), 7u);
  EXPECT_FALSE(socks5::addr_from_host_port(std::string(256, 'x'), 1).has_value());
}

TEST(Socks5SocketAddr, MappedAddressesAreIpv4) {
  const auto mapped = base::IpAddr::v4(127, 0, 0, 1).to_v6_mapped();
  // Port 7891 is 0x1ED3, stored high byte first.
  EXPECT_EQ(socks5::parse_addr_to_socks_addr({mapped, 7891}), (Bytes{1, 127, 0, 0, 1, 0x1E, 0xD3}));
  auto v6 = socks5::parse_addr_to_socks_addr({*base::IpAddr::parse("2001:db8::1"), 443});
  ASSERT_EQ(v6.size(), 19u);
  EXPECT_EQ(v6[0], 4);
  EXPECT_EQ(v6[1], 0x20);
  EXPECT_EQ(v6[17], 0x01);
  EXPECT_EQ(v6[18], 0xBB);
}

TEST(Socks5Udp, Decode) {
  // Two reserved bytes, a fragment byte, then a seven-byte IPv4 address form in bytes 3 to 9; the
  // payload starts at 10.
  const Bytes dgram{0, 0, 0, 1, 127, 0, 0, 1, 0, 0x35, 'a', 'b', 'c'};
  auto ok = socks5::decode_udp_packet(dgram);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->first, (Bytes{1, 127, 0, 0, 1, 0, 0x35}));
  EXPECT_EQ(Bytes(ok->second.begin(), ok->second.end()), (Bytes{'a', 'b', 'c'}));

  // The first 10 bytes end right after the port, so an empty payload is valid.
  auto empty = socks5::decode_udp_packet(std::span(dgram).first(10));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->second.empty());

  struct Case {
    Bytes dgram;
    const char* error;
  };
  // The later rows share one text: a name that claims 9 bytes with only 4 left, an unknown address
  // type 2, and a port missing its second byte.
  const Case bad[] = {
      {{0, 0, 0, 1}, "insufficient length of packet"},
      {{0, 1, 0, 1, 127, 0, 0, 1, 0, 0x35}, "reserved fields should be zero"},
      {{0, 0, 1, 1, 127, 0, 0, 1, 0, 0x35}, "discarding fragmented payload"},
      {{0, 0, 0, 3, 9, 'a', 'b', 0, 80}, "failed to read UDP header"},
      {{0, 0, 0, 2, 1, 2, 3, 4, 5, 6}, "failed to read UDP header"},
      {{0, 0, 0, 1, 127, 0, 0, 1, 0}, "failed to read UDP header"},
  };
  for (const auto& c : bad) {
    auto r = socks5::decode_udp_packet(c.dgram);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(Socks5Udp, EncodeRoundTrip) {
  const Bytes addr = name_addr("h", 9);
  const Bytes payload{'p', 'i', 'n', 'g'};
  auto out = socks5::encode_udp_packet(addr, payload);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->size(), 3 + addr.size() + payload.size());
  auto back = socks5::decode_udp_packet(*out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->first, addr);
  EXPECT_EQ(Bytes(back->second.begin(), back->second.end()), payload);
  // An empty address is refused at encoding, so no datagram without a destination is produced.
  EXPECT_EQ(socks5::encode_udp_packet({}, payload).error().message(), "address is invalid");
}

TEST(Socks5Errors, Texts) {
  EXPECT_EQ(socks5::auth_failed().message(), "auth failed");
  EXPECT_EQ(socks5::socks_error(7).message(), "SOCKS error: 7");
}

}  // namespace
}  // namespace vexa::proto
