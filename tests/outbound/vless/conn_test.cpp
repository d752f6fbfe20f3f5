// The VLESS stream layers over a scripted stream: what the first write
// sends and counts, the response header in its shapes, and a stream that
// broke on its first write or its response staying broken.
#include "outbound/vless/conn.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "support/hex.hpp"
#include "support/inert_stream_conn.hpp"
#include "support/test_runtime.hpp"

namespace vexa::outbound::vless::conn_test {
namespace {

using testing::hex;
using testing::TestRuntime;

// Reads come from `reads` one chunk each (0 bytes once they run out);
// writes are recorded, each taking what `take` allows (all when negative).
struct Script {
  std::deque<base::Bytes> reads;
  base::Bytes written;
  int take = -1;
  int writes = 0;
};

class ScriptConn final : public testing::InertStreamConn {
 public:
  explicit ScriptConn(Script& s) : s_(s) {}
  io::Task<base::Result<std::size_t>> read(base::ByteSpan out) override {
    if (s_.reads.empty()) co_return std::size_t{0};
    base::Bytes& front = s_.reads.front();
    const std::size_t n = std::min(out.size(), front.size());
    std::copy_n(front.begin(), n, out.begin());
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    if (front.empty()) s_.reads.pop_front();
    co_return n;
  }
  io::Task<base::Result<>> read_buffer(base::Buffer& buf) override {
    auto n = co_await read(buf.free_bytes());
    if (!n) co_return base::fail(n.error());
    if (*n == 0) co_return base::fail(base::BaseError::eof());
    buf.extend(*n);
    co_return base::Result<>{};
  }
  io::Task<base::Result<std::size_t>> write(base::ConstByteSpan in) override {
    ++s_.writes;
    const std::size_t n = s_.take < 0 ? in.size() : std::min<std::size_t>(in.size(), s_.take);
    s_.written.insert(s_.written.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }

 private:
  Script& s_;
};

const proto::vless::UserId kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const std::string kHead = "00 0102030405060708090a0b0c0d0e0f10 00 01 01bb 01 c0000201";

VlessConn client(Script& s) {
  auto target = proto::vless::make_target("", base::IpAddr::v4(192, 0, 2, 1), 443, false, false);
  return VlessConn(std::make_unique<ScriptConn>(s), kId, {}, *target);
}

std::string text(base::ConstByteSpan b) { return std::string(b.begin(), b.end()); }

TEST(VlessConnWrites, HeaderRidesTheFirstWriteOnly) {
  TestRuntime t(1);
  for (const std::string payload : {"", "GET"}) {
    Script s;
    VlessConn conn = client(s);
    const auto first = t.run(conn.write(base::text_bytes(payload)));
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, payload.size());
    base::Bytes expected = hex(kHead);
    expected.insert(expected.end(), payload.begin(), payload.end());
    EXPECT_EQ(s.written, expected);
    EXPECT_EQ(s.writes, 1);
    s.written.clear();
    // Later writes go straight through, a short count included.
    s.take = 2;
    EXPECT_EQ(t.run(conn.write(base::text_bytes("wxyz"))), 2u);
    EXPECT_EQ(text(s.written), "wx");
    // A whole window goes out, its short writes continued below.
    s.written.clear();
    auto buf = base::Buffer::from_bytes(hex("3132333435"));
    EXPECT_TRUE(t.run(conn.write_buffer(std::move(buf))));
    EXPECT_EQ(text(s.written), "12345");
  }
}

TEST(VlessConnWrites, AFirstWriteThatFailsBreaksTheStream) {
  TestRuntime t(1);
  Script s;
  s.take = 0;
  VlessConn conn = client(s);
  auto first = t.run(conn.write(base::text_bytes("hi")));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "use of closed network connection");
  // No second header goes out after part of the first may have: every
  // later operation fails with the first error.
  s.take = -1;
  auto again = t.run(conn.write(base::text_bytes("hi")));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "use of closed network connection");
  EXPECT_EQ(s.writes, 1);
  std::array<std::uint8_t, 4> out{};
  EXPECT_FALSE(t.run(conn.read(out)));
}

TEST(VlessConnReads, ResponseShapes) {
  struct Row {
    std::vector<std::string> chunks;
    std::string outcome;  // the first read's text, or its error
  };
  const Row rows[] = {
      {{"0000", "6869"}, "hi"},
      {{"0000 6869"}, "hi"},
      {{"0003 aabbcc 6869"}, "hi"},
      {{"00", "03", "aa", "bbcc", "6869"}, "hi"},
      // A stream that ends inside the addons has answered; its end is the
      // payload read's.
      {{"0003 aa"}, "EOF"},
      {{"0100 6869"}, "unexpected response version"},
      {{"00"}, "EOF"},
      {{}, "EOF"},
  };
  TestRuntime t(1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.outcome);
    Script s;
    for (const auto& c : row.chunks) s.reads.push_back(hex(c));
    VlessConn conn = client(s);
    ASSERT_TRUE(t.run(conn.write({})));
    const auto outcome = t.run([&]() -> io::Task<std::string> {
      auto buf = base::Buffer::with_size(64);
      auto r = co_await conn.read_buffer(buf);
      co_return r ? text(buf.data()) : r.error().message();
    }());
    EXPECT_EQ(outcome, row.outcome);
  }
}

TEST(VlessConnReads, AFailedResponseIsNotRetriedOnWhatFollows) {
  TestRuntime t(1);
  Script s;
  s.reads.push_back(hex("0100"));
  s.reads.push_back(hex("0000 6869"));
  VlessConn conn = client(s);
  std::array<std::uint8_t, 8> out{};
  for (int i = 0; i < 2; ++i) {
    auto r = t.run(conn.read(out));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unexpected response version");
  }
  EXPECT_FALSE(t.run(conn.write(base::text_bytes("x"))));
  EXPECT_TRUE(s.written.empty());
}

TEST(VlessServerConnWrites, ResponseRidesTheFirstWrite) {
  TestRuntime t(1);
  Script s;
  VlessServerConn conn(std::make_unique<ScriptConn>(s));
  EXPECT_EQ(t.run(conn.write(hex("6869"))), 2u);
  EXPECT_EQ(s.written, hex("0000 6869"));
  s.written.clear();
  EXPECT_TRUE(t.run(conn.write_buffer(base::Buffer::from_bytes(hex("01020304")))));
  EXPECT_EQ(s.written, hex("01020304"));

  Script empty;
  VlessServerConn alone(std::make_unique<ScriptConn>(empty));
  EXPECT_EQ(t.run(alone.write({})), 0u);
  EXPECT_EQ(t.run(alone.write(hex("ff"))), 1u);
  EXPECT_EQ(empty.written, hex("0000 ff"));

  Script closed;
  closed.take = 0;
  VlessServerConn refused(std::make_unique<ScriptConn>(closed));
  auto r = t.run(refused.write(hex("6869")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "use of closed network connection");
}

}  // namespace
}  // namespace vexa::outbound::vless::conn_test
