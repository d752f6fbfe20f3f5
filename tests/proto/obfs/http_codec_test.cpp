// The HTTP disguise: the upgrade request head byte for byte, and the
// server's response head passed over however its bytes arrive.
#include "proto/obfs/http_codec.hpp"

#include <gtest/gtest.h>

#include "proto/obfs/obfs_drive.hpp"

namespace vexa::proto::obfs {
namespace {

using test::drain;

// A key whose base64 needs both URL-safe characters: fb ff bf is "-_-_".
HttpObfsDraw url_safe_draw(unsigned minor, unsigned patch) {
  // The key is 16 bytes: five copies of the three-byte group fill indices 0 to 14 and encode to
  // twenty characters, and the byte left over encodes to "AA==". The expected header thus shows
  // that the padding is kept as well as the alphabet.
  HttpObfsDraw d;
  for (std::size_t i = 0; i + 3 <= 15; i += 3) {
    d.key[i] = 0xfb;
    d.key[i + 1] = 0xff;
    d.key[i + 2] = 0xbf;
  }
  d.key[15] = 0x00;
  d.curl_minor = minor;
  d.curl_patch = patch;
  return d;
}

TEST(HttpObfsRequest, HeadByteForByte) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::size_t body;
    unsigned minor, patch;
    std::string want;
  };
  // These lines don't depend on a row's inputs, because the rows share one key. What varies sits
  // in front: host, port, the two curl numbers and the body length.
  const std::string tail =
      "Connection: Upgrade\r\nSec-Websocket-Key: -_-_-_-_-_-_-_-_-_-_AA==\r\nUpgrade: websocket\r\n\r\n";
  const Case cases[] = {
      {"example.com", 8443, 5, 53, 1,
       "GET / HTTP/1.1\r\nHost: example.com:8443\r\nUser-Agent: curl/7.53.1\r\nContent-Length: 5\r\n" + tail},
      // Port 80 is left out of the Host, as a browser leaves it.
      {"example.com", 80, 1234, 0, 0,
       "GET / HTTP/1.1\r\nHost: example.com\r\nUser-Agent: curl/7.0.0\r\nContent-Length: 1234\r\n" + tail},
      {"h", 8080, 40000, 7, 1,
       "GET / HTTP/1.1\r\nHost: h:8080\r\nUser-Agent: curl/7.7.1\r\nContent-Length: 40000\r\n" + tail},
      // An empty first payload has no Content-Length at all.
      {"example.com", 8443, 0, 1, 0, "GET / HTTP/1.1\r\nHost: example.com:8443\r\nUser-Agent: curl/7.1.0\r\n" + tail},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http_obfs_request_head(c.host, c.port, url_safe_draw(c.minor, c.patch), c.body), c.want)
        << c.host << ":" << c.port << " " << c.body;
  }
}

TEST(HttpObfsRequest, TheHeadGoesInFrontOfTheFirstPayloadOnly) {
  // The codec and the free function get equal draws, so the function's result can serve as the
  // expected head here.
  HttpObfsCodec codec("example.com", 8443, url_safe_draw(53, 1));
  EXPECT_TRUE(codec.opening_pending());
  // The payload size is printed in Content-Length, so the head's own length depends on it. The
  // header room has to be asked for with the same size that is then sealed.
  const std::string head = http_obfs_request_head("example.com", 8443, url_safe_draw(53, 1), 5);
  ASSERT_EQ(codec.header_len(5), head.size());
  base::Bytes frame(head.size() + 5, 0);
  std::copy_n("hello", 5, frame.begin() + static_cast<std::ptrdiff_t>(head.size()));
  const base::ByteSpan all(frame);
  // The three spans are header room, payload and trailer. The last begins at the frame's end and
  // is empty, since this disguise adds nothing behind the payload.
  ASSERT_TRUE(codec.seal(all.first(head.size()), all.subspan(head.size()), all.subspan(frame.size())).has_value());
  EXPECT_EQ(test::text_of(frame), head + "hello");
  EXPECT_FALSE(codec.opening_pending());
  // Sealing, not asking for the length, ends the opening. From then on payloads travel bare, with
  // neither header nor trailer.
  EXPECT_EQ(codec.header_len(5), 0u);
  EXPECT_EQ(codec.trailer_len(5), 0u);
}

const std::string kResponseHead =
    "HTTP/1.1 101 Switching Protocols\r\nServer: nginx\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

TEST(HttpObfsResponse, TheHeadIsPassedOverWhereverItsBytesAreCut) {
  const std::string wire = kResponseHead + "0123456789";
  // Both ends are included: cut 0 makes the first arrival empty, and a cut at the full size makes
  // the second one empty.
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    // A codec remembers that it has passed the head, so each cut needs a new one.
    HttpObfsCodec codec("h", 80, {});
    const auto got = drain(codec, wire, {cut});
    EXPECT_EQ(got.error, "") << cut;
    EXPECT_EQ(got.payload, "0123456789") << cut;
    // Behind the head the stream has no frames, so it may end after any byte without counting as
    // cut short.
    EXPECT_FALSE(codec.mid_frame()) << cut;
  }
  // A head cut into many small pieces.
  std::vector<std::size_t> cuts;
  // Cuts at 1, 4, 7 and so on leave the head incomplete over many calls, each of which sees the
  // unopened bytes again from the start.
  for (std::size_t at = 1; at < wire.size(); at += 3) cuts.push_back(at);
  HttpObfsCodec codec("h", 80, {});
  EXPECT_EQ(drain(codec, wire, cuts).payload, "0123456789");
}

TEST(HttpObfsResponse, UntilTheHeadIsWholeNothingIsPayload) {
  for (std::size_t cut = 0; cut < kResponseHead.size(); ++cut) {
    HttpObfsCodec codec("h", 80, {});
    const auto got = drain(codec, std::string_view(kResponseHead).substr(0, cut));
    EXPECT_EQ(got.error, "") << cut;
    EXPECT_EQ(got.payload, "") << cut;
    // An incomplete head is not consumed piecemeal: the reader reports no frame and all bytes stay
    // with the caller.
    EXPECT_EQ(got.left, cut);
    // The end of the stream here is a cut, not the stream's end.
    EXPECT_TRUE(codec.mid_frame()) << cut;
    EXPECT_EQ(codec.cut_error().message(), "EOF");
  }
}

TEST(HttpObfsResponse, HostileHeads) {
  struct Case {
    std::string what;
    std::string wire;
    std::string error;  // empty: passes, the payload "x" after it
  };
  const std::string status = "HTTP/1.1 101 Switching Protocols\r\n";
  // The 4 is the closing "\r\n\r\n", so the limit is measured with the blank line included. The
  // status line takes 34 bytes and the field name 7, which for a total of 32768 leaves 32723
  // letters of padding. A total under 45 would wrap the unsigned subtraction.
  const auto padded_to = [&](std::size_t total) {
    const std::string field = "X-Pad: ";
    return status + field + std::string(total - status.size() - field.size() - 4, 'a') + "\r\n\r\n";
  };
  const Case cases[] = {
      {"a head of exactly 32 KiB", padded_to(kHttpObfsHeadLimit) + "x", ""},
      {"a head one byte longer", padded_to(kHttpObfsHeadLimit + 1) + "x", "EOF"},
      {"32 KiB with no blank line", status + std::string(kHttpObfsHeadLimit, 'a'), "EOF"},
      {"a status that is no number", "HTTP/1.1 abc OK\r\n\r\nx", "obfs http: "},
      {"no status line", "SSH-2.0-OpenSSH_9.2\r\n\r\nx", "obfs http: "},
  };
  for (const auto& c : cases) {
    HttpObfsCodec codec("h", 80, {});
    const auto got = drain(codec, c.wire);
    if (c.error.empty()) {
      EXPECT_EQ(got.error, "") << c.what;
      EXPECT_EQ(got.payload, "x") << c.what;
    } else {
      // Just the start of the message is compared, so the "obfs http: " rows fix the prefix and
      // leave the rest of the text free.
      EXPECT_EQ(got.error.substr(0, c.error.size()), c.error) << c.what << ": " << got.error;
      EXPECT_EQ(got.payload, "") << c.what;
    }
  }
}

}  // namespace
}  // namespace vexa::proto::obfs
