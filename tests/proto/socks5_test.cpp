#include "proto/socks5.hpp"

#include <gtest/gtest.h>

#include <string>

#include "io/duplex_conn.hpp"
#include "proto/stream_io.hpp"
#include "support/test_runtime.hpp"

namespace vexa::proto {
namespace {

using base::Bytes;

Bytes name_addr(std::string_view name, std::uint16_t port) {
  Bytes b{socks5::kAtypDomain, static_cast<std::uint8_t>(name.size())};
  b.insert(b.end(), name.begin(), name.end());
  b.push_back(static_cast<std::uint8_t>(port >> 8));
  b.push_back(static_cast<std::uint8_t>(port));
  return b;
}

TEST(Socks5ParseAddr, Shapes) {
  struct Case {
    std::string text;
    Bytes want;
  };
  Bytes v6_loop(19, 0);
  v6_loop[0] = 4;
  v6_loop[16] = 1;
  v6_loop[18] = 0x35;
  const Case cases[] = {
      {"example.com:443", name_addr("example.com", 443)},
      {"[::ffff:1.2.3.4]:80", {1, 1, 2, 3, 4, 0, 0x50}},
      {"[::1]:53", v6_loop},
      {"1.2.3.4:00080", {1, 1, 2, 3, 4, 0, 0x50}},
      {":80", {3, 0, 0, 0x50}},
      {"[not-an-ip]:80", name_addr("not-an-ip", 80)},
      {std::string(255, 'a') + ":1", name_addr(std::string(255, 'a'), 1)},
  };
  for (const auto& c : cases) {
    auto got = socks5::parse_addr(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(Socks5ParseAddr, Refusals) {
  for (std::string text : {"", "::1:53", "host", "host:", "host:65536", "host:+80", "[::1]53", "a[b]:80", "a]b:80",
                           "[::1]:5]3", "[a[b]:80"}) {
    EXPECT_FALSE(socks5::parse_addr(text).has_value()) << text;
  }
  EXPECT_FALSE(socks5::parse_addr(std::string(256, 'a') + ":1").has_value());
}

TEST(Socks5AddrFromHostPort, BracketsStayInTheName) {
  EXPECT_EQ(*socks5::addr_from_host_port("[::1]", 53), name_addr("[::1]", 53));
  EXPECT_EQ(*socks5::addr_from_host_port("::ffff:10.0.0.1", 7), (Bytes{1, 10, 0, 0, 1, 0, 7}));
  EXPECT_EQ(socks5::addr_from_host_port("10.0.0.1", 0x1234)->size(), 7u);
  EXPECT_FALSE(socks5::addr_from_host_port(std::string(256, 'x'), 1).has_value());
}

TEST(Socks5SocketAddr, MappedAddressesAreIpv4) {
  const auto mapped = base::IpAddr::v4(127, 0, 0, 1).to_v6_mapped();
  EXPECT_EQ(socks5::parse_addr_to_socks_addr({mapped, 7891}), (Bytes{1, 127, 0, 0, 1, 0x1E, 0xD3}));
  auto v6 = socks5::parse_addr_to_socks_addr({*base::IpAddr::parse("2001:db8::1"), 443});
  ASSERT_EQ(v6.size(), 19u);
  EXPECT_EQ(v6[0], 4);
  EXPECT_EQ(v6[1], 0x20);
  EXPECT_EQ(v6[17], 0x01);
  EXPECT_EQ(v6[18], 0xBB);
}

TEST(Socks5Udp, Decode) {
  const Bytes dgram{0, 0, 0, 1, 127, 0, 0, 1, 0, 0x35, 'a', 'b', 'c'};
  auto ok = socks5::decode_udp_packet(dgram);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->first, (Bytes{1, 127, 0, 0, 1, 0, 0x35}));
  EXPECT_EQ(Bytes(ok->second.begin(), ok->second.end()), (Bytes{'a', 'b', 'c'}));

  auto empty = socks5::decode_udp_packet(std::span(dgram).first(10));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->second.empty());

  struct Case {
    Bytes dgram;
    const char* error;
  };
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
  EXPECT_EQ(socks5::encode_udp_packet({}, payload).error().message(), "address is invalid");
}

TEST(Socks5Errors, Texts) {
  EXPECT_EQ(socks5::auth_failed().message(), "auth failed");
  EXPECT_EQ(socks5::socks_error(7).message(), "SOCKS error: 7");
}

class Socks5ReadAddr : public ::testing::Test {
 protected:
  // Feeds `bytes` into an in-memory stream and reads one address from it;
  // also gives the byte that follows, when one does.
  std::pair<Result<Bytes>, std::optional<std::uint8_t>> read(Bytes bytes, std::size_t scratch_len = 259,
                                                             bool close = true) {
    return t.run([&]() -> io::Task<std::pair<Result<Bytes>, std::optional<std::uint8_t>>> {
      auto [a, b] = io::DuplexConn::pair();
      (void)co_await write_all(*a, bytes);
      if (close) a.reset();
      Bytes scratch(scratch_len);
      auto r = co_await socks5::read_addr(*b, scratch);
      std::optional<std::uint8_t> next;
      std::uint8_t one = 0;
      if (auto n = co_await b->read(std::span(&one, 1)); n && *n == 1) next = one;
      co_return std::pair{std::move(r), next};
    }());
  }
  testing::TestRuntime t{1};
};

TEST_F(Socks5ReadAddr, ReadsExactlyOneAddress) {
  auto [r, next] = read({3, 0, 0, 0x50, 0xAA});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (Bytes{3, 0, 0, 0x50}));
  EXPECT_EQ(next, 0xAA);

  auto [v4, _] = read({1, 10, 0, 0, 1, 0, 80});
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->size(), 7u);
}

TEST_F(Socks5ReadAddr, Failures) {
  EXPECT_EQ(read({3, 0, 0, 0x50}, 258).first.error().message(), "short buffer");
  EXPECT_EQ(read({5, 0, 0}).first.error().message(), "SOCKS error: 8");
  EXPECT_TRUE(read({1, 10, 0}).first.error().is(base::BaseError::Kind::Eof));
}

}  // namespace
}  // namespace vexa::proto
