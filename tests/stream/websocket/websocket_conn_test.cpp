// The client's handshake and framed stream against a scripted server on
// loopback: the exact request, the answer's failures, a frame that shares
// the 101's segment, frames over split reads (pings answered, empty and
// reserved frames skipped, close as the end), the ends of the stream, the
// plain upgrade mode and its fast-open form.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "stream/stream_io.hpp"
#include "stream/websocket/client.hpp"
#include "stream/websocket/head_reader.hpp"
#include "stream/websocket/websocket_conn.hpp"
#include "support/co_assert.hpp"
#include "support/counting_rand.hpp"
#include "ws_peer.hpp"

namespace vexa::stream::websocket {
namespace {

using namespace std::chrono_literals;
using testing::TestRuntime;
namespace peer = testing::ws_peer;

// A new CountingRand for each call makes the first draw the same in each test, which is what lets
// the request be compared with a fixed key.
WsDialOptions options(std::string path = "/ws") {
  WsDialOptions o;
  o.host = "example.test";
  o.path = std::move(path);
  o.rand = std::make_shared<testing::CountingRand>();
  return o;
}

// The key CountingRand draws first: bytes 0..15.
constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODw==";

TEST(WebSocketClient, HandshakeThenFramesBothWays) {
  TestRuntime t;
  auto pair = peer::connected(t);
  std::string request;
  peer::Frame got;
  std::thread server([&] {
    request = peer::read_head(pair.peer);
    // A frame in the same segment as the 101 is read first.
    testing::write_all(pair.peer, std::string(peer::kSwitch) + peer::frame(2, "hello"));
    got = peer::read_frame(pair.peer);
  });
  t.run([&]() -> io::Task<void> {
    auto conn = co_await dial(std::move(pair.ours), options());
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) co_return;
    std::array<std::uint8_t, 64> buf{};
    auto n = co_await (*conn)->read(buf);
    // value_or(0) turns a failed read into an empty string, so the comparison fails without
    // touching a missing value.
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n.value_or(0))), "hello");
    // The count is of payload bytes: 5, although the frame on the wire also has a 2-byte head and
    // a 4-byte mask key.
    EXPECT_EQ((co_await (*conn)->write(base::text_bytes("world"))).value_or(0), 5u);
  }());
  server.join();
  EXPECT_EQ(request, std::string("GET /ws HTTP/1.1\r\nHost: example.test\r\nUser-Agent: Go-http-client/1.1\r\n"
                                 "Connection: Upgrade\r\nSec-Websocket-Key: ") +
                         kKey + "\r\nSec-Websocket-Version: 13\r\nUpgrade: websocket\r\n\r\n");
  EXPECT_TRUE(got.ok);
  // 0x82 is the final-frame bit 0x80 with opcode 2, binary.
  EXPECT_EQ(got.first, 0x82);
  EXPECT_TRUE(got.masked);
  EXPECT_EQ(got.payload, "world");
}

TEST(WebSocketClient, RefusedAnswers) {
  // The second answer is refused although its Connection list contains Upgrade: the value has to
  // be upgrade by itself. The third has no blank line and is one byte over 65536, so it fails on
  // size rather than on the end of the stream. The last stops inside the status line.
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.1 404 Not Found\r\n\r\n", "websocket: 非 101 Switching Protocols"},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\n",
       "websocket: 响应缺 Connection:upgrade / Upgrade:websocket"},
      {std::string(65537, 'a'), "websocket: upgrade 响应头过大"},
      {"HTTP/1.1 101", "EOF"},
  };
  for (const auto& [answer, want] : cases) {
    TestRuntime t;
    auto pair = peer::connected(t);
    std::thread server([&] {
      peer::read_head(pair.peer);
      testing::write_all(pair.peer, answer);
      ::shutdown(pair.peer, SHUT_WR);
    });
    // Success comes back as "ok", which matches no expected text, so an answer accepted by mistake
    // fails the comparison.
    const std::string error = t.run([&]() -> io::Task<std::string> {
      auto conn = co_await dial(std::move(pair.ours), options());
      co_return conn ? "ok" : conn.error().message();
    }());
    server.join();
    EXPECT_EQ(error, want) << answer.substr(0, 40);
  }
}

// Reads until the end of the stream (0) or an error, the sizes of each read.
io::Task<std::pair<std::vector<std::size_t>, std::string>> drain(io::StreamConn& conn, std::size_t size,
                                                                 std::string& data) {
  // The final 0 is recorded too, so a clean end shows as a trailing 0 in sizes, while an error
  // leaves no entry and comes back as text: {1, 0} with no error against {1} with EOF.
  std::vector<std::size_t> sizes;
  std::vector<std::uint8_t> buf(size);
  for (;;) {
    auto n = co_await conn.read(buf);
    if (!n) co_return std::pair{sizes, n.error().message()};
    sizes.push_back(*n);
    if (*n == 0) co_return std::pair{sizes, std::string()};
    // buf is used again by the next read, so its bytes are copied out before the loop goes round.
    data.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Each row's frames are read 30 bytes at a time. The 100-byte frame gives 30, 30, 30 and 10, and
// the last of these must not be topped up with the "ab" of the next frame.
TEST(WebSocketClient, ReadsFramesAsOneStream) {
  const std::string hundred(100, 'x');
  struct Case {
    const char* name;
    std::string frames;
    std::vector<std::size_t> sizes;
    std::string error;
    std::string data;
  };
  // In the second row only the continuation frame, opcode 0, carries data out, unmasked with its
  // key. An end between frames reads as 0, but inside a head or a payload it is EOF: the cut frame
  // keeps its 2-byte head and 2 of 3 payload bytes. The 2^32 row passes its length of 10
  // explicitly because the text contains zero bytes. The last ping is one byte over the 125 that
  // the protocol allows a control frame.
  const Case cases[] = {
      {"a frame over several reads, no read spans two frames",
       peer::frame(2, hundred) + peer::frame(1, "ab"),
       {30, 30, 30, 10, 2, 0},
       "",
       hundred + "ab"},
      {"empty, pong, reserved and masked frames",
       peer::frame(2, "") + peer::frame(10, "p") + peer::frame(3, "zzz") + peer::frame(0, "cd", "\x01\x02\x03\x04"),
       {2, 0},
       "",
       "cd"},
      {"a close frame ends the stream",
       peer::frame(2, "a") + peer::frame(8, "") + peer::frame(2, "b"),
       {1, 0},
       "",
       "a"},
      {"an end mid-header", peer::frame(2, "a") + "\x82", {1}, "EOF", "a"},
      {"an end mid-payload", peer::frame(2, "abc").substr(0, 4), {2}, "EOF", "ab"},
      {"a length of 2^32",
       std::string("\x82\x7f\x00\x00\x00\x01\x00\x00\x00\x00", 10),
       {},
       "websocket: frame payload_len 超出 usize",
       ""},
      {"a ping over 125 bytes",
       peer::frame(9, std::string(126, 'p')),
       {},
       "websocket: frame payload_len 超出 usize",
       ""},
  };
  for (const Case& c : cases) {
    TestRuntime t;
    auto pair = peer::connected(t);
    std::thread server([&] {
      peer::read_head(pair.peer);
      testing::write_all(pair.peer, peer::kSwitch);
      testing::write_all(pair.peer, c.frames);
      ::shutdown(pair.peer, SHUT_WR);
    });
    std::string data;
    // The "dial: " prefix keeps a failed handshake from passing for one of the read errors the
    // rows expect.
    auto [sizes, error] = t.run([&]() -> io::Task<std::pair<std::vector<std::size_t>, std::string>> {
      auto conn = co_await dial(std::move(pair.ours), options());
      if (!conn) co_return std::pair{std::vector<std::size_t>{}, "dial: " + conn.error().message()};
      co_return co_await drain(**conn, 30, data);
    }());
    server.join();
    EXPECT_EQ(sizes, c.sizes) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(data, c.data) << c.name;
  }
}

// A frame larger than the head's read-ahead, all of it queued: one read
// gives the whole payload, not just what came with the head.
TEST(WebSocketClient, QueuedFrameComesInOneRead) {
  TestRuntime t;
  auto pair = peer::connected(t);
  // The payload must stay small enough for the socket buffers to take it whole, because the server
  // finishes writing before the client reads any of it.
  const std::string payload(20000, 'q');
  std::promise<void> sent;
  std::thread server([&] {
    peer::read_head(pair.peer);
    testing::write_all(pair.peer, std::string(peer::kSwitch));
    testing::write_all(pair.peer, peer::frame(2, payload) + peer::frame(2, "next"));
    sent.set_value();
  });
  t.run([&]() -> io::Task<void> {
    auto conn = co_await dial(std::move(pair.ours), options());
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) co_return;
    // This blocks the coroutine's thread instead of suspending. The server thread does not need
    // the runtime to make progress, so it can still reach set_value.
    sent.get_future().wait();
    // With 32768 bytes there is room for both frames, so a result of exactly 20000 also shows that
    // the read stopped at the end of the first.
    std::vector<std::uint8_t> buf(32768);
    auto n = co_await (*conn)->read(buf);
    EXPECT_EQ(n.value_or(0), payload.size());
    EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n.value_or(0)),
                            [](std::uint8_t b) { return b == 'q'; }));
    n = co_await (*conn)->read(buf);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n.value_or(0))), "next");
  }());
  server.join();
}

// A payload read that ends its frame over a bare socket brings the next
// head along and keeps nothing more: the head reader's read-ahead, meant
// for a handshake parsed a field at a time, would only copy the next
// frames' bytes once more. A read that keeps nothing still reads ahead.
TEST(WebSocketClient, APayloadReadKeepsOnlyTheNextHead) {
  struct Case {
    const char* name;
    bool now;
    std::size_t keep;
    std::size_t unread;
  };
  // 14 is the longest frame head: 2 bytes, an 8-byte length and a 4-byte mask key. The last row
  // needs kRefillChunk to be between 2048 and the 5048 bytes queued, since what is left unread is
  // the chunk less the payload.
  const Case cases[] = {
      {"awaited, keeping a head", false, 14, 14},
      {"without a wait, keeping a head", true, 14, 14},
      {"keeping nothing", false, 0, io::PrefixedConn::kRefillChunk - 2048},
  };
  // The payload is all 'a' and what follows cycles through 'b' to 'u', so a byte from the wrong
  // side of the boundary is seen at once.
  std::string queued(2048, 'a');
  for (int i = 0; i < 3000; ++i) queued.push_back(static_cast<char>('b' + i % 20));
  for (const Case& c : cases) {
    TestRuntime t;
    auto pair = peer::connected(t);
    testing::write_all(pair.peer, queued);
    auto conn = head_reading(std::move(pair.ours));
    t.run([&]() -> io::Task<void> {
      // The variant that does not wait needs bytes to be there already, so readiness is awaited
      // before either call.
      CO_ASSERT_TRUE(co_await conn->wait_readable());
      std::vector<std::uint8_t> payload(2048);
      base::Result<std::size_t> n = std::size_t{0};
      if (c.now) {
        // The outer value says whether the call had a result at all; the Result inside is what the
        // awaited variant gives directly.
        auto got = conn->read_through_keeping_now(payload, c.keep);
        CO_ASSERT_TRUE(got.has_value());
        n = std::move(*got);
      } else {
        n = co_await conn->read_through_keeping(payload, c.keep);
      }
      EXPECT_EQ(n.value_or(0), 2048u) << c.name;
      EXPECT_TRUE(std::all_of(payload.begin(), payload.end(), [](std::uint8_t b) { return b == 'a'; })) << c.name;
      const auto unread = conn->unread();
      EXPECT_EQ(unread.size(), c.unread) << c.name;
      // The kept bytes must be those right behind the payload, in order, or the next frame's head
      // would be parsed from the wrong place.
      EXPECT_EQ(std::string(unread.begin(), unread.end()), queued.substr(2048, c.unread)) << c.name;
    }());
  }
}

// Payloads of every length class, masked and not, queued back to back:
// with reads that end a payload the next head comes along, yet no read
// goes past its frame, and each unmasked piece keeps its place in the key.
// The same sizes written come out as one frame each. Through reads and
// writes of spans and of pooled buffers (a relay's road) alike.
TEST(WebSocketClient, LengthClassesBothWays) {
  // The sizes lie on both sides of each change in length encoding: 125 is the last to fit in the
  // head's second byte, 126 to 65535 use two more bytes and 65536 upward use eight. The 3 at the
  // end shows that the stream is still in step after the large frames.
  const std::size_t sizes[] = {0, 1, 125, 126, 127, 65535, 65536, 65537, 3};
  // The pattern repeats every 251 bytes, which is no multiple of the 4-byte key, and the seed
  // shifts it per frame, so misplaced, swapped or wrongly unmasked pieces differ from what is
  // expected.
  const auto payload_of = [](std::size_t n, std::size_t seed) {
    std::string p(n, '\0');
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<char>((i * 31 + seed * 7) % 251);
    return p;
  };
  // Reads of 7 bytes start at changing places in the 4-byte key: the second begins at key byte 3.
  // Reads of 70000 have room for more than the largest frame, so only the frame's end can stop
  // them.
  for (const auto& [read_size, buffers] : {std::pair{7u, false}, std::pair{4096u, false}, std::pair{70000u, false},
                                           std::pair{7u, true}, std::pair{4096u, true}, std::pair{70000u, true}}) {
    SCOPED_TRACE(::testing::Message() << read_size << (buffers ? " buffers" : " spans"));
    TestRuntime t;
    auto pair = peer::connected(t);
    std::string sent;
    std::vector<std::size_t> ends;  // where each frame's payload ends in `sent`
    std::string frames;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      const std::string p = payload_of(sizes[i], i);
      // Frames at odd positions are masked, here those of 1, 126, 65535 and 65537 bytes, so masked
      // and plain frames take turns on one connection.
      frames += peer::frame(2, p, i % 2 == 1 ? "\x9d\x03\xe7\x51" : "");
      sent += p;
      ends.push_back(sent.size());
    }
    std::vector<peer::Frame> echoed;
    std::thread server([&] {
      peer::read_head(pair.peer);
      testing::write_all(pair.peer, std::string(peer::kSwitch) + frames);
      ::shutdown(pair.peer, SHUT_WR);
      // The client echoes only after reading to the end of the stream, so the server can write all
      // its frames first and then read without the two blocking each other.
      for (std::size_t i = 0; i < std::size(sizes); ++i) echoed.push_back(peer::read_frame(pair.peer));
    });
    std::string got;
    bool spanned = false;
    t.run([&]() -> io::Task<void> {
      auto conn = co_await dial(std::move(pair.ours), options());
      EXPECT_TRUE(conn) << conn.error().message();
      if (!conn) co_return;
      std::vector<std::uint8_t> buf(read_size);
      for (;;) {
        base::ConstByteSpan read;
        base::Buffer pooled = base::Buffer::with_size(read_size);
        if (buffers) {
          auto r = co_await (*conn)->read_buffer(pooled);
          // At the end of the stream read_buffer gives an Eof error where read gives 0, so this
          // branch accepts that one kind and leaves the loop.
          EXPECT_TRUE(r || r.error().kind() == base::BaseError::Kind::Eof) << r.error().message();
          if (!r) break;
          read = std::as_const(pooled).data();
        } else {
          auto n = co_await (*conn)->read(buf);
          EXPECT_TRUE(n) << n.error().message();
          if (!n || *n == 0) break;
          read = base::ConstByteSpan(buf).first(*n);
        }
        // The first frame end at or past the read's first byte bounds it.
        const auto bound = std::upper_bound(ends.begin(), ends.end(), got.size());
        // ends begins 0, 1, 126. Before anything is read the bound is therefore 1, passing over
        // the empty frame, and a first read of 2 bytes counts as spanning. No bound at all means
        // bytes came after the last frame.
        spanned = spanned || bound == ends.end() || got.size() + read.size() > *bound;
        got.append(read.begin(), read.end());
      }
      for (std::size_t i = 0; i < std::size(sizes); ++i) {
        // The seeds from 100 up keep the written payloads apart from those read, so sending back
        // received bytes would not pass.
        const std::string p = payload_of(sizes[i], i + 100);
        if (buffers) {
          base::Buffer out = base::Buffer::with_size(p.size());
          (void)out.write(base::text_bytes(p));
          EXPECT_TRUE(co_await (*conn)->write_buffer(std::move(out)));
        } else {
          EXPECT_EQ((co_await (*conn)->write(base::text_bytes(p))).value_or(0), p.size());
        }
      }
    }());
    server.join();
    EXPECT_FALSE(spanned);
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes rather than two strings of
    // 196990 bytes.
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size();
    ASSERT_EQ(echoed.size(), std::size(sizes));
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      EXPECT_TRUE(echoed[i].ok && echoed[i].masked && echoed[i].first == 0x82) << sizes[i];
      EXPECT_TRUE(echoed[i].payload == payload_of(sizes[i], i + 100)) << sizes[i];
    }
  }
}

TEST(WebSocketClient, PingIsAnsweredWhileTheReaderWaits) {
  TestRuntime t;
  auto pair = peer::connected(t);
  peer::Frame pong;
  std::thread server([&] {
    peer::read_head(pair.peer);
    testing::write_all(pair.peer, std::string(peer::kSwitch) + peer::frame(9, "are you there"));
    // The server holds back its data frame until the pong is in. If the ping were answered only
    // after read returned, each side would wait for the other.
    pong = peer::read_frame(pair.peer);
    testing::write_all(pair.peer, peer::frame(2, "data"));
  });
  const std::string data = t.run([&]() -> io::Task<std::string> {
    auto conn = co_await dial(std::move(pair.ours), options());
    if (!conn) co_return conn.error().message();
    std::array<std::uint8_t, 16> buf{};
    auto n = co_await (*conn)->read(buf);
    co_return n ? std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)) : n.error().message();
  }());
  server.join();
  EXPECT_EQ(data, "data");
  // 0x8A is the final-frame bit with opcode 10, pong. It must carry the ping's payload back,
  // masked like the rest of what a client sends.
  EXPECT_EQ(pong.first, 0x8A);
  EXPECT_TRUE(pong.masked);
  EXPECT_EQ(pong.payload, "are you there");
}

TEST(WebSocketClient, WritesAreOneFrameEach) {
  TestRuntime t;
  auto pair = peer::connected(t);
  std::vector<peer::Frame> frames;
  std::thread server([&] {
    peer::read_head(pair.peer);
    testing::write_all(pair.peer, peer::kSwitch);
    for (int i = 0; i < 5; ++i) frames.push_back(peer::read_frame(pair.peer));
  });
  // More than one pooled piece of masked payload, no two pieces alike.
  std::string big(70000, 'b');
  // The letters repeat every 23 bytes, so pieces cut at a power of two start at different letters
  // and a swapped piece shows.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  t.run([&]() -> io::Task<void> {
    auto conn = co_await dial(std::move(pair.ours), options());
    if (!conn) co_return;
    co_await (*conn)->write(base::text_bytes("x"));
    // An empty write still has to send a frame, with no payload; without it the server would get
    // four frames instead of five.
    co_await (*conn)->write({});
    co_await (*conn)->write(base::text_bytes(big));
    // A pooled buffer with room in front carries its frame in place.
    base::Buffer buf = base::Buffer::with_headroom(14, 3);
    (void)buf.write(base::text_bytes("abc"));
    // This frame's head takes 6 bytes, 2 and the 4-byte key, and so fits in the 14 of headroom,
    // which are enough even for a head with an 8-byte length.
    co_await (*conn)->write_buffer(std::move(buf));
    // A relay's buffer has none: masked where it lies, its head sent ahead.
    base::Buffer relayed = base::Buffer::with_size(big.size());
    (void)relayed.write(base::text_bytes(big));
    co_await (*conn)->write_buffer(std::move(relayed));
  }());
  server.join();
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0].payload, "x");
  // read_frame gives an empty payload for a missing frame too, so ok is what proves that the empty
  // frame arrived.
  EXPECT_TRUE(frames[1].ok);
  EXPECT_EQ(frames[1].payload, "");
  EXPECT_EQ(frames[2].payload, big);
  EXPECT_EQ(frames[3].payload, "abc");
  EXPECT_EQ(frames[4].payload, big);
  for (const auto& f : frames) EXPECT_TRUE(f.masked && f.first == 0x82);
}

// Frames far larger than the socket takes at once, written before the peer
// reads: what a send leaves goes out behind it, so every frame arrives
// whole and in order, from spans and from pooled buffers.
TEST(WebSocketClient, FramesTheSocketTakesInPartsArriveWhole) {
  TestRuntime t;
  auto pair = peer::connected(t);
  // A small send buffer against frames of 300000 bytes and more makes the socket fill up while the
  // peer is not reading.
  const int small = 16384;
  ::setsockopt(pair.ours->kernel_stream()->native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  // Both length and content depend on i, with lengths of 300000, 300007, 300014 and 300021, so
  // frames out of order cannot pass.
  const auto payload_of = [](std::size_t i) {
    std::string p(300000 + i * 7, '\0');
    for (std::size_t j = 0; j < p.size(); ++j) p[j] = static_cast<char>((j * 13 + i * 5) % 253);
    return p;
  };
  constexpr std::size_t kFrames = 4;
  std::promise<void> upgraded;
  std::vector<peer::Frame> frames;
  std::thread server([&] {
    peer::read_head(pair.peer);
    testing::write_all(pair.peer, peer::kSwitch);
    // Not reading until the writer has met a full socket.
    upgraded.get_future().wait();
    // The wait gives the writer time to fill the socket. Reading at once could drain it fast
    // enough that no send was left partly done.
    std::this_thread::sleep_for(200ms);
    for (std::size_t i = 0; i < kFrames; ++i) frames.push_back(peer::read_frame(pair.peer));
  });
  t.run([&]() -> io::Task<void> {
    auto conn = co_await dial(std::move(pair.ours), options());
    // Set before conn is checked, so that a failed dial does not leave the server waiting on the
    // future and join hanging.
    upgraded.set_value();
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) co_return;
    for (std::size_t i = 0; i < kFrames; ++i) {
      const std::string p = payload_of(i);
      if (i % 2 == 0) {
        base::Buffer buf = base::Buffer::with_size(p.size());
        (void)buf.write(base::text_bytes(p));
        EXPECT_TRUE(co_await (*conn)->write_buffer(std::move(buf)));
      } else {
        // The count must be the whole payload even when the socket took only part of it at first.
        EXPECT_EQ((co_await (*conn)->write(base::text_bytes(p))).value_or(0), p.size());
      }
    }
  }());
  server.join();
  ASSERT_EQ(frames.size(), kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) {
    EXPECT_TRUE(frames[i].ok && frames[i].masked && frames[i].first == 0x82) << i;
    EXPECT_TRUE(frames[i].payload == payload_of(i)) << i;
  }
}

// Both forms must end in the same raw stream: "raw" shares a write with the 101 and must not be
// lost with the head, and "abc" must arrive without a frame around it.
TEST(WebSocketClient, PlainUpgradeGivesTheRawStream) {
  for (bool fast_open : {false, true}) {
    TestRuntime t;
    auto pair = peer::connected(t);
    std::string request;
    std::string raw;
    std::thread server([&] {
      request = peer::read_head(pair.peer);
      testing::write_all(pair.peer, std::string(peer::kSwitch) + "raw");
      raw = testing::read_n(pair.peer, 3);
    });
    const std::string got = t.run([&]() -> io::Task<std::string> {
      auto o = options();
      o.v2ray_http_upgrade = true;
      o.v2ray_http_upgrade_fast_open = fast_open;
      auto conn = co_await dial(std::move(pair.ours), std::move(o));
      if (!conn) co_return conn.error().message();
      co_await (*conn)->write(base::text_bytes("abc"));
      std::array<std::uint8_t, 8> buf{};
      // The three bytes may come in pieces, so read_full gathers them where a single read might
      // return fewer.
      auto n = co_await stream::read_full(**conn, base::ByteSpan(buf).first(3));
      co_return n ? std::string(buf.begin(), buf.begin() + 3) : n.error().message();
    }());
    server.join();
    EXPECT_EQ(got, "raw");
    EXPECT_EQ(raw, "abc");
    // With no frames to follow there is no key exchange, so neither the key nor the version header
    // may be in the request.
    EXPECT_EQ(request.find("Sec-Websocket"), std::string::npos);
  }
}

// In the fast-open form dial succeeds before the answer has been looked at, so a 403 can only
// surface in the reads. The second read has to repeat the error and not hand out "body" as data.
TEST(WebSocketClient, FastOpenRefusalFailsEveryRead) {
  TestRuntime t;
  auto pair = peer::connected(t);
  std::thread server([&] {
    peer::read_head(pair.peer);
    testing::write_all(pair.peer, "HTTP/1.1 403 Forbidden\r\n\r\nbody");
  });
  auto errors = t.run([&]() -> io::Task<std::vector<std::string>> {
    auto o = options();
    o.v2ray_http_upgrade = true;
    o.v2ray_http_upgrade_fast_open = true;
    auto conn = co_await dial(std::move(pair.ours), std::move(o));
    std::vector<std::string> out;
    // A failed dial returns an empty list, which cannot equal the two errors expected.
    if (!conn) co_return out;
    std::array<std::uint8_t, 8> buf{};
    for (int i = 0; i < 2; ++i) {
      auto n = co_await (*conn)->read(buf);
      out.push_back(n ? "read" : n.error().message());
    }
    co_return out;
  }());
  server.join();
  EXPECT_EQ(errors, (std::vector<std::string>(2, "websocket: 非 101 Switching Protocols")));
}

TEST(WebSocketClient, EdParameterPlansEarlyData) {
  struct Case {
    const char* path;
    std::int32_t max;
    const char* header;
    EarlyDataPlan want;
  };
  // An ed that parses as an integer leaves the path, replaces the configured maximum, even with 0
  // or -5, and sets the header name; the remaining parameters come out sorted, b=2 and a=1 as
  // a=1&b=2. A value that does not parse, or the name in capitals, leaves path, maximum and header
  // as given.
  const Case cases[] = {
      {"/ws?ed=2048", 0, "X-Ed", {"/ws", 2048, "Sec-WebSocket-Protocol"}},
      {"/ws?b=2&ed=2048&a=1", 0, "", {"/ws?a=1&b=2", 2048, "Sec-WebSocket-Protocol"}},
      {"/ws?ed=abc", 16, "X-Ed", {"/ws?ed=abc", 16, "X-Ed"}},
      {"/ws?ed=", 16, "", {"/ws?ed=", 16, ""}},
      {"/ws?ed=0", 64, "", {"/ws", 0, "Sec-WebSocket-Protocol"}},
      {"/ws?ed=-5", 64, "", {"/ws", -5, "Sec-WebSocket-Protocol"}},
      {"/ws?ED=9", 0, "", {"/ws?ED=9", 0, ""}},
  };
  for (const Case& c : cases) {
    const EarlyDataPlan got = plan_early_data(c.path, c.max, c.header);
    EXPECT_EQ(got.path, c.want.path) << c.path;
    EXPECT_EQ(got.max_early_data, c.want.max_early_data) << c.path;
    EXPECT_EQ(got.header, c.want.header) << c.path;
  }
}

}  // namespace
}  // namespace vexa::stream::websocket
