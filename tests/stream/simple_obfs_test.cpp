// The simple-obfs layers as a stream: the first flight as the server gets
// it (the disguise and the first bytes, an empty first write, a long one in
// records), and the server's bytes read back in segments cut anywhere, its
// ends and failures.
#include "stream/simple_obfs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/counting_rand.hpp"
#include "support/inert_stream_conn.hpp"
#include "support/test_runtime.hpp"

namespace vexa::stream::obfs_layer_test {
namespace {

using base::BaseError;
using base::Bytes;
using io::Task;
using proto::shadowsocks::ObfsMode;
using proto::shadowsocks::ObfsSettings;

// Serves fixed bytes in reads that end at the given offsets, then `end`
// (an error text, or "0" for a read of 0); keeps all that is written and
// each inner write's size.
class ObfsPeerConn final : public vexa::testing::InertStreamConn {
 public:
  // The cuts are offsets into `bytes` where a read has to stop; their order does not matter, and
  // one at 0 or at the very end changes nothing.
  ObfsPeerConn(std::string bytes, std::vector<std::size_t> cuts, std::string end = "EOF")
      : bytes_(std::move(bytes)), cuts_(std::move(cuts)), end_(std::move(end)) {}

  Task<base::Result<std::size_t>> read(base::ByteSpan out) override {
    // Once all bytes are served, each further read gives the same end again. With no bytes at all,
    // the first read already gives it.
    if (at_ == bytes_.size()) {
      if (end_ == "0") co_return std::size_t{0};
      if (end_ == "EOF") co_return base::fail(BaseError::eof());
      co_return base::fail(BaseError::message(end_));
    }
    // A read stops at the nearest cut past the current offset, so no read spans one. With cuts {3,
    // 40} and enough room in `out`, the reads end at 3, at 40 and then at the end of the bytes.
    std::size_t stop = bytes_.size();
    for (std::size_t cut : cuts_)
      if (cut > at_) stop = std::min(stop, cut);
    const std::size_t n = std::min(out.size(), stop - at_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
    at_ += n;
    co_return n;
  }
  // A read of 0 leaves the buffer as it was and still counts as success, so a caller sees that end
  // only by the buffer not growing.
  Task<base::Result<>> read_buffer(base::Buffer& buf) override {
    auto n = co_await read(buf.free_bytes());
    if (!n) co_return base::fail(n.error());
    buf.extend(*n);
    co_return base::Result<>{};
  }
  Task<base::Result<std::size_t>> write(base::ConstByteSpan in) override {
    (*written_).append(in.begin(), in.end());
    writes_->push_back(in.size());
    co_return in.size();
  }

  // Shared, because the connection itself is moved into the layer under test; the test keeps its
  // own handle to what was written.
  std::shared_ptr<std::string> written_ = std::make_shared<std::string>();
  std::shared_ptr<std::vector<std::size_t>> writes_ = std::make_shared<std::vector<std::size_t>>();

 private:
  std::string bytes_;
  std::vector<std::size_t> cuts_;
  std::string end_;
  std::size_t at_ = 0;
};

class StillClock final : public base::WallClock {
 public:
  // Wider than 32 bits on purpose of the check on the hello: only the low half, 0x456789ab, may
  // show up there.
  std::int64_t unix_time_now() const override { return 0x123456789ab; }
  std::int64_t unix_time_micros() const override { return 0; }
};

struct Layer {
  std::unique_ptr<io::StreamConn> conn;
  std::shared_ptr<std::string> written;
  std::shared_ptr<std::vector<std::size_t>> writes;
};

Layer layer(ObfsMode mode, std::string server_bytes = {}, std::vector<std::size_t> cuts = {}, std::string end = "EOF") {
  auto peer = std::make_unique<ObfsPeerConn>(std::move(server_bytes), std::move(cuts), std::move(end));
  // The two handles must be copied out before `peer` is moved into the wrapper below.
  Layer l{nullptr, peer->written_, peer->writes_};
  // Both locals end when this function returns, while the connection is used afterwards. The
  // helper therefore works only if the wrap call keeps no reference to them.
  vexa::testing::CountingRand rand(0xf8);
  StillClock clock;
  l.conn = wrap_simple_obfs(std::move(peer), ObfsSettings{mode, "example.com"}, 8443, rand, clock);
  return l;
}

base::ConstByteSpan span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads of `chunk` bytes until one fails or gives 0: "<a>|<b>|...|<end>".
Task<std::string> reads_of(io::StreamConn& conn, std::size_t chunk) {
  // The bars show where each read ended, so a test checks the sizes of the reads as well as the
  // bytes. `chunk` must be above 0, since a read into no room would look like the end.
  std::string out;
  for (;;) {
    std::string buf(chunk, '\0');
    auto n = co_await conn.read(base::ByteSpan(reinterpret_cast<std::uint8_t*>(buf.data()), chunk));
    if (!n) co_return out + n.error().message();
    if (*n == 0) co_return out + "0";
    out += buf.substr(0, *n) + "|";
  }
}

TEST(SimpleObfsLayer, HttpFirstFlightsAsTheServerGetsThem) {
  // The draws: key f8..07, then 08 % 54 = 8 and 09 % 2 = 1.
  proto::obfs::HttpObfsDraw draw;
  // This has to match the source that `layer` seeds with 0xf8. The cast wraps at a byte: i = 7
  // gives ff, i = 8 gives 00 and i = 15 gives 07.
  for (std::size_t i = 0; i < 16; ++i) draw.key[i] = static_cast<std::uint8_t>(0xf8 + i);
  draw.curl_minor = 8;
  draw.curl_patch = 1;
  struct Case {
    std::vector<std::string> writes;
    std::string want;
  };
  // The length given to the head is that of the first write alone: 5 for "hello", not 10. The
  // second write follows the first as plain bytes, with no head of its own.
  const Case cases[] = {
      {{"hello", "world"}, proto::obfs::http_obfs_request_head("example.com", 8443, draw, 5) + "helloworld"},
      // An empty first write still sends the head, with no length.
      {{"", "abc"}, proto::obfs::http_obfs_request_head("example.com", 8443, draw, 0) + "abc"},
  };
  for (const auto& c : cases) {
    vexa::testing::TestRuntime t(1);
    // Each case needs a new layer, as the head goes out only with the first write of a connection.
    Layer l = layer(ObfsMode::Http);
    const std::string got = t.run([&]() -> Task<std::string> {
      for (const auto& w : c.writes) {
        auto n = co_await l.conn->write(span_of(w));
        // The count must be that of the caller's bytes; the head that went out with them is not
        // part of it.
        if (!n || *n != w.size()) co_return "write failed";
      }
      co_return *l.written;
    }());
    EXPECT_EQ(got, c.want);
  }
}

TEST(SimpleObfsLayer, TlsSendsNothingForAnEmptyWriteAndALongOneInRecords) {
  vexa::testing::TestRuntime t(1);
  Layer l = layer(ObfsMode::Tls);
  const std::string payload(40000, 'p');
  const bool ok = t.run([&]() -> Task<bool> {
    // Unlike in HTTP mode, an empty first write reports 0 and puts nothing on the stream, so the
    // hello is still to come and can carry the first bytes of the next write.
    auto empty = co_await l.conn->write({});
    if (!empty || *empty != 0 || !l.written->empty()) co_return false;
    base::Buffer buf = base::Buffer::with_size(payload.size());
    std::copy(payload.begin(), payload.end(), buf.free_bytes().begin());
    buf.extend(payload.size());
    co_return (co_await l.conn->write_buffer(std::move(buf))).has_value();
  }());
  ASSERT_TRUE(ok);
  const std::string& w = *l.written;
  // The hello is held to 16384 bytes in all: its ticket takes 16156.
  const std::size_t ticket = 16384 - 217 - 11;
  const std::size_t hello = 16384;
  // The 40000 bytes split into 16156 in the ticket, a full record of 16384 and the 7460 left over,
  // each record behind 5 bytes of header. The assert also stops the test before the offsets below
  // could run past the end.
  ASSERT_EQ(w.size(), hello + 5 + 16384 + 5 + 7460);
  const auto be16 = [&](std::size_t at) {
    // Each char is made unsigned before it is widened, or a byte of 0x80 and up could turn
    // negative. Here 3f 1c gives 0x3f1c = 16156.
    return std::size_t{static_cast<std::uint8_t>(w[at])} << 8 | static_cast<std::uint8_t>(w[at + 1]);
  };
  EXPECT_EQ(w.substr(0, 3), "\x16\x03\x01");
  // The ticket's length stands in the two bytes right before the ticket, which starts at 142.
  // After its 16156 bytes, 86 more bytes of the hello follow.
  EXPECT_EQ(be16(140), ticket);
  EXPECT_EQ(w.substr(142, ticket), payload.substr(0, ticket));
  // The time's low 32 bits, then the random from the source.
  EXPECT_EQ(w.substr(11, 5), "\x45\x67\x89\xab\xf8");
  // The explicit count of 5 is needed because the last byte is zero; without it the string would
  // end after four bytes. The length 0x4000 is 16384.
  EXPECT_EQ(w.substr(hello, 5), std::string("\x17\x03\x03\x40\x00", 5));
  EXPECT_EQ(w.substr(hello + 5, 16384), payload.substr(ticket, 16384));
  // 0x1d24 is 7460, the rest of the payload.
  EXPECT_EQ(w.substr(hello + 5 + 16384, 5), std::string("\x17\x03\x03\x1d\x24", 5));
  EXPECT_EQ(w.substr(hello + 5 + 16384 + 5), payload.substr(ticket + 16384));
  // The hello and each record go down in one inner write apiece, a record's header together with
  // its payload.
  EXPECT_EQ(*l.writes, (std::vector<std::size_t>{hello, 5 + 16384, 5 + 7460}));
}

// The head is 77 bytes long, so the cuts at 3 and 40 used below both fall inside it, and its first
// 30 bytes end within the status line.
const std::string kHead = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";

TEST(SimpleObfsLayer, HttpReadsAfterTheHeadWhereverItIsCut) {
  struct Case {
    std::string what;
    std::string wire;
    std::vector<std::size_t> cuts;
    std::size_t chunk;
    std::string end;
    std::string want;
  };
  // Body bytes that come together with the head must not be lost, and are handed out in pieces of
  // the caller's size: ten bytes read by four give 4, 4 and 2. A read of 0 is passed on as such
  // after the head, but becomes EOF while the head is incomplete. Other errors keep their text in
  // both places.
  const Case cases[] = {
      {"head and ten bytes together, read by four", kHead + "0123456789", {}, 4, "0", "0123|4567|89|0"},
      {"the head alone, the body next", kHead + "body", {kHead.size()}, 64, "0", "body|0"},
      {"the head split in three", kHead + "xy", {3, 40}, 64, "0", "xy|0"},
      {"the end before the blank line", kHead.substr(0, 30), {}, 64, "0", "EOF"},
      {"the end before any byte", "", {}, 64, "0", "EOF"},
      {"an error before the head", "HTTP/1.1 101", {}, 64, "connection reset", "connection reset"},
      {"an error after the body", kHead + "ab", {}, 64, "connection reset", "ab|connection reset"},
  };
  for (const auto& c : cases) {
    vexa::testing::TestRuntime t(1);
    Layer l = layer(ObfsMode::Http, c.wire, c.cuts, c.end);
    EXPECT_EQ(t.run(reads_of(*l.conn, c.chunk)), c.want) << c.what;
  }
}

// Builds the server's side: 105 bytes up to the first record's length, then the records. Only
// later records get their own three-byte prefix, as the first one's length follows the opening
// bytes directly. The first payload thus starts at offset 107.
std::string tls_server_bytes(const std::vector<std::string>& records) {
  std::string wire(103, 'S');
  wire += "\x17\x03";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) wire += "\x17\x03\x03";
    // The length is two bytes, high one first: 300 goes out as 01 2c. A record has to stay below
    // 65536 bytes to fit.
    wire += static_cast<char>(records[i].size() >> 8);
    wire += static_cast<char>(records[i].size() & 0xff);
    wire += records[i];
  }
  return wire;
}

TEST(SimpleObfsLayer, TlsReadsRecordsWhereverTheyAreCut) {
  const std::string rec(300, 'r');
  // The empty record in the middle must be skipped: handed on as a read of 0, it would look like
  // the end and "tail" would be lost.
  const std::string wire = tls_server_bytes({rec, "", "tail"});
  std::string want;
  for (int i = 0; i < 3; ++i) want.append(rec, 0, 100).append("|");
  want.append("tail|0");
  // Tries every split of the 421 bytes in two. The wanted text is the same for all of them, so a
  // cut inside a record must not shorten a read: the 300 bytes still come as three times 100.
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    vexa::testing::TestRuntime t(1);
    Layer l = layer(ObfsMode::Tls, wire, {cut}, "0");
    EXPECT_EQ(t.run(reads_of(*l.conn, 100)), want) << cut;
  }
}

TEST(SimpleObfsLayer, TlsEndsAndFailures) {
  struct Case {
    std::string what;
    std::string wire;
    std::string end;
    std::string want;
  };
  const std::string whole = tls_server_bytes({"abc"});
  // The whole wire is 110 bytes: 50 ends in the opening filler, 106 after one of the two length
  // bytes, and 108 after the "a" of "abc". That "a" is not handed out, since a record must be
  // complete first. Between records the end passes through as the peer gave it; inside one, a read
  // of 0 turns into EOF.
  const Case cases[] = {
      {"the end between records", whole, "0", "abc|0"},
      {"the end between records, as a socket gives it", whole, "EOF", "abc|EOF"},
      {"the end inside the server hello", whole.substr(0, 50), "0", "EOF"},
      {"the end inside a length", whole.substr(0, 106), "0", "EOF"},
      {"the end inside a record", whole.substr(0, 108), "0", "EOF"},
      {"an error inside a record", whole.substr(0, 108), "connection reset", "connection reset"},
      {"only empty records, then the end", tls_server_bytes({"", "", ""}), "0", "0"},
  };
  for (const auto& c : cases) {
    vexa::testing::TestRuntime t(1);
    Layer l = layer(ObfsMode::Tls, c.wire, {}, c.end);
    EXPECT_EQ(t.run(reads_of(*l.conn, 64)), c.want) << c.what;
  }
}

}  // namespace
}  // namespace vexa::stream::obfs_layer_test
