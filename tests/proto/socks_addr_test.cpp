/*
 * Pins what each way of encoding or decoding a SOCKS address answers for the inputs on which they
 * differ. Two tables drive most of it: an encoding row holds a closure and the bytes it must give,
 * a decoding row holds wire bytes and a one-line text of what the decoder must make of them. Small
 * adapters bring the differing result types to one comparable form, so rows for different callers
 * can share a table. The last test feeds cut addresses to the stream reader, which must refuse
 * them and stay at its position.
 */
#include "proto/socks/addr.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/socks_addr.hpp"
#include "support/concat.hpp"

namespace vexa::proto::socks {
namespace {

using base::SocksAddr;

using testing::concat;

// Reduces the result of to_bytes() to the optional the table compares, so a refusal becomes
// nullopt like that of the free functions.
std::optional<Bytes> value_form(const SocksAddr& addr) {
  auto bytes = addr.to_bytes();
  if (!bytes) return std::nullopt;
  return *bytes;
}

// The callers of the address codec came from separate copies that answer
// a few inputs differently; each row is one caller's pinned answer, so a
// change that makes them agree (or disagree anew) shows here first.
TEST(SocksAddrCodec, EncodingsEachCallerPins) {
  const auto mapped = *base::IpAddr::parse("::ffff:10.0.0.1");
  const Bytes mapped_as_v6{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1, 0, 80};
  const Bytes loop_v6{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53};
  // 255 is the longest name a single length byte can count. At 256 the count would wrap to 0, so
  // the encoders tried with that name must refuse it.
  const std::string name255(255, 'a');
  const std::string name256(256, 'a');
  struct Row {
    const char* input;
    const char* caller;
    // Closures that capture by reference are run by the loop at the end of this test, while the
    // locals they refer to still exist.
    std::function<std::optional<Bytes>()> encode;
    std::optional<Bytes> want;
  } rows[] = {
      {"IPv4-mapped address", "socket address: inbound bound address, UDP reply source, outbound IP target",
       [&] {
         return parse_addr_to_socks_addr({mapped, 80});
       },
       Bytes{1, 10, 0, 0, 1, 0, 80}},
      {"IPv4-mapped address", "text: HTTP CONNECT target, tunnel target, SOCKS4 request",
       [] { return parse_addr("[::ffff:10.0.0.1]:80"); }, Bytes{1, 10, 0, 0, 1, 0, 80}},
      {"IPv4-mapped address", "destination value (SocksAddr::to_bytes)",
       [&] { return value_form(SocksAddr::from_ip(mapped, 80)); }, mapped_as_v6},

      {"IP literal as host", "SOCKS5 outbound host name (name_addr)", [] { return name_addr("10.0.0.1", 80); },
       concat({3, 8}, "10.0.0.1", {0, 80})},
      {"IP literal as host", "host and port (addr_from_host_port)", [] { return addr_from_host_port("10.0.0.1", 80); },
       Bytes{1, 10, 0, 0, 1, 0, 80}},
      {"IP literal as host", "destination value", [] { return value_form(SocksAddr::from_host_port("10.0.0.1", 80)); },
       Bytes{1, 10, 0, 0, 1, 0, 80}},

      {"bracketed IPv6 host", "SOCKS5 outbound host name", [] { return name_addr("[::1]", 53); },
       concat({3, 5}, "[::1]", {0, 53})},
      {"bracketed IPv6 host", "host and port", [] { return addr_from_host_port("[::1]", 53); },
       concat({3, 5}, "[::1]", {0, 53})},
      {"bracketed IPv6 host", "destination value", [] { return value_form(SocksAddr::from_host_port("[::1]", 53)); },
       loop_v6},

      {"name that is no domain", "text", [] { return parse_addr("123:80"); }, concat({3, 3}, "123", {0, 80})},
      {"name that is no domain", "SOCKS5 outbound host name", [] { return name_addr("123", 80); },
       concat({3, 3}, "123", {0, 80})},
      {"name that is no domain", "destination value",
       [] {
         // Built field by field instead of through from_host_port, so the name reaches to_bytes()
         // as it stands, with no IP set. The same text "123" is encoded by the text and host name
         // callers.
         return value_form(SocksAddr{"123", 80, std::nullopt});
       },
       std::nullopt},

      {"255-byte name", "text", [&] { return parse_addr(name255 + ":1"); }, concat({3, 255}, name255, {0, 1})},
      {"255-byte name", "destination value",
       [&] {
         // The destination value refuses this name although its length fits the length byte; the
         // text form above accepts it.
         return value_form(SocksAddr{name255, 1, std::nullopt});
       },
       std::nullopt},
      {"256-byte name", "text", [&] { return parse_addr(name256 + ":1"); }, std::nullopt},
      {"256-byte name", "SOCKS5 outbound host name", [&] { return name_addr(name256, 1); }, std::nullopt},
      {"256-byte name", "host and port", [&] { return addr_from_host_port(name256, 1); }, std::nullopt},
  };
  // Several rows share one input, so the message needs the caller too to tell which answer
  // changed.
  for (const auto& row : rows) EXPECT_EQ(row.encode(), row.want) << row.input << ", " << row.caller;
}

// What a decoder made of the bytes, as one line: the host, the port and
// how many bytes it took, or "refused".
std::string parts_text(ConstByteSpan bytes) {
  base::WireReader in(bytes);
  const auto parts = read_addr_parts(in);
  // No row wants "refused, moved", so a decoder that consumes bytes before refusing fails its row.
  if (!parts) return in.pos() == 0 ? "refused" : "refused, moved";
  std::string host;
  if (parts->atyp == kAtypDomain) host = "name " + std::string(parts->host.begin(), parts->host.end());
  else host = "ip of " + std::to_string(parts->host.size()) + " bytes";
  return host + " port " + std::to_string(parts->port) + " /" + std::to_string(in.pos());
}

std::string value_text(ConstByteSpan bytes) {
  auto got = SocksAddr::decode_at(bytes, 0);
  if (!got) return "refused";
  const SocksAddr& a = got->first;
  // A set IP wins over the name. "empty" needs the whole value to equal a default one, so an empty
  // name with a port set would print as "name " instead.
  std::string host =
      a.ip ? "ip " + a.ip->to_string() : (a.fqdn.empty() && a == SocksAddr{} ? "empty" : "name " + a.fqdn);
  return host + " port " + std::to_string(a.port) + " /" + std::to_string(got->second);
}

// Works from the length the bytes declare: type, count, "123" and port give 1 + 1 + 3 + 2 = 7.
std::string declared_text(ConstByteSpan bytes) {
  const auto len = declared_addr_len(bytes);
  return len ? std::to_string(*len) + " bytes" : "refused";
}

TEST(SocksAddrCodec, DecodingsEachCallerPins) {
  using Decode = std::string (*)(ConstByteSpan);
  // Wire parts: the inbound's metadata, the UDP header, the stream reader.
  // Value: the destination value the outbound's UDP replies decode into.
  const Decode parts = parts_text, value = value_text, declared = declared_text;
  // The number after the slash in `want` is how far the decoder got. For the name "123" the wire
  // parts take all 7 bytes and port 80, while the destination value stops after 5 and keeps port
  // 0.
  struct Row {
    const char* input;
    Bytes bytes;
    Decode decode;
    const char* want;
  } rows[] = {
      {"the family's empty address", {0xFF, 0, 80}, parts, "refused"},
      {"the family's empty address", {0xFF, 0, 80}, declared, "refused"},
      {"the family's empty address", {0xFF, 0, 80}, value, "empty port 0 /1"},

      {"name that is no domain", concat({3, 3}, "123", {0, 80}), parts, "name 123 port 80 /7"},
      {"name that is no domain", concat({3, 3}, "123", {0, 80}), declared, "7 bytes"},
      {"name that is no domain", concat({3, 3}, "123", {0, 80}), value, "name 123 port 0 /5"},

      {"IP literal in the name field", concat({3, 8}, "10.0.0.1", {0, 80}), parts, "name 10.0.0.1 port 80 /12"},
      {"IP literal in the name field", concat({3, 8}, "10.0.0.1", {0, 80}), value, "ip 10.0.0.1 port 80 /12"},

      {"trailing bytes", {1, 10, 0, 0, 1, 0, 80, 0xAA}, parts, "ip of 4 bytes port 80 /7"},
      {"trailing bytes", {1, 10, 0, 0, 1, 0, 80, 0xAA}, value, "ip 10.0.0.1 port 80 /7"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.decode(row.bytes), row.want) << row.input;
}

TEST(SocksAddrCodec, ReadPartsRefusesCutAddressesWithoutMoving) {
  // Each input but the last ends too early: nothing at all, half a port, no name length, a name
  // one byte short, half a port after a name, and a cut IPv6 address. The last is long enough but
  // has the unknown type 2.
  for (const Bytes& bytes : {Bytes{}, Bytes{1, 10, 0, 0, 1, 0}, Bytes{3}, concat({3, 4}, "abc"),
                             concat({3, 3}, "abc", {0}), Bytes{4, 0, 0, 0}, Bytes{2, 1, 2, 3, 4, 0, 80}}) {
    base::WireReader in(bytes);
    EXPECT_FALSE(read_addr_parts(in)) << bytes.size();
    EXPECT_EQ(in.pos(), 0u);
  }
  // At an offset, and leaving what follows.
  const Bytes framed = concat({0xEE, 3, 1}, "h", {0x12, 0x34, 0xAB});
  // Starts behind the 0xEE byte. The address fills offsets 1 to 5, so the position, counted from
  // the start of the buffer, ends at 6 and the next byte read is 0xAB.
  base::WireReader in(framed, 1);
  const auto got = read_addr_parts(in);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->port, 0x1234);
  EXPECT_EQ(in.pos(), 6u);
  EXPECT_EQ(*in.u8(), 0xAB);
}

}  // namespace
}  // namespace vexa::proto::socks
