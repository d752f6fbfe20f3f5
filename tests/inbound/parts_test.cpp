// The pure parts of the inbound side: metadata from SOCKS address bytes,
// the HTTP head reader.
#include <gtest/gtest.h>

#include "inbound/http_head.hpp"
#include "inbound/metadata_build.hpp"
#include "io/duplex_conn.hpp"
#include "stream/stream_io.hpp"
#include "support/test_runtime.hpp"

namespace vexa::inbound {
namespace {

using base::Bytes;
using base::IpAddr;

// The first byte is the address type: 1 for IPv4, 3 for a name with a length byte, 4 for IPv6. A
// big-endian port follows the address. Malformed input is no error here; it leaves the fields
// empty and the port 0.
TEST(FromSocksAddr, Table) {
  struct Case {
    Bytes bytes;
    std::string host;
    std::optional<IpAddr> ip;
    std::uint16_t port;
  };
  // 11 is the length of example.com, and the port bytes 1 and 0xBB give 256 + 187 = 443.
  Bytes name{3, 11};
  for (char c : std::string("example.com")) name.push_back(static_cast<std::uint8_t>(c));
  name.insert(name.end(), {1, 0xBB, 0xEE});  // a trailing byte is ignored
  // An IPv4-mapped IPv6 address has to come out as plain IPv4, so that both spellings of a
  // destination compare equal.
  Bytes mapped{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 1, 0, 80};
  const Case cases[] = {
      {name, "example.com", std::nullopt, 443},
      {{3, 4, 'a', 'b', '.', '.', 0, 1}, "ab", std::nullopt, 1},
      {{3, 2, '.', '.', 0, 9}, "", std::nullopt, 9},
      {{3, 0, 0, 80}, "", std::nullopt, 80},
      {{3, 254, 'x'}, "", std::nullopt, 0},
      {mapped, "", IpAddr::v4(192, 0, 2, 1), 80},
      {{1, 127, 0, 0, 1, 0}, "", std::nullopt, 0},
      {{2, 1, 2, 3, 4, 5, 6}, "", std::nullopt, 0},
      {{5, 1, 2, 3, 4, 5, 6}, "", std::nullopt, 0},
      {{}, "", std::nullopt, 0},
      {{3}, "", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const auto md = from_socks_addr(c.bytes);
    EXPECT_EQ(md.host, c.host);
    EXPECT_EQ(md.destination_ip, c.ip);
    EXPECT_EQ(md.destination_port, c.port);
  }
}

TEST(ForInbound, AddressesThenModifiersInOrder) {
  const Bytes dest{1, 10, 0, 0, 1, 0, 53};
  // The client address is given in mapped form, as a dual-stack socket reports it, and is expected
  // back as 10.0.0.2.
  const base::SocketAddr client{IpAddr::v4(10, 0, 0, 2).to_v6_mapped(), 5000};
  auto mods = std::make_shared<const std::vector<MetadataModifier>>(std::vector<MetadataModifier>{
      {MetadataModifier::Field::InboundName, "a"}, {MetadataModifier::Field::InboundName, "b"}});
  auto md = for_inbound_packet(dest, client, std::nullopt, constant::InboundType::Socks5, mods);
  EXPECT_EQ(md.network, constant::NetworkKind::Udp);
  EXPECT_EQ(md.source_ip, IpAddr::v4(10, 0, 0, 2));
  EXPECT_FALSE(md.inbound_ip.has_value());
  // Both modifiers set the same field, and the later one wins.
  EXPECT_EQ(md.inbound_name, "b");

  auto tcp = for_inbound(dest, {IpAddr::v4(1, 2, 3, 4), 0}, {IpAddr::v4(127, 0, 0, 1), 7890},
                         constant::InboundType::Socks4, listener_modifiers("s1", "r", ""));
  EXPECT_FALSE(tcp.source_ip.has_value());
  EXPECT_EQ(tcp.inbound_port, 7890);
  EXPECT_EQ(tcp.inbound_name, "s1");
  EXPECT_EQ(tcp.special_rules, "r");
  EXPECT_EQ(tcp.type, constant::InboundType::Socks4);
}

class HeadReader : public ::testing::Test {
 protected:
  // The head read from `text`, and what a read after it returns.
  std::pair<Result<RequestHead>, std::string> read(const std::string& text) {
    // The lambda holds text by reference across suspensions. That works because run returns only
    // with the result, while the lambda and text are still alive.
    return t.run([&]() -> io::Task<std::pair<Result<RequestHead>, std::string>> {
      auto [a, b] = io::DuplexConn::pair();
      (void)co_await stream::write_all(
          *a, base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      // Closing the writing end lets the reader see end of file, so an unfinished head fails
      // instead of waiting for more.
      a.reset();
      io::PrefixedConn conn(std::move(b));
      auto head = co_await read_request_head(conn);
      std::string rest;
      std::array<std::uint8_t, 64> buf{};
      // This is a single read of at most 64 bytes, so a test can only check a short remainder. A
      // failed read leaves it empty.
      if (auto n = co_await conn.read(buf); n) rest.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      co_return std::pair{std::move(head), rest};
    }());
  }
  testing::TestRuntime t{1};
};

TEST_F(HeadReader, ReadsAHeadAndLeavesTheRest) {
  auto [head, rest] = read("GET / HTTP/1.1\r\nX-A:  b c  \r\n\r\nBODY");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->method, "GET");
  EXPECT_EQ(head->target, "/");
  EXPECT_EQ(head->headers.size(), 1u);
  // Header names match in any case, and the value loses its outer spaces but keeps the inner one.
  EXPECT_EQ(*head->headers.get("x-a"), "b c");
  EXPECT_EQ(rest, "BODY");
  // Lines ending in a bare LF are accepted as well.
  auto [lf, _] = read("GET / HTTP/1.0\nA: 1\n\n");
  ASSERT_TRUE(lf.has_value());
  EXPECT_EQ(lf->minor, 0);
}

TEST_F(HeadReader, Limits) {
  // 14 is the fixed part: 5 characters of "GET /" and 9 of " HTTP/1.1". n must be at least that,
  // or the unsigned subtraction wraps.
  auto line = [](std::size_t n) { return "GET /" + std::string(n - 14, 'a') + " HTTP/1.1"; };
  ASSERT_EQ(line(8192).size(), 8192u);
  EXPECT_TRUE(read(line(8191) + "\r\n\r\n").first.has_value());
  // Without its CRLF, a line of 8191 characters is the longest that passes.
  EXPECT_EQ(read(line(8192) + "\r\n\r\n").first.error().message(), "http: request line/header too long");
  auto headers = [](int n) {
    std::string s = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < n; ++i) s += "H: v\r\n";
    return s + "\r\n";
  };
  // Repeated names count one by one, so 256 is the limit on header lines, not on distinct names.
  EXPECT_TRUE(read(headers(256)).first.has_value());
  EXPECT_EQ(read(headers(257)).first.error().message(), "http: too many headers");
  EXPECT_EQ(read("GET /\r\n\r\n").first.error().message(), "http: malformed request line: GET /");
  // The line is split at its first two spaces, so the doubled space leaves the target empty and
  // pushes "/ HTTP/1.1" into the version.
  EXPECT_EQ(read("GET  / HTTP/1.1\r\n\r\n").first.error().message(), "http: malformed HTTP version: / HTTP/1.1");
  EXPECT_EQ(read("GET / HTTP/1.1\r\nnocolon\r\n\r\n").first.error().message(),
            "http: malformed MIME header line: nocolon");
  // Input that ends inside the head gives Eof and not an http message, so a caller can tell a
  // hang-up from a malformed request.
  EXPECT_TRUE(read("GET / HTTP/1.1\r\nA: b").first.error().is(base::BaseError::Kind::Eof));
  // A head of more than 64 KiB in all.
  std::string big = "GET / HTTP/1.1\r\n";
  // Each line is 3 + 8000 + 2 = 8005 bytes, within the line limit, and nine headers are far below
  // 256. Together they make 72045 bytes, more than 65536, so only the total can cause the refusal.
  for (int i = 0; i < 9; ++i) big += "H: " + std::string(8000, 'v') + "\r\n";
  EXPECT_FALSE(read(big + "\r\n").first.has_value());
}

}  // namespace
}  // namespace vexa::inbound
