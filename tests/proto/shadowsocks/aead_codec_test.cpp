// The classic AEAD chunk codec against the EVP reference: the first
// flight's bytes, the chunk limits and nonce order, and what a peer's
// stream may hold (masked lengths, bad tags, empty chunks).
#include "proto/shadowsocks/aead_codec.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "proto/shadowsocks/codec_drive.hpp"
#include "support/hex.hpp"

namespace vexa::proto::shadowsocks::aead_codec_test {
namespace {

using test::be16;
using test::bytes_of;
using test::joined;
using test::OracleWriter;

// 127.0.0.1:18080 as SOCKS5 bytes.
const base::Bytes kDestination = testing::hex("01 7f000001 46a0");

base::Bytes salt_for(std::size_t n) {
  base::Bytes salt(n);
  // The bytes count up from a0, so a test can build the same salt again and give it to the
  // reference writer.
  std::iota(salt.begin(), salt.end(), std::uint8_t{0xa0});
  return salt;
}

AeadChunkCodec make_codec(std::string_view method, base::Bytes header = kDestination) {
  auto keys = method_keys(method, "pw");
  EXPECT_TRUE(keys.has_value());
  // The salt must be as long as the method's key, 16 bytes for aes-128-gcm and 32 for the other
  // two methods used here; another length is refused. The header is the address put in front of
  // the first payload.
  auto codec = AeadChunkCodec::create(*keys, salt_for((*keys)->key_len()), std::move(header));
  EXPECT_TRUE(codec.has_value());
  return std::move(*codec);
}

OracleWriter oracle(std::string_view method, base::ConstByteSpan salt) {
  const auto master = master_key(method, "pw");
  // The reference derives its subkey from the same password and the given salt, with the subkey as
  // long as the master key. Its writer counts nonces, so its chunks must be made in the order in
  // which the codec seals its own.
  return OracleWriter{aead_kind_from_method(method), test::evp_classic_subkey(*master, salt, master->size())};
}

TEST(SsAeadCodec, FirstFlightIsSaltThenTheAddressInTheFirstChunk) {
  for (const std::string_view method : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
    SCOPED_TRACE(method);
    auto codec = make_codec(method);
    const base::Bytes salt = salt_for(aead_key_len(aead_kind_from_method(method)));
    OracleWriter peer = oracle(method, salt);

    // The address shares the first chunk with the payload and counts against the chunk limit:
    // 16383 - 7 = 16376 bytes remain. After the first seal the full limit applies.
    EXPECT_EQ(codec.max_payload(), 0x3FFFu - kDestination.size());
    const auto first = test::seal_frame(codec, bytes_of("hello"));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, joined({salt, peer.chunk(joined({kDestination, bytes_of("hello")}))}));

    // Later chunks: no salt, no address, the next two nonces; their length,
    // payload and tag may lie apart.
    EXPECT_EQ(codec.max_payload(), 0x3FFFu);
    const auto second = test::seal_frame(codec, bytes_of("again"));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, peer.chunk(bytes_of("again")));
    ASSERT_TRUE(codec.seals_apart());
    // Here the payload is encrypted in place, while the sealed length and the tag go to buffers of
    // their own. Joined, they must equal the chunk laid out in one piece.
    base::Bytes head(kSealedLenSize), payload = bytes_of("apart"), tag(kTagLen);
    ASSERT_TRUE(codec.seal(head, payload, tag).has_value());
    EXPECT_EQ(joined({head, payload, tag}), peer.chunk(bytes_of("apart")));
  }
}

TEST(SsAeadCodec, TheNonceCarriesIntoItsSecondByte) {
  auto codec = make_codec("aes-128-gcm", {});
  OracleWriter peer = oracle("aes-128-gcm", salt_for(16));
  const base::Bytes one = {0x42};
  ASSERT_TRUE(test::seal_frame(codec, one).has_value());
  // The result is dropped, but the call is needed: it moves the reference's nonce on by two, as
  // sealing did in the codec. Skipping it would put the two out of step.
  peer.chunk(one);
  // Nonces 2 to 255, then the length of the next chunk takes 00 01 00...
  for (int i = 1; i < 128; ++i) {
    ASSERT_TRUE(test::seal_frame(codec, one).has_value());
    peer.chunk(one);
  }
  // A chunk takes one nonce for its length and one for its payload, so 1 + 127 chunks have used 0
  // to 255. The counter is little-endian, and 256 is the first value to reach the second byte.
  ASSERT_EQ(peer.nonce, 256u);
  EXPECT_EQ(test::nonce_at(256), testing::hex("0001 0000 0000 0000 0000 0000"));
  const auto next = test::seal_frame(codec, one);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, peer.chunk(one));
}

TEST(SsAeadCodec, ReadsWhatAPeerSends) {
  const std::string method = "chacha20-ietf-poly1305";
  // This salt differs from the one the codec was made with. The reader must take its key from the
  // salt at the front of the stream, not from its own.
  const base::Bytes server_salt(32, 0x5c);
  struct Case {
    std::string what;
    // The writer is passed by reference because each chunk advances its nonce. The calls inside a
    // braced list run from left to right, so chunks made there get their nonces in the order
    // written.
    std::function<base::Bytes(OracleWriter&)> chunks;
    std::vector<std::string> payloads;
    std::string error;
  };
  const Case cases[] = {
      {"two chunks",
       [](OracleWriter& w) {
         return joined({w.chunk(bytes_of("ab")), w.chunk(bytes_of("cde"))});
       },
       {"ab", "cde"},
       ""},
      {"the top two bits of a length are not the length",
       [](OracleWriter& w) { return w.chunk_claiming(0xC000 | 5, bytes_of("fives")); },
       {"fives"},
       ""},
      {"a bad payload tag",
       [](OracleWriter& w) {
         auto c = w.chunk(bytes_of("abc"));
         // The last byte belongs to the payload's tag. The length in front still opens correctly,
         // so the failure comes at the second step.
         c.back() ^= 1;
         return c;
       },
       {},
       "ss aead conn: AEAD seal/open 失败"},
      {"a bad length tag",
       [](OracleWriter& w) {
         auto c = w.chunk(bytes_of("abc"));
         // A sealed length is two bytes followed by its 16-byte tag, so index 3 lies in that tag
         // and the chunk fails before its payload is looked at.
         c[3] ^= 0x80;
         return c;
       },
       {},
       "ss aead conn: AEAD seal/open 失败"},
      {"an empty chunk",
       [](OracleWriter& w) {
         // The sealed zero length is authentic, yet it is refused with nothing behind it. The
         // chunk before it has already been delivered and stays so.
         return joined({w.chunk(bytes_of("x")), w.seal(be16(0))});
       },
       {"x"},
       "ss aead conn: 非法的零长度块"},
      {"chunks in the wrong nonce order",
       [](OracleWriter& w) {
         auto a = w.chunk(bytes_of("a"));
         auto b = w.chunk(bytes_of("b"));
         // Chunk b was sealed with nonces 2 and 3 but arrives where the reader expects 0 and 1, so
         // its length fails to open.
         return joined({b, a});
       },
       {},
       "ss aead conn: AEAD seal/open 失败"},
  };
  for (const auto& c : cases) {
    for (const std::size_t room : test::kReaderRooms) {
      SCOPED_TRACE(c.what + ", room " + std::to_string(room));
      // Codec and writer are made anew for each room, since both hold nonces that the previous run
      // has moved on.
      auto codec = make_codec(method);
      OracleWriter peer = oracle(method, server_salt);
      test::expect_opens(codec, joined({server_salt, c.chunks(peer)}), c.payloads, c.error, room);
    }
  }
}

TEST(SsAeadCodec, AnyPrefixOfAStreamOpensWithoutError) {
  const base::Bytes server_salt(16, 0x33);
  OracleWriter peer = oracle("aes-128-gcm", server_salt);
  const base::Bytes wire = joined({server_salt, peer.chunk(bytes_of("abc")), peer.chunk(bytes_of("defg"))});
  for (std::size_t cut = 0; cut < wire.size(); ++cut) {
    auto codec = make_codec("aes-128-gcm");
    const auto got = test::open_all(codec, base::Bytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(cut)));
    EXPECT_EQ(got.error, "") << cut;
    // The first chunk is whole after the 16-byte salt, the 18-byte sealed length, 3 bytes of
    // payload and a 16-byte tag, at 53 bytes. The loop stops short of the full stream, so the
    // second chunk is never complete and the count stays at one.
    const std::size_t whole = cut >= 16 + 18 + 3 + 16 ? 1 : 0;
    EXPECT_EQ(got.payloads.size(), whole) << cut;
  }
}

TEST(SsAeadCodec, ASaltOfTheWrongLengthIsRefused) {
  auto keys = method_keys("aes-256-gcm", "pw");
  ASSERT_TRUE(keys.has_value());
  // This method needs 32 bytes of salt. The refusal comes when the codec is created, before
  // anything could be sealed.
  const auto codec = AeadChunkCodec::create(*keys, base::Bytes(16), {});
  ASSERT_FALSE(codec.has_value());
  EXPECT_EQ(codec.error().debug(), "KeyLength { want: 32, got: 16 }");
}

}  // namespace
}  // namespace vexa::proto::shadowsocks::aead_codec_test
