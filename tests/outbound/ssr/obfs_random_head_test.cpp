// The random_head connection: the opening packet alone, the bytes written
// before the server's answer sent behind it in order, the answer dropped,
// and a write that finds 64 KiB held back waiting for that answer.
#include "outbound/ssr/obfs_random_head.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/wire.hpp"
#include "crypto/checksum.hpp"
#include "outbound/ssr/scripted_conn.hpp"
#include "proto/ssr/obfs_random_head.hpp"
#include "support/counting_rand.hpp"
#include "support/test_runtime.hpp"

namespace vexa::outbound::ssr {
namespace {

using namespace test;
using testing::CountingRand;
using testing::TestRuntime;

io::StreamConnPtr random_head_layer(std::shared_ptr<Script> script, std::uint8_t seed = 0) {
  CountingRand unused;
  auto made = new_obfs("random_head", {}, unused);
  EXPECT_TRUE(made.has_value());
  return std::move(*made->obfs)
      .stream_conn(std::make_unique<ScriptedConn>(std::move(script)), std::make_shared<CountingRand>(seed), nullptr);
}

// The opening packet a fresh CountingRand(seed) makes: 4 + seed % 96
// bytes counting up from seed + 1, and the check value.
std::string head_of(std::uint8_t seed) {
  base::Bytes random(4 + seed % 96);
  for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<std::uint8_t>(seed + 1 + i);
  const base::Bytes packet = proto::ssr::random_head_packet(random);
  return {packet.begin(), packet.end()};
}

TEST(SsrRandomHeadConn, FirstWriteSendsOnlyTheOpeningPacket) {
  TestRuntime t;
  for (const std::uint8_t seed : {0, 95, 96, 200}) {
    SCOPED_TRACE(int{seed});
    auto script = std::make_shared<Script>();
    auto conn = random_head_layer(script, seed);
    const auto n = t.run(conn->write(span_of("hello")));
    EXPECT_EQ(n.value_or(0), 5u);
    const std::string wire = script->take_written();
    EXPECT_EQ(wire, head_of(seed));
    ASSERT_GE(wire.size(), 8u);
    EXPECT_LE(wire.size(), 103u);
    const auto bytes = span_of(wire);
    const std::uint32_t check = base::wire::load_le32(bytes.last(4));
    EXPECT_EQ(check, 0xFFFFFFFFu - crypto::crc32(bytes.first(bytes.size() - 4)));
  }
}

TEST(SsrRandomHeadConn, HeldWritesFollowTheAnswerInOrder) {
  TestRuntime t;
  auto script = std::make_shared<Script>();
  script->segments = {std::string(32768, 'A'), "data", "more"};
  auto conn = random_head_layer(script, 7);
  const auto [got, error] = t.run([&]() -> io::Task<std::pair<std::string, std::string>> {
    for (std::string_view w : {"a", "bb", "", "ccc"}) {
      auto n = co_await conn->write(span_of(w));
      EXPECT_EQ(n.value_or(99), w.size());
    }
    EXPECT_EQ(script->written, head_of(7)) << "nothing but the head before the answer";
    auto r = co_await read_to_end(*conn, 64);
    auto n = co_await conn->write(span_of("dd"));
    EXPECT_EQ(n.value_or(0), 2u);
    co_return r;
  }());
  EXPECT_EQ(got, "datamore") << "the answer never reaches the caller";
  EXPECT_EQ(error, "");
  EXPECT_EQ(script->written_at_read.at(1), head_of(7) + "abbccc") << "flushed before reading on";
  EXPECT_EQ(script->take_written(), head_of(7) + "abbccc" + "dd");
}

TEST(SsrRandomHeadConn, ReadBeforeAnyWriteThenTheSecondWriteFlushes) {
  TestRuntime t;
  auto script = std::make_shared<Script>();
  script->segments = {"answer", "x"};
  script->eof_as_error = true;
  auto conn = random_head_layer(script, 1);
  t.run([&]() -> io::Task<void> {
    std::uint8_t buf[8];
    auto r = co_await conn->read(buf);
    EXPECT_EQ(r.value_or(0), 1u);
    EXPECT_EQ(script->written, "") << "nothing is sent by reading";
    EXPECT_TRUE((co_await conn->write(span_of("first"))).has_value());
    EXPECT_EQ(script->written, head_of(1));
    EXPECT_TRUE((co_await conn->write(span_of("second"))).has_value());
    EXPECT_TRUE((co_await conn->write(span_of("third"))).has_value());
  }());
  EXPECT_EQ(script->take_written(), head_of(1) + "firstsecondthird");
}

TEST(SsrRandomHeadConn, FailedFirstReadIsDroppedAndReadingGoesOn) {
  TestRuntime t;
  auto script = std::make_shared<Script>();
  script->eof_as_error = true;  // every read fails
  auto conn = random_head_layer(script);
  const auto [got, error] = t.run(read_to_end(*conn, 16));
  EXPECT_EQ(script->reads, 2u) << "the first failure was not the answer";
  EXPECT_EQ(error, "EOF");
}

TEST(SsrRandomHeadConn, WriteWaitsForTheAnswerOnceTheHoldIsFull) {
  TestRuntime t;
  auto script = std::make_shared<Script>();
  script->segments = {"answer", "reply"};
  auto conn = random_head_layer(script, 2);
  const std::string chunk(RandomHeadConn::kPendingLimit / 4, 'p');
  t.run([&]() -> io::Task<void> {
    for (int i = 0; i < 4; ++i) EXPECT_TRUE((co_await conn->write(span_of(chunk))).has_value());
  }());
  auto blocked = boost::asio::co_spawn(t.strand(), conn->write(span_of("late")), boost::asio::use_future);
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(script->written, head_of(2));
  std::string got(5, '\0');
  const auto r = t.run(conn->read(base::ByteSpan(reinterpret_cast<std::uint8_t*>(got.data()), got.size())));
  EXPECT_EQ(r.value_or(0), 5u);
  EXPECT_EQ(got, "reply");
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(blocked.get().value_or(0), 4u);
  std::string expected = head_of(2);
  for (int i = 0; i < 4; ++i) expected += chunk;
  EXPECT_EQ(script->take_written(), expected + "late");
}

TEST(SsrRandomHeadConn, CloseEndsAWaitingWrite) {
  TestRuntime t;
  auto script = std::make_shared<Script>();
  auto conn = random_head_layer(script);
  const std::string fill(RandomHeadConn::kPendingLimit, 'p');
  t.run([&]() -> io::Task<void> { EXPECT_TRUE((co_await conn->write(span_of(fill))).has_value()); }());
  auto blocked = boost::asio::co_spawn(t.strand(), conn->write(span_of("late")), boost::asio::use_future);
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_TRUE(conn->close().has_value());
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto n = blocked.get();
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "use of closed network connection");
}

}  // namespace
}  // namespace vexa::outbound::ssr
