/*
 * Checks that a SOCKS address is read from a stream without taking a byte too many, and how the
 * read fails. The fixture plays both ends of an in-memory pair in one task: it writes the input,
 * may close that end, reads the address, then tries one more byte.
 */
#include "stream/stream_io.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <utility>

#include "io/duplex_conn.hpp"
#include "support/test_runtime.hpp"

namespace vexa::stream {
namespace {

class Socks5ReadAddr : public ::testing::Test {
 protected:
  // Feeds `bytes` into an in-memory stream and reads one address from it;
  // also gives the byte that follows, when one does.
  std::pair<Result<Bytes>, std::optional<std::uint8_t>> read(Bytes bytes, std::size_t scratch_len = 259,
                                                             bool close = true) {
    return t.run([&]() -> io::Task<std::pair<Result<Bytes>, std::optional<std::uint8_t>>> {
      auto [a, b] = io::DuplexConn::pair();
      (void)co_await write_all(*a, bytes);
      // Closing after the write turns a truncated address into EOF; with the end left open, the
      // read would wait for more.
      if (close) a.reset();
      Bytes scratch(scratch_len);
      auto r = co_await socks5::read_addr(*b, scratch);
      std::optional<std::uint8_t> next;
      std::uint8_t one = 0;
      // Stays unset when nothing follows the address.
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
  // 258 bytes of scratch are refused even for this 4-byte address, so the room needed does not
  // depend on the address that arrives.
  EXPECT_EQ(read({3, 0, 0, 0x50}, 258).first.error().message(), "short buffer");
  // An unknown type byte fails by itself, whatever follows it.
  EXPECT_EQ(read({5, 0, 0}).first.error().message(), "SOCKS error: 8");
  EXPECT_TRUE(read({1, 10, 0}).first.error().is(base::BaseError::Kind::Eof));
}

}  // namespace
}  // namespace vexa::stream
