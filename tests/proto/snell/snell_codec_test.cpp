// Snell's pure codecs: the key schedule per version against Argon2id and
// the AEAD directly, the chunk stream's salt, empty chunk and zero lengths,
// the request head, the reply's steps, and the UDP frames both ways.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "crypto/argon2.hpp"
#include "proto/snell/chunk_codec.hpp"
#include "proto/snell/head.hpp"
#include "proto/snell/kdf.hpp"
#include "support/hex.hpp"

namespace vexa::proto::snell {
namespace {

namespace ss = shadowsocks;
using Bytes = std::vector<std::uint8_t>;
using vexa::testing::hex;

const Salt kSalt{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};

PskPtr psk_of(std::string_view text) { return std::make_shared<const base::Bytes>(text.begin(), text.end()); }

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One frame sealed by the codec: its header, payload and trailer in one
// buffer.
Bytes seal(SnellChunkCodec& codec, const Bytes& payload) {
  const std::size_t h = codec.header_len(payload.size());
  const std::size_t t = codec.trailer_len(payload.size());
  Bytes frame(h + payload.size() + t);
  std::copy(payload.begin(), payload.end(), frame.begin() + static_cast<std::ptrdiff_t>(h));
  base::ByteSpan all(frame);
  EXPECT_TRUE(codec.seal(all.first(h), all.subspan(h, payload.size()), all.subspan(h + payload.size())).has_value());
  return frame;
}

// The payload of the chunk at `at` opened with `cipher` (sealed length,
// then the sealed payload unless the length is 0); `at` moves past it.
Bytes open_chunk(ss::ChunkCipher& cipher, Bytes& wire, std::size_t& at) {
  base::ByteSpan len = base::ByteSpan(wire).subspan(at, ss::kSealedLenSize);
  EXPECT_TRUE(cipher.open(len));
  const std::size_t n = std::size_t{len[0]} << 8 | len[1];
  at += ss::kSealedLenSize;
  if (n == 0) return {};
  base::ByteSpan body = base::ByteSpan(wire).subspan(at, n + ss::kTagLen);
  EXPECT_TRUE(cipher.open(body));
  at += n + ss::kTagLen;
  return Bytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n));
}

// Version 1 keys ChaCha20-Poly1305 with the whole 32-byte tag, the others
// AES-128-GCM with its first 16 bytes; the salt is 16 bytes for all, and an
// empty write is a sealed zero length alone.
TEST(SnellCodec, EachVersionSealsUnderItsArgon2idKey) {
  struct Case {
    std::uint8_t version;
    ss::AeadKind kind;
    std::size_t key_len;
  };
  for (const Case c : {Case{1, ss::AeadKind::ChaCha20Poly1305, 32}, Case{2, ss::AeadKind::Aes128Gcm, 16},
                       Case{3, ss::AeadKind::Aes128Gcm, 16}}) {
    SCOPED_TRACE(int(c.version));
    SnellChunkCodec codec(psk_of("snell psk"), c.version, kSalt, ChunkUse::OneRequest);
    EXPECT_TRUE(codec.opening_pending());
    Bytes wire = seal(codec, text("hello"));
    const Bytes end = seal(codec, {});
    EXPECT_EQ(end.size(), ss::kSealedLenSize);
    wire.insert(wire.end(), end.begin(), end.end());
    ASSERT_EQ(wire.size(), kSaltLen + ss::kSealedLenSize + 5 + ss::kTagLen + ss::kSealedLenSize);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + kSaltLen), Bytes(kSalt.begin(), kSalt.end()));

    std::array<std::uint8_t, 32> tag{};
    ASSERT_TRUE(crypto::argon2id(text("snell psk"), kSalt, crypto::Argon2Cost{}, tag));
    auto cipher = ss::ChunkCipher::create(c.kind, base::ConstByteSpan(tag).first(c.key_len));
    ASSERT_TRUE(cipher.has_value());
    std::size_t at = kSaltLen;
    EXPECT_EQ(open_chunk(*cipher, wire, at), text("hello"));
    EXPECT_EQ(open_chunk(*cipher, wire, at), Bytes{});
    EXPECT_EQ(at, wire.size());
  }
}

// The server's direction through open(): its salt, a data chunk, then a
// zero length, which only a stream of successive requests takes as the end
// of an answer (and goes on after resume()).
TEST(SnellCodec, ZeroLengthEndsAnAnswerOnlyWhereRequestsFollow) {
  SnellChunkCodec server(psk_of("k"), 2, kSalt, ChunkUse::OneRequest);
  Bytes wire = seal(server, text("abc"));
  const Bytes zero = seal(server, {});
  const Bytes more = seal(server, text("de"));
  wire.insert(wire.end(), zero.begin(), zero.end());
  wire.insert(wire.end(), more.begin(), more.end());

  // Each use opened in place, then into a reader's buffer as the framed
  // stream does once a payload is whole.
  for (int way = 0; way < 6; ++way) {
    const ChunkUse use = std::array{ChunkUse::OneRequest, ChunkUse::Requests, ChunkUse::Conversation}[way % 3];
    const bool into = way >= 3;
    SCOPED_TRACE(std::to_string(int(use)) + (into ? " into" : " in place"));
    SnellChunkCodec client(psk_of("k"), 2, kSalt, use);
    EXPECT_EQ(client.separate_payloads(), use == ChunkUse::Conversation);
    Bytes in = wire;
    base::ByteSpan rest(in);
    Bytes room(16);
    std::string got;
    std::string failure;
    for (int guard = 0; !rest.empty() && guard < 16; ++guard) {
      const std::size_t ahead = client.payload_ahead(rest);
      auto opened = into ? client.open_into(rest, room) : client.open(rest);
      if (!opened) {
        failure = opened.error().message();
        break;
      }
      if (opened->frame_len == 0) {
        ASSERT_TRUE(client.at_end());
        got += "|end|";
        client.resume();
        continue;
      }
      EXPECT_EQ(opened->into, into && ahead > 0);
      const std::uint8_t* payload = opened->into ? room.data() : rest.data() + opened->payload_offset;
      got.append(payload, payload + opened->payload_len);
      rest = rest.subspan(opened->frame_len);
      if (client.at_end()) got += "|mark|";
    }
    if (use == ChunkUse::Requests) {
      EXPECT_EQ(got, "abc|mark||end|de");
      EXPECT_EQ(failure, "");
    } else {
      EXPECT_EQ(got, "abc");
      EXPECT_EQ(failure, "ss aead conn: 非法的零长度块");
    }
  }
}

TEST(SnellCodec, ForgedBytesAndShortSaltsAreRefused) {
  SnellChunkCodec server(psk_of("k"), 3, kSalt, ChunkUse::OneRequest);
  Bytes wire = seal(server, text("abc"));
  wire[kSaltLen + 3] ^= 1;  // inside the sealed length
  SnellChunkCodec client(psk_of("k"), 3, kSalt, ChunkUse::OneRequest);
  // Fewer bytes than a salt, then than a sealed length: more are awaited.
  EXPECT_EQ(client.open(base::ByteSpan(wire).first(kSaltLen - 1))->frame_len, 0u);
  EXPECT_EQ(client.open(base::ByteSpan(wire).first(kSaltLen))->frame_len, kSaltLen);
  base::ByteSpan rest = base::ByteSpan(wire).subspan(kSaltLen);
  EXPECT_EQ(client.open(rest.first(ss::kSealedLenSize - 1))->frame_len, 0u);
  auto refused = client.open(rest);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "ss aead conn: AEAD seal/open 失败");

  EXPECT_FALSE(session_cipher(text("k"), 2, base::ConstByteSpan(kSalt).first(15)).has_value());
  EXPECT_FALSE(session_cipher(text("k"), 4, kSalt).has_value());
  EXPECT_FALSE(version_traits(0).has_value());
  EXPECT_FALSE(version_traits(4).has_value());
}

TEST(SnellHead, RequestHeaders) {
  struct Case {
    std::uint8_t version;
    std::string host;
    std::uint16_t port;
    std::string want;  // hex, or the refusal
  };
  const std::string longest(255, 'a');
  const Case cases[] = {
      {2, "xx", 443,
       "0105000278780"
       "1bb"},
      {1, "xx", 443,
       "0101000278780"
       "1bb"},
      {3, "xx", 443,
       "0101000278780"
       "1bb"},
      {1, "", 0, "010100000000"},
      {3, "1.2.3.4", 53, "01010007312e322e332e340035"},
      {1, std::string(256, 'a'), 80, "fqdn too long"},
      {4, "xx", 443, "snell version error: 4"},
  };
  for (const Case& c : cases) {
    auto got = request_header(c.version, c.host, c.port);
    if (got) EXPECT_EQ(*got, hex(c.want)) << c.host;
    else EXPECT_EQ(got.error().message(), c.want) << c.host;
  }
  auto longest_ok = request_header(2, longest, 1);
  ASSERT_TRUE(longest_ok.has_value());
  EXPECT_EQ(longest_ok->size(), 255u + 6);
  EXPECT_EQ((*longest_ok)[3], 0xFF);
  EXPECT_EQ(udp_request_header(), hex("010600"));
}

// Each prefix of a reply: the bytes still wanted, or its refusal.
TEST(SnellHead, ReplySteps) {
  struct Case {
    std::string head;  // hex
    std::string want;  // a count, or the refusal
  };
  const Case cases[] = {
      {"", "1"},
      {"00", "0"},
      {"02", "2"},
      {"0207", "1"},
      {"020703", "3"},
      {"0207036162", "1"},
      {"020703616263", "server reported code: 7, message: abc"},
      {"02ff00", "server reported code: 255, message: "},
      {"020102ff61",
       "server reported code: 1, message: \xEF\xBF\xBD"
       "a"},
      {"01", "command not support"},
      {"03", "command not support"},
      {"ff", "command not support"},
  };
  for (const Case& c : cases) {
    auto got = reply_needs(hex(c.head));
    EXPECT_EQ(got ? std::to_string(*got) : got.error().message(), c.want) << c.head;
  }
}

TEST(SnellHead, UdpFrameHeads) {
  struct Case {
    base::SocksAddr dest;
    std::string want;
  };
  const Case cases[] = {
      {base::SocksAddr::from_host_port("abcdefghijk", 53), "010b6162636465666768696a6b0035"},
      {base::SocksAddr::from_host_port("1.2.3.4", 443),
       "01000401020304"
       "01bb"},
      {base::SocksAddr::from_host_port("::1", 1), "010006000000000000000000000000000000010001"},
  };
  for (const Case& c : cases) {
    auto socks = c.dest.to_bytes();
    ASSERT_TRUE(socks.has_value());
    EXPECT_EQ(udp_frame_head(*socks), hex(c.want)) << c.dest.to_string();
  }
  // A frame stays one chunk.
  EXPECT_EQ(udp_piece_len(15), 16368u);
}

TEST(SnellHead, UdpResponses) {
  struct Case {
    std::string chunk;  // hex
    std::string want;   // "<source> <payload offset>" or the error's text and name
  };
  const Case cases[] = {
      {"047f0000010035706f6e67", "127.0.0.1:53 7"},
      {"047f0000010035", "127.0.0.1:53 7"},
      {"0600000000000000000000000000000001"
       "01bb"
       "ff",
       "[::1]:443 19"},
      {"", "insufficient UDP length InsufficientLength"},
      {"04", "insufficient UDP length InsufficientLength"},
      {"047f00000100", "insufficient UDP length InsufficientLength"},
      {"06000000000000000000000000000000"
       "01bb",
       "insufficient UDP length InsufficientLength"},
      {"057f0000010035", "ip version invalid IpVersionInvalid"},
      {"00", "ip version invalid IpVersionInvalid"},
      {"01", "ip version invalid IpVersionInvalid"},
  };
  for (const Case& c : cases) {
    auto got = parse_udp_response(hex(c.chunk));
    const std::string text =
        got ? got->source.to_string() + " " + std::to_string(got->payload_offset)
            : std::string(udp_error_text(got.error())) + " " + std::string(udp_error_name(got.error()));
    EXPECT_EQ(text, c.want) << c.chunk;
  }
  EXPECT_EQ(udp_error_name(SnellUdpError::RemoteAddressInvalid), "RemoteAddressInvalid");
  EXPECT_EQ(udp_conn_error(SnellUdpError::IpVersionInvalid).message(), "snell udp conn: ip version invalid");
  EXPECT_EQ(udp_conn_error(SnellUdpError::InsufficientLength).message(), "snell udp conn: insufficient UDP length");
}

}  // namespace
}  // namespace vexa::proto::snell
