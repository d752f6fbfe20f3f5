// The Vision connection against a scripted server on 127.0.0.1: the bytes
// of its frames as the server reads them, the switch to plain TLS and to
// raw records in both directions, what it refuses from the server, and a
// server that speaks only TLS 1.2.
#include "outbound/vision/vision_conn.hpp"
#include "outbound/vision/vision_packet_conn.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/test_runtime.hpp"
#include "tls/stream/peers.hpp"
#include "vision_peer.hpp"

namespace vexa::outbound::vision {
namespace {

using io::Task;
using testing::Frame;
using testing::PeerSide;
using testing::VisionPeer;
using vexa::testing::TestRuntime;

const UserId kId{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
const std::string kIdText(kId.begin(), kId.end());
const std::string kRequestHeader = "request-header-26-bytes!!!";

using ConnPtr = std::unique_ptr<VisionConn>;

base::ConstByteSpan bytes_of(const std::string& s) { return tls::stream::testing::bytes_of(s); }

// A ServerHello record of 127 bytes selecting `cipher`, with TLS 1.3 in its
// supported_versions when asked.
std::string server_hello(std::uint16_t cipher, bool tls13) {
  std::string b(127, '\x55');
  b[0] = 0x16, b[1] = 0x03, b[2] = 0x03, b[3] = 0x00, b[4] = 0x7a, b[5] = 0x02;
  b[43] = 32;
  b[76] = static_cast<char>(cipher >> 8), b[77] = static_cast<char>(cipher);
  if (tls13) b.replace(110, 6, std::string("\x00\x2b\x00\x02\x03\x04", 6));
  return b;
}

// An application-data record of `size` bytes in all.
std::string app_record(std::size_t size) {
  std::string r = "\x17\x03\x03";
  r.push_back(static_cast<char>((size - 5) >> 8));
  r.push_back(static_cast<char>(size - 5));
  return r + std::string(size - 5, 'a');
}

// The transport with a count of the reads made of it.
class CountingStream final : public io::ForwardingStreamConn<io::StreamConnPtr> {
 public:
  CountingStream(io::StreamConnPtr inner, std::shared_ptr<std::atomic<int>> reads)
      : ForwardingStreamConn(std::move(inner)), reads_(std::move(reads)) {}
  Task<Result<std::size_t>> read(base::ByteSpan out) override {
    ++*reads_;
    return inner_->read(out);
  }
  Task<Result<>> read_buffer(base::Buffer& buf) override {
    ++*reads_;
    return inner_->read_buffer(buf);
  }

 private:
  std::shared_ptr<std::atomic<int>> reads_;
};

class VisionConnTest : public tls::stream::testing::PeerTest {
 protected:
  // `reads`, when given, counts the reads the connection makes of the socket.
  Result<ConnPtr> connect(std::uint16_t port, std::shared_ptr<std::atomic<int>> reads = nullptr) {
    return rt_.run([](std::uint16_t p, std::shared_ptr<std::atomic<int>> counter) -> Task<Result<ConnPtr>> {
      auto tcp = co_await tls::stream::testing::dial(p);
      if (!tcp) co_return base::fail(base::BaseError::message("dial: " + tcp.error()->message()));
      if (counter) *tcp = std::make_unique<CountingStream>(std::move(*tcp), std::move(counter));
      auto config = tls::stream::testing::config_trusting(certs_->ca());
      tls::codec::ServerName name(*base::IpAddr::parse("127.0.0.1"));
      VisionSetup setup{kId, base::Bytes(kRequestHeader.begin(), kRequestHeader.end()),
                        std::make_shared<rt::SystemRand>()};
      co_return co_await vision_connect(std::move(*tcp), std::move(config), std::move(name), std::move(setup),
                                        "127.0.0.1:" + std::to_string(p));
    }(port, std::move(reads)));
  }
  Result<std::size_t> write(VisionConn& conn, const std::string& text) {
    return rt_.run([](VisionConn& c, std::string t) -> Task<Result<std::size_t>> {
      co_return co_await c.write(bytes_of(t));
    }(conn, text));
  }
  // Reads until `want` bytes came or a read failed; the failure's text
  // follows what was read, after a '|'.
  std::string read(VisionConn& conn, std::size_t want, std::size_t room = 4096) {
    return rt_.run([](VisionConn& c, std::size_t w, std::size_t r) -> Task<std::string> {
      std::string got;
      std::vector<std::uint8_t> buf(r);
      while (got.size() < w) {
        auto n = co_await c.read(buf);
        if (!n) co_return got + "|" + n.error().message();
        EXPECT_GT(*n, 0u);
        got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      co_return got;
    }(conn, want, room));
  }
  // The same through read_buffer, into one buffer of `want` bytes.
  std::string read_buffered(VisionConn& conn, std::size_t want) {
    return rt_.run([](VisionConn& c, std::size_t w) -> Task<std::string> {
      base::Buffer buf = base::Buffer::with_size(w);
      while (buf.data().size() < w) {
        auto done = co_await c.read_buffer(buf);
        if (!done) co_return "|" + done.error().message();
      }
      co_return std::string(buf.data().begin(), buf.data().end());
    }(conn, want));
  }

  TestRuntime rt_;
};

// Locked notes the server's script leaves for the test.
struct Notes {
  std::mutex mutex;
  std::vector<Frame> frames;
  std::string header;
  std::string plain;
  std::string raw;
  int end = 0;
  void add(Frame f) {
    std::lock_guard lock(mutex);
    frames.push_back(std::move(f));
  }
};

TEST_F(VisionConnTest, FramesThenEndAndPlainData) {
  Notes notes;
  {
    VisionPeer peer(*certs_, [&](PeerSide& s) {
      notes.header = s.read(kRequestHeader.size());
      notes.add(s.read_frame(true));
      notes.add(s.read_frame(false));
      s.write(std::string("\x00\x00", 2) + PeerSide::frame(0, "world", 10, kIdText));
      s.write(PeerSide::frame(1, "!", 3));
      s.write("tail");
      // Later writes until one ends the framing, then plain bytes.
      std::size_t framed = 0;
      for (;;) {
        Frame f = s.read_frame(false);
        const int command = f.command;
        framed += f.content.size();
        notes.add(std::move(f));
        if (command != 0) break;
      }
      notes.plain = s.read(6 - std::min<std::size_t>(framed, 6));
      notes.end = s.ssl_error_at_end();
    });
    auto conn = connect(peer.port());
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE(write(**conn, "hello"));
    EXPECT_EQ(read(**conn, 10, 3), "world!tail");
    // Not TLS: the framing ends once the filter is about to give up.
    for (const char* w : {"a", "b", "c", "d", "e", "f"}) ASSERT_TRUE(write(**conn, w));
    EXPECT_FALSE((*conn)->filter().is_tls);
    auto shut = rt_.run((*conn)->close_write());
    ASSERT_TRUE(shut) << shut.error().message();
    EXPECT_EQ((*conn)->kernel_stream(), nullptr);
    EXPECT_EQ(write(**conn, "x").value_or(99), 99u);
    (void)(*conn)->close();
  }
  EXPECT_EQ(notes.header, kRequestHeader);
  ASSERT_GE(notes.frames.size(), 3u);
  const Frame& first = notes.frames[0];
  EXPECT_EQ(first.user_id, kIdText);
  EXPECT_EQ(first.command, 0);
  EXPECT_EQ(first.content, "");
  EXPECT_GE(first.padding, 900u);
  EXPECT_LE(first.padding, 1399u);
  EXPECT_EQ(notes.frames[1].content, "hello");
  EXPECT_LE(notes.frames[1].padding, 255u);
  std::string framed;
  for (std::size_t i = 2; i < notes.frames.size(); ++i) {
    framed += notes.frames[i].content;
    EXPECT_EQ(notes.frames[i].command, i + 1 == notes.frames.size() ? 1 : 0);
  }
  EXPECT_EQ(framed + notes.plain, "abcdef");
  EXPECT_FALSE(notes.plain.empty());
  EXPECT_EQ(notes.end, SSL_ERROR_ZERO_RETURN);
}

// Once the framing has ended nothing raw can follow, so the records after
// End reach the engine as they arrive: a read of the socket each at most
// (fewer when they come together), not one for the header and one for the
// body. A record longer than TLS 1.3 allows still fails, after what came
// before it.
TEST_F(VisionConnTest, AfterEndARecordTakesOneSocketRead) {
  constexpr int kRecords = 30;
  std::string sent;
  for (int i = 0; i < kRecords; ++i) sent += std::string(100, static_cast<char>('a' + i % 26));
  VisionPeer peer(*certs_, [&](PeerSide& s) {
    (void)s.read(kRequestHeader.size());
    (void)s.read_frame(true);
    s.write(std::string("\x00\x00", 2) + PeerSide::frame(1, "go", 0, kIdText));
    for (int i = 0; i < kRecords; ++i) s.write(sent.substr(static_cast<std::size_t>(i) * 100, 100));
    s.raw_write(std::string("\x17\x03\x03\x41\x01", 5));
  });
  auto reads = std::make_shared<std::atomic<int>>(0);
  auto conn = connect(peer.port(), reads);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(read(**conn, 2), "go");
  reads->store(0);
  EXPECT_EQ(read(**conn, sent.size() + 1), sent + "|vision: TLS record too long: 16641");
  // The refused header may come in a read of its own.
  EXPECT_LE(reads->load(), kRecords + 1);
  (void)(*conn)->close();
}

TEST_F(VisionConnTest, LongWritesAreCut) {
  Notes notes;
  {
    VisionPeer peer(*certs_, [&](PeerSide& s) {
      (void)s.read(kRequestHeader.size());
      (void)s.read_frame(true);
      for (int i = 0; i < 4; ++i) notes.add(s.read_frame(false));
    });
    auto conn = connect(peer.port());
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE(write(**conn, std::string(20000, '\0')));
    (void)(*conn)->close();
  }
  ASSERT_EQ(notes.frames.size(), 4u);
  const std::size_t sizes[] = {4096, 4096, 4096, 7712};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(notes.frames[i].command, 0);
    EXPECT_EQ(notes.frames[i].content.size(), sizes[i]);
    EXPECT_EQ(notes.frames[i].padding, 0u);
  }
}

// The inner server's answer decides: TLS 1.3 with an allowed suite goes
// direct (raw records both ways, then the socket itself is shown), an
// inner TLS 1.2 ends the framing and stays inside the outer TLS.
TEST_F(VisionConnTest, InnerTlsDecidesDirectOrEnd) {
  struct Case {
    const char* name;
    bool tls13;
    int command;
  };
  for (const Case& c : {Case{"inner TLS 1.3", true, 2}, Case{"inner TLS 1.2", false, 1}}) {
    SCOPED_TRACE(c.name);
    Notes notes;
    const std::string client_hello("\x16\x03\x01\x00\x05\x01xxxx", 10);
    const std::string record = app_record(1200);
    {
      VisionPeer peer(*certs_, [&](PeerSide& s) {
        (void)s.read(kRequestHeader.size());
        (void)s.read_frame(true);
        notes.add(s.read_frame(false));
        s.write(std::string("\x00\x00", 2) + PeerSide::frame(0, server_hello(0x1301, c.tls13), 0, kIdText));
        notes.add(s.read_frame(false));
        if (c.command == 2) {
          notes.raw = s.raw_read(10);
          s.write(PeerSide::frame(2, "X", 5));
          s.raw_write("RAW-SERVER");
          notes.end = s.raw_read(1).empty() ? 1 : 0;
        } else {
          notes.plain = s.read(10);
          s.write(PeerSide::frame(1, "X", 5));
          s.write("TLS-SERVER");
          notes.end = s.ssl_error_at_end();
        }
      });
      auto conn = connect(peer.port());
      ASSERT_TRUE(conn) << conn.error().message();
      ASSERT_TRUE(write(**conn, client_hello));
      EXPECT_EQ(read_buffered(**conn, 127), server_hello(0x1301, c.tls13));
      EXPECT_EQ((*conn)->filter().direct_ok, c.tls13);
      ASSERT_TRUE(write(**conn, record));
      ASSERT_TRUE(write(**conn, c.command == 2 ? "RAW-CLIENT" : "TLS-CLIENT"));
      EXPECT_EQ(read(**conn, 11), c.command == 2 ? "XRAW-SERVER" : "XTLS-SERVER");
      EXPECT_EQ((*conn)->writes_direct(), c.command == 2);
      EXPECT_EQ((*conn)->kernel_stream() != nullptr, c.command == 2);
      ASSERT_TRUE(rt_.run((*conn)->close_write()));
      EXPECT_EQ(read(**conn, 1), "|EOF");
      (void)(*conn)->close();
    }
    ASSERT_EQ(notes.frames.size(), 2u);
    EXPECT_EQ(notes.frames[0].content, client_hello);
    // TLS seen: a short chunk is padded up to 900 bytes and more.
    EXPECT_GE(notes.frames[0].padding, 890u);
    EXPECT_LE(notes.frames[0].padding, 1389u);
    EXPECT_EQ(notes.frames[1].command, c.command);
    EXPECT_EQ(notes.frames[1].content, record);
    EXPECT_EQ(notes.frames[1].padding, 0u);
    if (c.command == 2) {
      EXPECT_EQ(notes.raw, "RAW-CLIENT");
      EXPECT_EQ(notes.end, 1);  // the end of TCP, no close_notify before it
    } else {
      EXPECT_EQ(notes.plain, "TLS-CLIENT");
      EXPECT_EQ(notes.end, SSL_ERROR_ZERO_RETURN);
    }
  }
}

TEST_F(VisionConnTest, RefusesWhatTheServerGetsWrong) {
  std::string other = kIdText;
  other[15] = 0x00;
  struct Case {
    const char* name;
    std::string reply;
    std::string read;
    bool raw = false;  // written beside the outer TLS
  };
  for (const Case& c : {
           Case{"response version", std::string("\x01\x00", 2), "|unexpected response version"},
           Case{"unknown user id", std::string("\x00\x00", 2) + PeerSide::frame(0, "", 0, other),
                "|XTLS Vision server responded unknown UUID: 101112131415161718191a1b1c1d1e00"},
           Case{"unknown command after its content", std::string("\x00\x00", 2) + PeerSide::frame(7, "ab", 1, kIdText),
                "ab|XTLS Vision read unknown command: 7"},
           Case{"end inside a frame header", std::string("\x00\x00", 2) + kIdText.substr(0, 3),
                "|vision: unexpected end of stream while reading a framed header"},
           Case{"record longer than TLS 1.3 allows", std::string("\x17\x03\x03\x41\x01", 5),
                "|vision: TLS record too long: 16641", true},
           Case{"not a record", std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'z'),
                "|vision: TLS process_new_packets error: ", true},
           Case{"end between frames", std::string("\x00\x00", 2) + PeerSide::frame(0, "", 0, kIdText), "|EOF"},
           Case{"end inside content", std::string("\x00\x00", 2) + PeerSide::frame(0, "abc", 0, kIdText).substr(0, 23),
                "ab|EOF"},
       }) {
    SCOPED_TRACE(c.name);
    VisionPeer peer(*certs_, [&](PeerSide& s) {
      (void)s.read(kRequestHeader.size());
      (void)s.read_frame(true);
      if (c.raw) {
        s.raw_write(c.reply);
        return;
      }
      s.write(c.reply);
      // close_notify alone ends the stream: TCP stays open until the client goes.
      s.shutdown();
      (void)s.ssl_error_at_end();
    });
    auto conn = connect(peer.port());
    ASSERT_TRUE(conn) << conn.error().message();
    const std::string got = read(**conn, 100);
    EXPECT_EQ(got.substr(0, c.read.size()), c.read);
    (void)(*conn)->close();
  }
}

// Datagrams as a length and the payload on the stream, read back through
// both reads, with a datagram too large for the room dropped alone and a
// length that comes in two records.
TEST_F(VisionConnTest, DatagramsOverTheStream) {
  Notes notes;
  const std::string big(1500, 'B');
  {
    VisionPeer peer(*certs_, [&](PeerSide& s) {
      (void)s.read(kRequestHeader.size());
      (void)s.read_frame(true);
      notes.add(s.read_frame(false));
      s.write(std::string("\x00\x00", 2) + PeerSide::frame(1, "", 0, kIdText));
      for (const std::string& piece : {std::string("\x00\x03"
                                                   "abc",
                                                   5),
                                       std::string("\x00\x00", 2), "\x05\xdc" + big,
                                       std::string("\x00\x02"
                                                   "hi",
                                                   4),
                                       "\x05\xdc" + big, std::string("\x00", 1),
                                       std::string("\x03"
                                                   "xyz",
                                                   4)}) {
        s.write(piece);
      }
      notes.end = s.ssl_error_at_end();
    });
    auto conn = connect(peer.port());
    ASSERT_TRUE(conn) << conn.error().message();
    const auto dest = base::SocksAddr::parse("192.0.2.1:53");
    VisionPacketConn packets(std::shared_ptr<VisionConn>(std::move(*conn)), dest);
    const std::string got = rt_.run([](VisionPacketConn& p) -> Task<std::string> {
      std::string log;
      auto into = [&](std::size_t room) -> Task<void> {
        base::Buffer buf = base::Buffer::with_size(room);
        auto from = co_await p.read_packet(buf);
        if (!from) {
          log += "[" + from.error().message() + "]";
          co_return;
        }
        log += "[" + std::string(buf.data().begin(), buf.data().end()) + "@" + from->to_string() + "]";
      };
      auto owned = [&]() -> Task<void> {
        auto packet = co_await p.wait_read_packet();
        if (!packet) {
          log += "[" + packet.error().message() + "]";
          co_return;
        }
        log += "[" + std::to_string(packet->first.data().size()) + "@" + packet->second.to_string() + "]";
      };
      base::Buffer ping = base::Buffer::from_bytes(base::Bytes{'p', 'i', 'n', 'g'});
      auto sent = co_await p.write_packet(std::move(ping), base::SocksAddr::parse("198.51.100.1:1"));
      if (!sent) log += "[write: " + sent.error().message() + "]";
      // The length never wraps: refused before the stream is touched.
      auto too_big =
          co_await p.write_packet(base::Buffer::from_bytes(base::Bytes(65536)), base::SocksAddr::parse("192.0.2.1:53"));
      log += "[" + (too_big ? std::string("sent") : too_big.error().message()) + "]";
      co_await into(4096);
      co_await owned();
      co_await into(1024);
      co_await into(4096);
      co_await owned();
      co_await into(4096);
      co_return log;
    }(packets));
    EXPECT_EQ(got,
              "[vless vision udp: datagram too large: 65536 > 65535]"
              "[abc@192.0.2.1:53][0@192.0.2.1:53][short buffer][hi@192.0.2.1:53][1500@192.0.2.1:53][xyz@192.0.2.1:53]");
    (void)packets.close();
  }
  ASSERT_EQ(notes.frames.size(), 1u);
  EXPECT_EQ(notes.frames[0].content, std::string("\x00\x04"
                                                 "ping",
                                                 6));
}

TEST_F(VisionConnTest, OuterTls12IsRefusedBeforeAnyByte) {
  std::string got = "untouched";
  std::uint16_t port = 0;
  {
    VisionPeer peer(
        *certs_, [&](PeerSide& s) { got = s.read(1); }, true);
    port = peer.port();
    auto conn = connect(port);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), "127.0.0.1:" + std::to_string(port) +
                                          " connect error: outer TLS is not TLS 1.3: XTLS Vision requires TLS 1.3");
  }
  EXPECT_EQ(got, "");
}

// The same refusal from OpenSSL's own server held to TLS 1.2: what it
// received (it writes that to its output) holds no VLESS byte.
TEST_F(VisionConnTest, OpenSslServerHeldToTls12) {
  vexa::testing::TempDir dir;
  const std::uint16_t port = vexa::testing::free_tcp_port();
  vexa::testing::ChildProcess server(
      {*vexa::testing::find_program("openssl"), "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-tls1_2",
       "-cert", certs_->cert(), "-key", certs_->key(), "-quiet"},
      dir.file("out"), dir.file("err"));
  ASSERT_TRUE(vexa::testing::wait_for_tcp_port(port, std::chrono::seconds(20)));
  auto conn = connect(port);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "127.0.0.1:" + std::to_string(port) +
                                        " connect error: outer TLS is not TLS 1.3: XTLS Vision requires TLS 1.3");
  server.stop();
  EXPECT_EQ(vexa::testing::read_file(dir.file("out")), "");
}

// A read waiting on a quiet server ends with Closed when the connection is
// closed, with Timeout when its deadline passes; writes after close fail
// without touching the socket.
TEST_F(VisionConnTest, CloseAndDeadlineEndAWaitingRead) {
  for (const bool by_close : {true, false}) {
    SCOPED_TRACE(by_close ? "close" : "deadline");
    std::atomic<bool> done{false};
    VisionPeer peer(*certs_, [&](PeerSide& s) {
      (void)s.read(kRequestHeader.size());
      (void)s.read_frame(true);
      (void)s.ssl_error_at_end();
      done = true;
    });
    auto conn = connect(peer.port());
    ASSERT_TRUE(conn) << conn.error().message();
    VisionConn& c = **conn;
    if (!by_close) {
      ASSERT_TRUE(c.set_read_deadline(std::chrono::milliseconds(50)));
    }
    const std::string got = rt_.run([](VisionConn& conn, bool close) -> Task<std::string> {
      auto ex = co_await boost::asio::this_coro::executor;
      if (close) {
        boost::asio::co_spawn(
            ex,
            [](VisionConn& v) -> Task<void> {
              boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(50));
              co_await timer.async_wait(boost::asio::use_awaitable);
              (void)v.close();
            }(conn),
            boost::asio::detached);
      }
      std::array<std::uint8_t, 16> buf{};
      auto n = co_await conn.read(buf);
      co_return n ? std::string("read") : n.error().message();
    }(c, by_close));
    EXPECT_EQ(got, by_close ? "use of closed network connection" : "i/o timeout");
    if (by_close) {
      EXPECT_EQ(write(c, "x").error().message(), "use of closed network connection");
    }
    (void)c.close();
    conn->reset();
  }
}

}  // namespace
}  // namespace vexa::outbound::vision
