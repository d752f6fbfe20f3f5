// The tls1.2_ticket_auth connection against scripted server bytes: the
// ClientHello from seeded draws and a fixed clock, writes queued until the
// server's hello and sent behind the client's Finished, the established
// records both ways (cut at every offset), and the check failures with
// their texts.
#include "outbound/ssr/obfs_tls12.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <numeric>

#include "base/wire.hpp"
#include "net/net_test_support.hpp"
#include "outbound/ssr/scripted_conn.hpp"
#include "proto/ssr/digest.hpp"
#include "stream/stream_io.hpp"
#include "support/counting_rand.hpp"
#include "support/test_runtime.hpp"

namespace vexa::outbound::ssr {
namespace {

using namespace test;
using namespace std::chrono_literals;
using testing::CountingRand;
using testing::TestRuntime;
namespace pssr = proto::ssr;

class FixedClock final : public base::WallClock {
 public:
  std::int64_t unix_time_now() const override { return 0x701020304; }
  std::int64_t unix_time_micros() const override { return 0; }
};

pssr::ObfsBase server_base(std::string param = {}) {
  return {.host = "1.2.3.4", .port = 443, .key = base::Bytes(16, 7), .iv_size = 16, .param = std::move(param)};
}

// The client id the plugin of a fresh CountingRand(0) draws: 00..1f.
base::Bytes auth_key() {
  base::Bytes id(pssr::kClientIdLen);
  std::iota(id.begin(), id.end(), std::uint8_t{0});
  return pssr::tls12_auth_key(base::Bytes(16, 7), id);
}

io::StreamConnPtr tls12_layer(std::shared_ptr<Script> script, std::uint8_t seed = 0,
                              std::string_view name = "tls1.2_ticket_auth", std::string param = {}) {
  CountingRand plugin_rng;
  auto made = new_obfs(name, server_base(std::move(param)), plugin_rng);
  EXPECT_TRUE(made.has_value());
  return std::move(*made->obfs)
      .stream_conn(std::make_unique<ScriptedConn>(std::move(script)), std::make_shared<CountingRand>(seed),
                   std::make_shared<FixedClock>());
}

std::string text(const base::Bytes& b) { return {b.begin(), b.end()}; }

std::string record(std::string_view payload) {
  base::Bytes out;
  pssr::tls12_append_record(out, span_of(payload));
  return text(out);
}

// A valid server hello of `size` bytes for the client's key, as a
// server's first flight (its ChangeCipherSpec and Finished behind it).
std::string server_flight(std::size_t size = 120) {
  base::Bytes h(size);
  std::iota(h.begin(), h.end(), std::uint8_t{0x40});
  const base::Bytes auth = auth_key();
  const auto random_tag = pssr::hmac_sha1(auth, base::ConstByteSpan(h).subspan(11, 22));
  std::copy_n(random_tag.begin(), pssr::kTagLen, h.begin() + 33);
  const auto whole = pssr::hmac_sha1(auth, base::ConstByteSpan(h).first(size - pssr::kTagLen));
  std::copy_n(whole.begin(), pssr::kTagLen, h.end() - pssr::kTagLen);
  return text(h);
}

// The application-data records at the front of `wire`, their payloads.
std::vector<std::string> records_of(std::string_view wire) {
  std::vector<std::string> out;
  while (wire.size() >= 5) {
    EXPECT_EQ(wire.substr(0, 3), "\x17\x03\x03");
    const std::size_t len = base::wire::load_be16(span_of(wire.substr(3, 2)));
    out.emplace_back(wire.substr(5, len));
    wire.remove_prefix(std::min(wire.size(), 5 + len));
  }
  EXPECT_TRUE(wire.empty());
  return out;
}

TEST(SsrTls12Conn, FirstWriteSendsTheClientHelloFromTheDraws) {
  TestRuntime t;
  for (const std::uint8_t seed : {0, 16, 40}) {
    SCOPED_TRACE(int{seed});
    auto script = std::make_shared<Script>();
    auto conn = tls12_layer(script, seed);
    EXPECT_EQ(t.run(conn->write({})).value_or(99), 0u);
    CountingRand replay(seed);
    pssr::ClientHelloParts parts{.unix_time = 0x01020304};
    replay.fill_bytes(parts.random);
    base::Bytes ticket(16 * (8 + static_cast<std::size_t>(replay.intn(17))));
    replay.fill_bytes(ticket);
    parts.ticket = ticket;
    base::Bytes id(32);
    std::iota(id.begin(), id.end(), std::uint8_t{0});
    const std::string hello = script->take_written();
    EXPECT_EQ(hello, text(pssr::tls12_client_hello(auth_key(), id, parts)));
    const auto sni = std::string("\x00\x00\x00\x05\x00\x03\x00\x00\x00", 9);
    EXPECT_NE(hello.find(sni), std::string::npos) << "an address gives an empty name";
    EXPECT_GE(ticket.size(), 128u);
    EXPECT_LE(ticket.size(), 384u);
  }
}

TEST(SsrTls12Conn, HandshakeWritesQueuedBehindTheFinished) {
  TestRuntime t;
  auto script = std::make_shared<Script>();
  script->segments = {server_flight(), record("xyz")};
  auto conn = tls12_layer(script, 3, "tls1.2_ticket_fastauth", "cdn.example");
  const std::string big(70000, 'b');
  std::string hello;
  const auto [got, error] = t.run([&]() -> io::Task<std::pair<std::string, std::string>> {
    EXPECT_EQ((co_await conn->write(span_of("abc"))).value_or(0), 3u);
    hello = script->take_written();
    EXPECT_EQ((co_await conn->write({})).value_or(99), 0u);
    EXPECT_EQ((co_await conn->write(span_of(big))).value_or(0), big.size());
    EXPECT_EQ(script->written, "") << "nothing but the hello before the server's";
    co_return co_await read_to_end(*conn, 1024);
  }());
  EXPECT_EQ(got, "xyz");
  EXPECT_EQ(error, "");
  EXPECT_NE(hello.find("cdn.example"), std::string::npos);
  const std::string wire = script->take_written();
  ASSERT_GE(wire.size(), 43u);
  EXPECT_EQ(wire.substr(0, 11), std::string("\x14\x03\x03\x00\x01\x01\x16\x03\x03\x00\x20", 11));
  const auto tag = pssr::hmac_sha1(auth_key(), span_of(wire.substr(0, 33)));
  EXPECT_EQ(wire.substr(33, 10), std::string(reinterpret_cast<const char*>(tag.data()), 10));
  const std::vector<std::string> queued = records_of(std::string_view(wire).substr(43));
  ASSERT_EQ(queued.size(), 6u) << "one record, then the long write in 16 KiB pieces";
  EXPECT_EQ(queued[0], "abc");
  std::string rejoined;
  for (std::size_t i = 1; i < queued.size(); ++i) {
    EXPECT_LE(queued[i].size(), 16384u);
    rejoined += queued[i];
  }
  EXPECT_EQ(rejoined, big);
}

TEST(SsrTls12Conn, EstablishedWritesAreCutIntoRecords) {
  TestRuntime t;
  struct Case {
    std::size_t len;
    std::size_t records_min, records_max;
  };
  const Case cases[] = {{0, 0, 0}, {1, 1, 1}, {2048, 1, 1}, {2049, 1, 2}, {20000, 5, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    auto script = std::make_shared<Script>();
    script->segments = {server_flight()};
    auto conn = tls12_layer(script, 9);
    std::string payload(c.len, '\0');
    for (std::size_t i = 0; i < c.len; ++i) payload[i] = static_cast<char>(i * 7);
    t.run([&]() -> io::Task<void> {
      std::uint8_t buf[16];
      auto r = co_await conn->read(buf);  // the handshake, then the end
      EXPECT_EQ(r.value_or(99), 0u);
      script->take_written();
      EXPECT_EQ((co_await conn->write(span_of(payload))).value_or(99), c.len);
    }());
    const std::vector<std::string> records = records_of(script->take_written());
    EXPECT_GE(records.size(), c.records_min);
    EXPECT_LE(records.size(), c.records_max);
    std::string rejoined;
    for (const std::string& r : records) {
      EXPECT_LE(r.size(), 4195u);
      EXPECT_GT(r.size(), 0u);
      rejoined += r;
    }
    EXPECT_EQ(rejoined, payload);
  }
}

TEST(SsrTls12Conn, ServerRecordsCutAtEveryOffset) {
  TestRuntime t;
  const std::string stream = record("abc") + record("") + record("defgh") + record(std::string(300, 'z'));
  const std::string payload = "abcdefgh" + std::string(300, 'z');
  // Small reads go through the layer's own buffer, large ones open the
  // records in the caller's.
  for (const std::size_t room : {std::size_t{7}, std::size_t{65536}}) {
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
      SCOPED_TRACE(::testing::Message() << room << " " << cut);
      auto script = std::make_shared<Script>();
      script->segments = {server_flight(), stream.substr(0, cut), stream.substr(cut)};
      auto conn = tls12_layer(script);
      const auto [got, error] = t.run(read_to_end(*conn, room));
      EXPECT_EQ(got, payload);
      EXPECT_EQ(error, "");
    }
  }
  // Three payload bytes in two pieces of four: one read of the caller.
  auto script = std::make_shared<Script>();
  script->segments = {server_flight(), record("abc").substr(0, 4), record("abc").substr(4)};
  auto conn = tls12_layer(script);
  std::string got(16, '\0');
  const auto n = t.run(conn->read(base::ByteSpan(reinterpret_cast<std::uint8_t*>(got.data()), got.size())));
  EXPECT_EQ(n.value_or(0), 3u);
  EXPECT_EQ(got.substr(0, 3), "abc");
  EXPECT_EQ(script->reads, 3u);
}

TEST(SsrTls12Conn, RefusedServerBytes) {
  TestRuntime t;
  const std::string prefix = "ssr tls1.2_ticket_auth conn: tls1.2_ticket_auth ";
  std::string bad_tag = server_flight();
  bad_tag[40] ^= 1;
  struct Case {
    std::string name;
    std::vector<std::string> segments;
    std::string error;
  };
  const Case cases[] = {
      {"75-byte hello", {server_flight(75)}, prefix + "too short data"},
      {"hello over two reads", {server_flight().substr(0, 60), server_flight().substr(60)}, prefix + "too short data"},
      {"bad tag", {bad_tag}, prefix + "hmac verify failed"},
      {"bad record head",
       {server_flight(), record("ok") + std::string("\x16\x03\x03\x00\x01!", 6)},
       prefix + "incorrect magic number"},
  };
  for (const std::size_t room : {std::size_t{64}, std::size_t{65536}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << " " << room);
      auto script = std::make_shared<Script>();
      script->segments.assign(c.segments.begin(), c.segments.end());
      auto conn = tls12_layer(script);
      const auto [got, error] = t.run(read_to_end(*conn, room));
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(got, c.name == "bad record head" ? "ok" : "");
    }
    // A refused record head stays refused.
    auto script = std::make_shared<Script>();
    script->segments = {server_flight(), std::string("\x15\x03\x03\x00\x00\x00", 6), record("late")};
    auto conn = tls12_layer(script);
    for (int i = 0; i < 2; ++i) {
      std::vector<std::uint8_t> buf(room);
      const auto n = t.run(conn->read(buf));
      ASSERT_FALSE(n.has_value());
      EXPECT_EQ(n.error().message(), prefix + "incorrect magic number");
    }
  }
}

// Over a socket, the records the kernel holds are read at hand into the
// caller's buffer and opened there, a record still coming held for the
// next read; a bad head or the end met on the way is the next read's.
TEST(SsrTls12Conn, RecordsAtHandFromTheSocket) {
  struct Row {
    const char* name;
    std::string first;   // sent before the read at hand
    std::string second;  // sent behind it, before the next read
    bool end;            // the server half-closes after `first`
    const char* taken;   // the read at hand brings
    const char* next;    // then a read's payload, "EOF" for the end, or its error
  };
  const std::string xyz = record("xyz");
  const Row rows[] = {
      {"whole records, one cut", record("abc") + record("") + record("defgh") + xyz.substr(0, 6), xyz.substr(6),
       false, "abcdefgh", "xyz"},
      {"the end is the next read's", record("abc"), "", true, "abc", "EOF"},
      {"a bad head is the next read's", record("ok") + std::string("\x16\x03\x03\x00\x01!", 6), "", false, "ok",
       "ssr tls1.2_ticket_auth conn: tls1.2_ticket_auth incorrect magic number"},
      {"a cut head alone brings nothing", xyz.substr(0, 2), xyz.substr(2), false, "", "xyz"},
  };
  TestRuntime t;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    t.run([&]() -> io::Task<> {
      auto pair = co_await net::test::connect_pair();
      io::StreamConn& server = *pair.accepted;
      CountingRand plugin_rng;
      auto made = new_obfs("tls1.2_ticket_auth", server_base(std::string()), plugin_rng);
      auto conn = std::move(*made->obfs)
                      .stream_conn(std::move(pair.dialled), std::make_shared<CountingRand>(0),
                                   std::make_shared<FixedClock>());
      EXPECT_TRUE((co_await conn->write(span_of("hi"))).has_value());
      base::Buffer none = base::Buffer::with_size(64);
      EXPECT_FALSE(conn->read_at_hand(none)) << "nothing at hand before the server's hello";
      EXPECT_TRUE(co_await stream::write_all(server, span_of(server_flight())));
      // The records come once the hello is answered: the wait takes the
      // hello and waits on for them.
      boost::asio::co_spawn(
          co_await boost::asio::this_coro::executor,
          [&]() -> io::Task<> {
            co_await net::test::pause(100ms);
            EXPECT_TRUE(co_await stream::write_all(server, span_of(row.first)));
            if (row.end) {
              io::CloseWrite* cw = server.as_close_write();
              EXPECT_NE(cw, nullptr);
              if (cw) EXPECT_TRUE(co_await cw->close_write());
            }
          },
          boost::asio::detached);
      EXPECT_TRUE((co_await conn->wait_readable()).has_value());
      co_await net::test::pause(100ms);
      base::Buffer at_hand = base::Buffer::with_size(65536);
      EXPECT_EQ(conn->read_at_hand(at_hand), *row.taken != '\0');
      EXPECT_EQ(text(base::Bytes(at_hand.data().begin(), at_hand.data().end())), row.taken);
      if (!row.second.empty()) EXPECT_TRUE(co_await stream::write_all(server, span_of(row.second)));
      std::vector<std::uint8_t> buf(65536);
      auto n = co_await conn->read(buf);
      const std::string next =
          !n ? n.error().message() : *n == 0 ? "EOF" : std::string(buf.begin(), buf.begin() + static_cast<long>(*n));
      EXPECT_EQ(next, row.next);
    }());
  }
}

// 32 KiB buffers the pool has ready for this thread.
std::size_t free_read_rooms() {
  return base::buf::class_depth(base::buf::class_index(32768)) + base::buf::thread_cache_depth();
}

// The server's hello brings nothing to hand out: a wait for readiness
// answers it and waits on with its buffer back in the pool, so that a
// caller that takes a buffer only once the layer is ready (the relay) holds
// none while the tunnel idles; the records behind it are then read.
TEST(SsrTls12Conn, AWaitAnswersTheServerHelloAndWaitsOnWithNoBuffer) {
  TestRuntime t;
  auto script = std::make_shared<Script>();
  script->segments = {server_flight(), record("xyz")};
  auto conn = tls12_layer(script);
  std::vector<std::size_t> free_at_wait;
  script->at_wait = [&] { free_at_wait.push_back(free_read_rooms()); };
  std::size_t free_before = 0;
  std::size_t reads_in_wait = 0;
  std::string finish;
  const auto [got, error] = t.run([&]() -> io::Task<std::pair<std::string, std::string>> {
    base::buf::release(base::buf::acquire(32768));
    free_before = free_read_rooms();
    EXPECT_TRUE((co_await conn->write(span_of("abc"))).has_value());
    (void)script->take_written();
    EXPECT_TRUE((co_await conn->wait_readable()).has_value());
    reads_in_wait = script->reads;
    finish = script->take_written();
    co_return co_await read_to_end(*conn, 64);
  }());
  EXPECT_EQ(reads_in_wait, 1u);
  EXPECT_EQ(finish.substr(0, 6), std::string("\x14\x03\x03\x00\x01\x01", 6)) << "the Finished went in the wait";
  EXPECT_EQ(free_at_wait, (std::vector<std::size_t>{free_before, free_before}));
  EXPECT_EQ(got, "xyz");
  EXPECT_EQ(error, "");
}

TEST(SsrTls12Conn, WriteWaitsForTheServerHelloOnceTheQueueIsFull) {
  TestRuntime t;
  auto script = std::make_shared<Script>();
  script->segments = {server_flight(), record("r")};
  auto conn = tls12_layer(script);
  const std::string chunk(Tls12TicketConn::kQueuedLimit / 2, 'q');
  t.run([&]() -> io::Task<void> {
    for (int i = 0; i < 2; ++i) EXPECT_TRUE((co_await conn->write(span_of(chunk))).has_value());
  }());
  const std::string hello = script->take_written();
  auto blocked = boost::asio::co_spawn(t.strand(), conn->write(span_of("late")), boost::asio::use_future);
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  std::uint8_t buf[4];
  EXPECT_EQ(t.run(conn->read(buf)).value_or(0), 1u);
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(blocked.get().value_or(0), 4u);
  const std::string wire = script->take_written();
  const std::vector<std::string> records = records_of(std::string_view(wire).substr(43));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0] + records[1], chunk + chunk);
  EXPECT_EQ(records[2], "late") << "sent after the queue, behind the Finished";
}

}  // namespace
}  // namespace vexa::outbound::ssr
