// The TLS stream over real sockets: OpenSSL's s_server and socat as peers,
// a man in the middle where the test needs to hold back, damage or cut
// what the server sends.
#include "tls/stream/tls_client_stream.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <optional>
#include <string>

#include "relay/relay.hpp"
#include "support/eventually.hpp"
#include "support/test_runtime.hpp"
#include "tls/stream/client_connect.hpp"
#include "tls/stream/peers.hpp"

namespace vexa::tls::stream {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using base::BaseError;
using io::Task;
using testing::bytes_of;
using vexa::testing::eventually;
using vexa::testing::pause;
using vexa::testing::TestRuntime;

using StreamPtr = std::unique_ptr<TlsClientStream>;

class TlsStreamTest : public testing::PeerTest {
 protected:
  // A stream to 127.0.0.1:port, its handshake done, or null.
  static Task<StreamPtr> open(std::uint16_t port, int send_buffer = 0) {
    auto inner = co_await testing::dial(port);
    if (!inner) {
      ADD_FAILURE() << "dial: " << inner.error()->message();
      co_return nullptr;
    }
    if (send_buffer > 0) {
      const int fd = (*inner)->kernel_stream()->native_handle();
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    }
    auto config = testing::config_trusting(certs_->ca());
    codec::ServerName name(*base::IpAddr::parse("127.0.0.1"));
    auto stream = co_await client_connect(std::move(*inner), std::move(config), std::move(name));
    if (!stream) {
      ADD_FAILURE() << "handshake: " << stream.error().message();
      co_return nullptr;
    }
    co_return StreamPtr(static_cast<TlsClientStream*>(stream->release()));
  }
  StreamPtr open_now(std::uint16_t port) { return rt_.run(open(port)); }

  // Reads until `want` bytes came or the stream failed; the failure's text
  // follows what was read, after a '|'.
  static Task<std::string> read_text(TlsClientStream& stream, std::size_t want) {
    std::string got;
    std::uint8_t buf[4096];
    while (got.size() < want) {
      auto n = co_await stream.read(base::ByteSpan(buf, std::min(sizeof buf, want - got.size())));
      if (!n) co_return got + "|" + n.error().message();
      got.append(reinterpret_cast<const char*>(buf), *n);
    }
    co_return got;
  }
  std::string read_now(TlsClientStream& stream, std::size_t want) { return rt_.run(read_text(stream, want)); }
  Result<std::size_t> write_now(TlsClientStream& stream, const std::string& text) {
    return rt_.run([](TlsClientStream& s, std::string t) -> Task<Result<std::size_t>> {
      auto n = co_await s.write(bytes_of(t));
      co_return n;
    }(stream, text));
  }

  TestRuntime rt_;
};

// The server's close_notify, followed by a record the stream must not
// read (it would not decrypt), ends reads cleanly and for good.
TEST_F(TlsStreamTest, CloseNotifyEndsReadsAndWhatFollowsIsIgnored) {
  testing::PlainPeer peer(testing::pattern(100, 3), true);
  testing::TlsFront front(*certs_, peer.port());
  ASSERT_TRUE(front.up());
  testing::Middle middle(front.port());
  auto stream = open_now(middle.port());
  ASSERT_TRUE(stream);
  middle.hold();
  peer.go();
  // The peer's data, then the front's close_notify: a protected alert of
  // two bytes, the content type and a 16-byte tag.
  const auto alert_last = [&] {
    const auto records = testing::split_records(middle.held());
    return records.size() >= 2 && records.back().size() == 5u + 2 + 1 + 16;
  };
  ASSERT_TRUE(eventually(alert_last, 10s));
  base::Bytes replay = middle.held();
  const auto records = testing::split_records(replay);
  replay.insert(replay.end(), records.front().begin(), records.front().end());
  middle.release(replay);
  const base::Bytes want = testing::pattern(100, 3);
  EXPECT_EQ(read_now(*stream, 101), std::string(want.begin(), want.end()) + "|EOF");
  EXPECT_EQ(read_now(*stream, 1), "|EOF");
}

// What the server sends, held back and then cut or damaged: the plaintext
// of the whole records before is read, then the end or the failure, and
// every later read ends the same way without waiting for the peer.
TEST_F(TlsStreamTest, RecordsCutOrDamagedOnTheWay) {
  struct Case {
    const char* what;
    bool cut;  // else the second record's tag is damaged
    std::string end;
  };
  const Case cases[] = {
      {"TCP ends in the middle of a record", true, "EOF"},
      {"a record fails to decrypt", false, "cannot decrypt peer's message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::SServer server(*certs_, {}, true);
    ASSERT_TRUE(server.up());
    testing::Middle middle(server.port());
    auto stream = open_now(middle.port());
    ASSERT_TRUE(stream);
    ASSERT_TRUE(write_now(*stream, "ping\n"));
    ASSERT_TRUE(eventually([&] { return server.received().find("ping") != std::string::npos; }, 10s))
        << server.received();
    // The server's tickets may still be on their way through the middle
    // after the ping has reached it; a line read back comes after them, so
    // the records held from here on are the test's own.
    server.tell("ready\n");
    ASSERT_EQ(read_now(*stream, 6), "ready\n");
    middle.hold();
    // The server takes each line as a record of its own.
    server.tell("first\n");
    ASSERT_TRUE(eventually([&] { return !testing::split_records(middle.held()).empty(); }, 10s));
    server.tell("second\n");
    ASSERT_TRUE(eventually([&] { return testing::split_records(middle.held()).size() >= 2; }, 10s));
    auto records = testing::split_records(middle.held());
    base::Bytes sent = records[0];
    if (c.cut) {
      sent.insert(sent.end(), records[1].begin(), records[1].begin() + 8);
    } else {
      records[1].back() ^= 0x01;
      sent.insert(sent.end(), records[1].begin(), records[1].end());
    }
    middle.release(sent);
    if (c.cut) middle.cut_client();
    EXPECT_EQ(read_now(*stream, 100), "first\n|" + c.end);
    EXPECT_EQ(read_now(*stream, 1), "|" + c.end);
    if (!c.cut) {
      EXPECT_FALSE(write_now(*stream, "more\n"));
    }
  }
}

TEST_F(TlsStreamTest, CloseEndsWaitingAndLaterOperations) {
  testing::SServer server(*certs_, {});
  ASSERT_TRUE(server.up());
  auto stream = open_now(server.port());
  ASSERT_TRUE(stream);
  auto [a, b] = rt_.run([](TlsClientStream& s) -> Task<std::tuple<std::string, std::string>> {
    auto closer = [](TlsClientStream& s) -> Task<int> {
      co_await pause(100ms);
      (void)s.close();
      co_return 0;
    };
    auto waiting = [](TlsClientStream& s) -> Task<std::string> {
      auto ready = co_await s.wait_readable();
      co_return ready ? std::string("ready") : "|" + ready.error().message();
    };
    auto both = co_await (read_text(s, 1) && waiting(s) && closer(s));
    co_return std::make_tuple(std::get<0>(both), std::get<1>(both));
  }(*stream));
  EXPECT_EQ(a, "|use of closed network connection");
  EXPECT_EQ(b, "|use of closed network connection");
  EXPECT_EQ(read_now(*stream, 1), "|use of closed network connection");
  auto written = write_now(*stream, "x\n");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().is(BaseError::Kind::Closed));
  auto shut = rt_.run(stream->close_write());
  ASSERT_FALSE(shut);
  EXPECT_TRUE(shut.error().is(BaseError::Kind::Closed));
}

TEST_F(TlsStreamTest, DeadlinesLetReadyDataThroughAndLeaveTheStreamUsable) {
  testing::SServer server(*certs_, {});
  ASSERT_TRUE(server.up());
  auto stream = open_now(server.port());
  ASSERT_TRUE(stream);
  std::uint8_t none[1];
  EXPECT_EQ(rt_.run(stream->read(base::ByteSpan(none, 0))).value_or(99), 0u);

  // A read deadline that passes while nothing comes.
  ASSERT_TRUE(stream->set_read_deadline(100ms));
  EXPECT_EQ(read_now(*stream, 1), "|i/o timeout");
  auto idle = rt_.run(stream->wait_readable());
  ASSERT_FALSE(idle);
  EXPECT_TRUE(idle.error().is(BaseError::Kind::Timeout));
  // The interrupted read lost nothing: the next line arrives whole.
  ASSERT_TRUE(stream->set_read_deadline(std::nullopt));
  ASSERT_TRUE(write_now(*stream, "abcd\n"));
  EXPECT_TRUE(rt_.run(stream->wait_readable()));
  EXPECT_EQ(read_now(*stream, 1), "d");
  // Buffered plaintext goes out past a passed deadline; then it is Timeout.
  ASSERT_TRUE(stream->set_read_deadline(io::Duration::zero()));
  EXPECT_EQ(read_now(*stream, 4), "cba\n");
  EXPECT_EQ(read_now(*stream, 1), "|i/o timeout");
  // A write deadline already passed refuses the write.
  ASSERT_TRUE(stream->set_write_deadline(io::Duration::zero()));
  auto late = write_now(*stream, "x\n");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(BaseError::Kind::Timeout));
  // Closed wins over buffered plaintext.
  ASSERT_TRUE(stream->set_deadline(std::nullopt));
  ASSERT_TRUE(write_now(*stream, "xyz\n"));
  EXPECT_EQ(read_now(*stream, 1), "z");
  (void)stream->close();
  EXPECT_EQ(read_now(*stream, 1), "|use of closed network connection");
}

// close_write says close_notify once, however often it is called; the
// read side stays open until the server answers with its own.
TEST_F(TlsStreamTest, CloseWriteSendsOneCloseNotify) {
  testing::SServer server(*certs_, {});
  ASSERT_TRUE(server.up());
  testing::Middle middle(server.port());
  auto stream = open_now(middle.port());
  ASSERT_TRUE(stream);
  ASSERT_TRUE(write_now(*stream, "ping\n"));
  EXPECT_EQ(read_now(*stream, 5), "gnip\n");
  const std::size_t before = middle.from_client().size();
  EXPECT_TRUE(rt_.run(stream->close_write()));
  EXPECT_TRUE(rt_.run(stream->close_write()));
  EXPECT_EQ(read_now(*stream, 1), "|EOF");
  ASSERT_TRUE(eventually([&] { return middle.server_ended(); }, 10s));
  const base::Bytes sent = middle.from_client();
  // One protected alert: two bytes, the content type and a 16-byte tag.
  const auto after =
      testing::split_records(base::Bytes(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end()));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].size(), 5u + 2 + 1 + 16);
}

// A write larger than the outgoing queue, to a peer that does not read
// yet, takes part of it; the rest goes with later writes, all in order.
TEST_F(TlsStreamTest, WriteToASlowPeerTakesPartAndTheRestLater) {
  const base::Bytes data = testing::pattern(1 << 20, 7);
  testing::PlainPeer sink({});
  testing::TlsFront front(*certs_, sink.port());
  ASSERT_TRUE(front.up());
  testing::Middle middle(front.port(), 16384);
  auto stream = rt_.run(open(middle.port(), 16384));
  ASSERT_TRUE(stream);
  middle.hold_client();
  auto first =
      rt_.run([](TlsClientStream& s, const base::Bytes& d, testing::Middle& middle) -> Task<Result<std::size_t>> {
        auto release = [](testing::Middle& middle) -> Task<int> {
          co_await pause(500ms);
          middle.resume_client();
          co_return 0;
        };
        auto both = co_await (s.write(d) && release(middle));
        co_return std::get<0>(both);
      }(*stream, data, middle));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_GT(*first, 0u);
  EXPECT_LT(*first, data.size());
  // What the write reported taken is on the wire, whole, before any other
  // write could push it: its records were not left queued behind the room
  // the socket lacked. The first protected record is our Finished.
  const auto plaintext_sent = [&] {
    constexpr std::size_t kRecordOverhead = 5 + 1 + 16;
    std::size_t n = 0;
    bool finished = false;
    for (const auto& record : testing::split_records(middle.from_client())) {
      if (record[0] != 0x17) continue;
      if (std::exchange(finished, true)) n += record.size() - kRecordOverhead;
    }
    return n;
  };
  EXPECT_TRUE(eventually([&] { return plaintext_sent() == *first; }, 10s)) << plaintext_sent() << " of " << *first;
  auto rest = rt_.run([](TlsClientStream& s, const base::Bytes& d, std::size_t at) -> Task<Result<>> {
    while (at < d.size()) {
      auto n = co_await s.write(base::ConstByteSpan(d).subspan(at));
      if (!n) co_return base::fail(std::move(n.error()));
      at += *n;
    }
    auto shut = co_await s.close_write();
    co_return shut;
  }(*stream, data, *first));
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_TRUE(sink.received() == data);
}

// Writes of one byte up to many records, by write and by write_buffer:
// the sink gets every byte in order, and no record on the wire carries
// more than a full fragment with its type byte and tag.
TEST_F(TlsStreamTest, WritesOfEverySizeGoOutAsValidRecords) {
  constexpr std::size_t kLargestRecord = 5 + 16384 + 1 + 16;
  const std::size_t sizes[] = {1, 16384, 16385, 3 * 16384 + 7, (1 << 20) + 1};
  for (const bool whole : {false, true}) {
    for (const std::size_t size : sizes) {
      SCOPED_TRACE(::testing::Message() << size << " bytes by " << (whole ? "write_buffer" : "write"));
      const base::Bytes data = testing::pattern(size, static_cast<std::uint8_t>(size));
      testing::PlainPeer sink({});
      testing::TlsFront front(*certs_, sink.port());
      ASSERT_TRUE(front.up());
      testing::Middle middle(front.port());
      auto stream = open_now(middle.port());
      ASSERT_TRUE(stream);
      const std::size_t before = middle.from_client().size();
      auto sent = rt_.run(
          [](TlsClientStream& s, const base::Bytes& d, bool whole) -> Task<Result<>> {
            if (whole) {
              base::Buffer buf = base::Buffer::with_size(d.size());
              (void)buf.write(d);
              auto done = co_await s.write_buffer(std::move(buf));
              if (!done) co_return done;
            } else {
              for (std::size_t at = 0; at < d.size();) {
                auto n = co_await s.write(base::ConstByteSpan(d).subspan(at));
                if (!n) co_return base::fail(std::move(n.error()));
                at += *n;
              }
            }
            auto shut = co_await s.close_write();
            co_return shut;
          }(*stream, data, whole),
          60s);
      ASSERT_TRUE(sent) << sent.error().message();
      EXPECT_TRUE(sink.received() == data);
      ASSERT_TRUE(eventually([&] { return middle.server_ended(); }, 10s));
      const base::Bytes wire = middle.from_client();
      const base::Bytes ours(wire.begin() + static_cast<std::ptrdiff_t>(before), wire.end());
      const auto records = testing::split_records(ours);
      std::size_t total = 0;
      for (const auto& r : records) {
        EXPECT_LE(r.size(), kLargestRecord);
        total += r.size();
      }
      EXPECT_EQ(total, ours.size());
      // At least as many records as full fragments, and the close_notify.
      EXPECT_GE(records.size(), (size + 16383) / 16384 + 1);
    }
  }
}

// A peer that goes away while a long write waits for room (the server
// answers every line and the answers are never read, so both ways fill
// up) fails the write instead of leaving it waiting, and every later write
// fails too.
TEST_F(TlsStreamTest, PeerGoneMidWriteFailsTheWrite) {
  std::optional<testing::SServer> server;
  server.emplace(*certs_, std::vector<std::string>{});
  ASSERT_TRUE(server->up());
  auto stream = rt_.run(open(server->port(), 16384));
  ASSERT_TRUE(stream);
  auto ended = rt_.run(
      [](TlsClientStream& s, std::optional<testing::SServer>& server) -> Task<Result<>> {
        auto writer = [](TlsClientStream& s) -> Task<Result<>> {
          const base::Bytes chunk = testing::pattern(1 << 16, 9);
          for (;;) {
            auto n = co_await s.write(chunk);
            if (!n) co_return base::fail(std::move(n.error()));
          }
        };
        auto killer = [](std::optional<testing::SServer>& server) -> Task<int> {
          co_await pause(300ms);
          server.reset();
          co_return 0;
        };
        auto both = co_await (writer(s) && killer(server));
        co_return std::get<0>(both);
      }(*stream, server),
      60s);
  // A reset or a broken pipe, whichever the socket saw first.
  ASSERT_FALSE(ended);
  EXPECT_FALSE(ended.error().is(BaseError::Kind::Timeout)) << ended.error().message();
  EXPECT_FALSE(write_now(*stream, "more\n"));
}

// A download read in pieces of every size, each read with and without a
// read deadline (records opened straight into the reader's buffer, or
// opened in place and copied out): every byte in order, no read longer
// than its buffer.
TEST_F(TlsStreamTest, ReadsOfEverySizeTakeADownloadWhole) {
  const base::Bytes data = testing::pattern((1 << 20) + 3, 7);
  for (const std::size_t size : {std::size_t{1}, std::size_t{16383}, std::size_t{16384}, std::size_t{16385},
                                 std::size_t{65536}, std::size_t{200000}}) {
    SCOPED_TRACE(::testing::Message() << "reads of " << size << " bytes");
    testing::PlainPeer source(data);
    testing::TlsFront front(*certs_, source.port());
    ASSERT_TRUE(front.up());
    auto stream = open_now(front.port());
    ASSERT_TRUE(stream);
    auto got = rt_.run(
        [](TlsClientStream& s, std::size_t size) -> Task<Result<base::Bytes>> {
          base::Bytes all;
          base::Bytes buf(size);
          for (int i = 0;; ++i) {
            (void)s.set_read_deadline(i % 2 == 0 ? std::nullopt : std::optional<io::Duration>(60s));
            auto n = co_await s.read(buf);
            // The end, however it comes, is checked by the bytes before it.
            if (!n) co_return all;
            if (*n > size) co_return base::fail(BaseError::closed());
            all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
          }
        }(*stream, size),
        120s);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got == data) << got->size() << " of " << data.size() << " bytes";
  }
}

// 1 MiB each way through two streams relayed into each other.
TEST_F(TlsStreamTest, RelayOfTwoStreamsIsByteExact) {
  const base::Bytes up = testing::pattern(1 << 20, 1);
  const base::Bytes down = testing::pattern(1 << 20, 2);
  testing::PlainPeer source(up);
  testing::PlainPeer sink(down);
  testing::TlsFront front_a(*certs_, source.port());
  testing::TlsFront front_b(*certs_, sink.port());
  ASSERT_TRUE(front_a.up() && front_b.up());
  auto a = open_now(front_a.port());
  auto b = open_now(front_b.port());
  ASSERT_TRUE(a && b);
  auto results = rt_.run(relay::relay_streams(*a, *b), std::chrono::seconds(120));
  EXPECT_TRUE(results.a_to_b) << results.a_to_b.error().message();
  EXPECT_TRUE(results.b_to_a) << results.b_to_a.error().message();
  EXPECT_TRUE(sink.received() == up);
  EXPECT_TRUE(source.received() == down);
}

// The server's KeyUpdate request is answered by the reader alone; ours
// go out at the lowered write limit, and data flows on both ways.
TEST_F(TlsStreamTest, KeyUpdatesBothWays) {
  testing::SServer server(*certs_, {"-msg"}, true);
  ASSERT_TRUE(server.up());
  auto stream = open_now(server.port());
  ASSERT_TRUE(stream);
  // KeyUpdate messages in the server's log, sent (">>>") or received.
  const auto updates = [&](const std::string& direction) {
    const std::string log = server.received();
    const std::string head = direction + " TLS 1.3, Handshake";
    std::size_t count = 0;
    for (std::size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
      const std::size_t line_end = log.find('\n', at);
      if (log.substr(at, line_end - at).find("KeyUpdate") != std::string::npos) ++count;
    }
    return count;
  };
  const auto updates_received = [&] { return updates("<<<"); };
  server.tell("K\n");
  ASSERT_TRUE(eventually([&] { return updates(">>>") == 1; }, 10s)) << server.received();
  server.tell("after the update\n");
  EXPECT_EQ(read_now(*stream, 17), "after the update\n");
  EXPECT_TRUE(eventually([&] { return updates_received() == 1; }, 10s)) << server.received();

  stream->lower_key_limit_for_test(4);
  std::string lines;
  for (int i = 0; i < 8192; ++i) lines += "line " + std::to_string(i) + " of the data under changing keys\n";
  lines += "the end\n";
  auto all = rt_.run([](TlsClientStream& s, const std::string& t) -> Task<Result<>> {
    std::size_t at = 0;
    while (at < t.size()) {
      auto n = co_await s.write(bytes_of(t).subspan(at));
      if (!n) co_return base::fail(std::move(n.error()));
      at += *n;
    }
    co_return Result<>{};
  }(*stream, lines));
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_TRUE(eventually([&] { return server.received().find("the end") != std::string::npos; }, 20s));
  EXPECT_GE(updates_received(), 5u);
  // The server's answers to our requests, read on the way to this line.
  server.tell("still here\n");
  EXPECT_EQ(read_now(*stream, 11), "still here\n");
}

}  // namespace
}  // namespace vexa::tls::stream
