/*
 * Tests SocksAddr, a host that is either an IP address or a name, plus a port, as text and in
 * SOCKS5 wire form. The text tests split host from port, recognise IP literals and print addresses
 * back. The domain tests fix which names are valid and how long an encoded address is. The wire
 * tests decode, encode and finally join the two in a round trip. Most tests are tables whose
 * expected values come from dom() and ipa().
 */
#include "base/socks_addr.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/concat.hpp"

namespace vexa::base {

// Readable failure output: which kind of host, and the host text.
void PrintTo(const SocksAddr& a, std::ostream* os) {
  *os << (a.ip ? (a.ip->is_v4() ? "ipv4 " : "ipv6 ") : "domain ") << '"' << a.host() << "\" port " << a.port;
}

namespace {

// Fills the fields directly without parsing, so ip stays empty even if the name looks like an
// address. ipa() does parse, and needs a valid literal because it dereferences the result.
SocksAddr dom(std::string name, std::uint16_t port = 0) { return SocksAddr{std::move(name), port, std::nullopt}; }
SocksAddr ipa(const char* text, std::uint16_t port = 0) { return SocksAddr::from_ip(*IpAddr::parse(text), port); }

using testing::concat;

// A text that cannot be split is still tried as a whole: "::1" has too many colons to split but is
// an address, so it becomes one with port 0, while "a:b:c" ends up as a name. "[::1]x80" has no
// colon after its bracket and stays a name, brackets included.
TEST(SocksAddrText, ParseSplitsHostAndPort) {
  struct Case {
    const char* text;
    SocksAddr want;
  } cases[] = {
      {"example.com:443", dom("example.com", 443)},
      {"[2001:db8::1]:53", ipa("2001:db8::1", 53)},
      {"1.2.3.4:80", ipa("1.2.3.4", 80)},
      // Splits that fail fall back to the whole text with port 0.
      {"a:b:c", dom("a:b:c")},
      {"::1", ipa("::1")},
      {"[::1]", ipa("::1")},
      {"[::1]x80", dom("[::1]x80")},
      {"[::1", dom("[::1")},
      {"example.com", dom("example.com")},
      // A bracketed host that is no IPv6 address is still unbracketed.
      {"[1.2.3.4]:5", ipa("1.2.3.4", 5)},
      {"[::ffff:1.2.3.4]:1", ipa("::ffff:1.2.3.4", 1)},  // stays IPv6
      {":80", dom("", 80)},
      // Port texts: a signed 64-bit integer truncated to 16 bits, else 0.
      {"host:", dom("host")},
      {"host:+80", dom("host", 80)},
      {"host:-1", dom("host", 65535)},
      {"host:65536", dom("host")},
      {"host:70000", dom("host", 4464)},
      {"host:+", dom("host")},
      {"host:-", dom("host")},
      {"host:+-5", dom("host")},
      {"host:8a", dom("host")},
      {"host: 80", dom("host")},
      {"host:9223372036854775807", dom("host", 65535)},
      {"host:9223372036854775808", dom("host")},  // overflow
      {"host:-9223372036854775807", dom("host", 1)},
      {"host:-9223372036854775809", dom("host")},  // overflow
      {"host:000443", dom("host", 443)},
  };
  // Port examples: 70000 - 65536 = 4464, -1 has all low 16 bits set and gives 65535, and 65536
  // wraps to 0. The largest signed 64-bit value also ends in sixteen one bits, hence 65535, but
  // one more than that no longer fits and the port falls back to 0 instead of wrapping.
  for (const auto& c : cases) EXPECT_EQ(SocksAddr::parse(c.text), c.want) << c.text;
}

TEST(SocksAddrText, FromHostPortRecognisesLiterals) {
  struct Case {
    const char* host;
    SocksAddr want;
  } cases[] = {
      {"[1.2.3.4]", ipa("1.2.3.4", 7)},
      {"[foo]", dom("[foo]", 7)},  // brackets kept verbatim
      {"[]", dom("[]", 7)},
      {"[::1]", ipa("::1", 7)},
      {"::ffff:10.0.0.1", ipa("::ffff:10.0.0.1", 7)},
      {"1.2.3.4.5", dom("1.2.3.4.5", 7)},
      {"01.2.3.4", dom("01.2.3.4", 7)},
      {"fe80::1%eth0", dom("fe80::1%eth0", 7)},
      {"", dom("", 7)},
  };
  for (const auto& c : cases) EXPECT_EQ(SocksAddr::from_host_port(c.host, 7), c.want) << c.host;
  // Building an address does not validate it: this text is kept as a name, and is_valid() is what
  // refuses it.
  EXPECT_FALSE(SocksAddr::from_host_port("1.2.3.4.5", 0).is_valid());
}

TEST(SocksAddrText, DisplayForms) {
  struct Case {
    SocksAddr addr;
    const char* host;
    const char* text;
  } cases[] = {
      {ipa("::1", 53), "::1", "[::1]:53"},
      {dom("example.com"), "example.com", "example.com:0"},
      {ipa("10.0.0.1", 80), "10.0.0.1", "10.0.0.1:80"},
      {ipa("2001:db8:0:0:1:0:0:1", 1), "2001:db8::1:0:0:1", "[2001:db8::1:0:0:1]:1"},
      {ipa("::ffff:1.2.3.4", 2), "::ffff:1.2.3.4", "[::ffff:1.2.3.4]:2"},
      {dom("a:b:c", 3), "a:b:c", "[a:b:c]:3"},  // any host with a colon is bracketed
      {dom(""), "", ":0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.addr.host(), c.host);
    EXPECT_EQ(c.addr.to_string(), c.text);
  }
}

TEST(SocksAddrText, UnmapAndSocketAddr) {
  // Only the mapped form changes; ::1 and names come back as they were, and the port is carried
  // over.
  EXPECT_EQ(ipa("::ffff:10.0.0.1", 9).unmap(), ipa("10.0.0.1", 9));
  EXPECT_EQ(ipa("::1", 9).unmap(), ipa("::1", 9));
  EXPECT_EQ(dom("example.com", 9).unmap(), dom("example.com", 9));
  EXPECT_EQ(ipa("1.2.3.4", 9).socket_addr(), (SocketAddr{IpAddr::v4(1, 2, 3, 4), 9}));
  EXPECT_EQ(dom("example.com", 9).socket_addr(), std::nullopt);
}

TEST(SocksAddrDomain, ValidityRule) {
  const std::string label63(63, 'a');
  // Three 63-byte labels with their dots take 192 bytes, and 61 more make 253, the longest name
  // accepted without a trailing dot.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {".", true},
      {"example.com", true},
      {"example.com.", true},
      {"a", true},
      {"_srv._tcp.example", true},
      {"x-1.y_2", true},
      {"123a", true},
      {"-", false},
      {"", false},
      {"123", false},  // digits and dots only
      {"1.2.3.4", false},
      {"-a.com", false},
      {"a.-b", false},
      {"a-.b", false},
      {"a..b", false},
      {".a", false},
      {"a.", true},
      {"a..", false},
      {"ab-", false},
      {"a b", false},
      {"a*b", false},
      {"\xC3\xA9t\xC3\xA9", false},
      {label63 + ".com", true},
      {label63 + "a.com", false},  // 64-byte label
      {name253, true},
      {name253 + ".", true},   // 254 bytes with a trailing dot
      {name253 + "b", false},  // 254 bytes without one
  };
  // In the last row the final label grows to 62 bytes, still within the 63 allowed, so the total
  // length alone makes the name invalid.
  for (const auto& c : cases) EXPECT_EQ(is_valid_domain(c.name, RootName::Accepted), c.valid) << c.name;
}

TEST(SocksAddrDomain, EncodedLength) {
  // The port is not counted: type byte plus 4 address bytes here, plus 16 for IPv6, and type,
  // length and 11 name bytes for example.com.
  EXPECT_EQ(ipa("1.2.3.4").encoded_len(), 5u);
  EXPECT_EQ(ipa("::1").encoded_len(), 17u);
  EXPECT_EQ(dom("example.com").encoded_len(), 13u);
  // A name that cannot be encoded counts as one byte, the same size as the lone 0xFF that decodes
  // to an empty address.
  EXPECT_EQ(dom("123").encoded_len(), 1u);
  EXPECT_EQ(dom("").encoded_len(), 1u);
}

// Decoding can change the kind of host: mapped IPv6 becomes IPv4, and an IP literal in the name
// field becomes an address. In the last row \xFF and the unfinished \xC3 each turn into a
// three-byte U+FFFD, so the name grows from 4 bytes to 8, while consumed still counts wire bytes:
// 2 + 4 = 6.
TEST(SocksAddrWire, DecodeCases) {
  struct Case {
    const char* what;
    Bytes bytes;
    SocksAddr want;
    std::size_t consumed;
  } cases[] = {
      {"ipv4", {0x01, 1, 2, 3, 4, 0x01, 0xBB}, ipa("1.2.3.4", 443), 7},
      {"ipv6", {0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}, ipa("2001:db8::1", 53), 19},
      {"mapped ipv6 arrives as ipv4",
       {0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1, 0x1F, 0x90},
       ipa("10.0.0.1", 8080),
       19},
      {"domain", concat({0x03, 11}, "example.com", {0x00, 0x50}), dom("example.com", 80), 15},
      {"ip literal in the name field", concat({0x03, 7}, "1.2.3.4", {0x00, 0x50}), ipa("1.2.3.4", 80), 11},
      {"bracketed ipv6 literal", concat({0x03, 5}, "[::1]", {0x00, 0x35}), ipa("::1", 53), 9},
      {"empty address", {0xFF}, SocksAddr{}, 1},
      {"empty address, rest untouched", {0xFF, 0x00, 0x50}, SocksAddr{}, 1},
      // Invalid names carry no port: decoding stops after the name.
      {"all-digit name", concat({0x03, 3}, "123", {0x00, 0x50}), dom("123"), 5},
      {"empty name", {0x03, 0, 0x00, 0x50}, dom(""), 2},
      {"invalid utf-8 is replaced", concat({0x03, 4}, "a\xFF\xC3z"), dom("a\xEF\xBF\xBD\xEF\xBF\xBDz"), 6},
  };
  for (const auto& c : cases) {
    auto got = SocksAddr::decode_at(c.bytes, 0);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(got->first, c.want) << c.what;
    EXPECT_EQ(got->second, c.consumed) << c.what;
  }
}

TEST(SocksAddrWire, DecodeAtOffset) {
  const Bytes bytes = {0xAA, 0xBB, 0x01, 127, 0, 0, 1, 0x00, 0x16, 0xCC};
  auto got = SocksAddr::decode_at(bytes, 2);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, ipa("127.0.0.1", 22));
  // The second value is a position in the buffer, not a length: offset 2 plus 7 bytes of IPv4
  // address gives 9.
  EXPECT_EQ(got->second, 9u);
  // At or past the end there is nothing to read.
  for (std::size_t offset : {bytes.size(), bytes.size() + 5}) {
    auto end = SocksAddr::decode_at(bytes, offset);
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().is(BaseError::Kind::Eof));
  }
}

// Input that stops early gives Eof wherever the cut falls, even halfway through the port. An
// unknown type byte gives a Message with its decimal value, and is refused even when nothing
// follows it.
TEST(SocksAddrWire, DecodeErrors) {
  struct Case {
    const char* what;
    Bytes bytes;
    BaseError::Kind kind;
    const char* text;
  } cases[] = {
      {"no bytes", {}, BaseError::Kind::Eof, "EOF"},
      {"unknown atyp", {0x02, 1, 2, 3, 4, 0, 80}, BaseError::Kind::Message, "unknown address family: 2"},
      {"atyp 0", {0x00}, BaseError::Kind::Message, "unknown address family: 0"},
      {"atyp 254", {0xFE}, BaseError::Kind::Message, "unknown address family: 254"},
      {"short ipv4", {0x01, 0x01, 0x02}, BaseError::Kind::Eof, "EOF"},
      {"ipv4 without port", {0x01, 1, 2, 3, 4}, BaseError::Kind::Eof, "EOF"},
      {"ipv4 with half a port", {0x01, 1, 2, 3, 4, 0}, BaseError::Kind::Eof, "EOF"},
      {"short ipv6", {0x04, 0, 0, 0, 0, 0, 0, 0, 0}, BaseError::Kind::Eof, "EOF"},
      {"missing name length", {0x03}, BaseError::Kind::Eof, "EOF"},
      {"short name", concat({0x03, 10}, "abc"), BaseError::Kind::Eof, "EOF"},
      {"name without port", concat({0x03, 3}, "abc", {0x01}), BaseError::Kind::Eof, "EOF"},
  };
  for (const auto& c : cases) {
    auto got = SocksAddr::decode_at(c.bytes, 0);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().kind(), c.kind) << c.what;
    EXPECT_EQ(got.error().message(), c.text) << c.what;
  }
}

TEST(SocksAddrWire, FromBytesRefusesTrailingBytes) {
  auto exact = SocksAddr::from_bytes(Bytes{0x01, 1, 2, 3, 4, 0, 80});
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, ipa("1.2.3.4", 80));

  // Each input decodes but leaves bytes over: one after the IPv4 port, the two port bytes after
  // the invalid name 123, and one after the single-byte empty address.
  for (const Bytes& bytes :
       {Bytes{0x01, 1, 2, 3, 4, 0, 80, 0}, concat({0x03, 3}, "123", {0x00, 0x50}), Bytes{0xFF, 0}}) {
    auto got = SocksAddr::from_bytes(bytes);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "trailing bytes after socks5 address");
  }
  auto truncated = SocksAddr::from_bytes(Bytes{0x01, 1});
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(truncated.error().is(BaseError::Kind::Eof));
  auto empty = SocksAddr::from_bytes(Bytes{0xFF});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, SocksAddr{});
}

TEST(SocksAddrWire, EncodeCases) {
  const std::string name253 =
      std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd');
  struct Case {
    const char* what;
    SocksAddr addr;
    Bytes want;
  } cases[] = {
      {"ipv4", ipa("1.2.3.4", 0x1234), {0x01, 1, 2, 3, 4, 0x12, 0x34}},
      {"ipv6", ipa("::1", 53), {0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}},
      {"mapped stays ipv6",
       ipa("::ffff:10.0.0.1", 80),
       {0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1, 0, 80}},
      {"domain", dom("example.com", 443), concat({0x03, 11}, "example.com", {0x01, 0xBB})},
      {"root", dom(".", 1), concat({0x03, 1}, ".", {0x00, 0x01})},
      {"253-byte name", dom(name253, 80), concat({0x03, 253}, name253, {0x00, 0x50})},
  };
  for (const auto& c : cases) {
    auto got = c.addr.to_bytes();
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.what;
    // encoded_len() leaves out the port, so two bytes are added; for IPv4 that is 5 + 2 = 7.
    EXPECT_EQ(got->size(), c.addr.encoded_len() + 2) << c.what;
  }
  // ATYP, length byte, 253 name bytes, two port bytes.
  EXPECT_EQ(dom(name253).to_bytes()->size(), 257u);
}

// The empty address is refused here although decoding 0xFF produces it, so it can be read but not
// written. A 254-byte name would fit the one-byte length field and is refused as a name; 300 bytes
// would not fit the field at all.
TEST(SocksAddrWire, EncodeRefusesInvalidAddresses) {
  for (const SocksAddr& addr :
       {SocksAddr{}, dom("123", 80), dom(std::string(254, 'a'), 80), dom("a b", 80), dom(std::string(300, 'a'), 80)}) {
    auto got = addr.to_bytes();
    ASSERT_FALSE(got) << addr.fqdn;
    EXPECT_TRUE(got.error().is(BaseError::Kind::Message));
    EXPECT_EQ(got.error().message(), "unsupported address");
  }
}

// Mapped IPv6 has no row because it would not come back equal: it is written as IPv6 but decoded
// as IPv4. The name ending in a dot checks that the dot survives both directions.
TEST(SocksAddrWire, RoundTrips) {
  for (const SocksAddr& addr :
       {ipa("0.0.0.0"), ipa("255.255.255.255", 65535), ipa("fe80::1:2", 1), dom("example.com.", 8443), dom("_a", 2)}) {
    auto bytes = addr.to_bytes();
    ASSERT_TRUE(bytes);
    auto back = SocksAddr::from_bytes(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, addr);
  }
}

}  // namespace
}  // namespace vexa::base
