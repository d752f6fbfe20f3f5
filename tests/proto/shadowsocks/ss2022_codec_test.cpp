// The 2022 stream codec against the EVP reference and the BLAKE3 subkey:
// the request's headers, padding and head budget, and the response checks
// a server's bytes meet.
#include "proto/shadowsocks/ss2022_codec.hpp"

#include <gtest/gtest.h>

#include "proto/shadowsocks/codec_drive.hpp"
#include "support/hex.hpp"

namespace vexa::proto::shadowsocks::ss2022_codec_test {
namespace {

using test::be16;
using test::bytes_of;
using test::joined;
using test::OracleWriter;

// Plays the server around a client's Ss2022Codec: open_request unseals what the codec sends, and
// Response with an OracleWriter seals what a server would answer. Salt, timestamp and padding
// length are handed to the codec, so its output is repeatable byte for byte. Both directions
// derive their key from the same PSK, each with its own salt. Every seal uses up one nonce, so
// units must be sealed in the order they travel: header, first chunk, later chunks.
constexpr std::string_view kMethod = "2022-blake3-aes-128-gcm";
constexpr std::string_view kPsk = "AAECAwQFBgcICQoLDA0ODw==";  // 00 .. 0f
// Every byte is different, so a wrong byte order or a cut value shows in the header, which carries
// it as 01 02 up to 08.
constexpr std::uint64_t kTimestamp = 0x0102030405060708;
// One type byte, four of address and two of port (0x03f1 = 3 * 256 + 241 = 1009), which make the 7
// in the header sums below.
const base::Bytes kDestination = testing::hex("01 7f000001 03f1");  // 127.0.0.1:1009
// The request's salt, which a response must also echo to be accepted.
const base::Bytes kSalt(16, 0xa5);

// A PSK of the wrong length passes both steps here; it is refused only when the first frame is
// sealed, and the wrong-key test below relies on that.
Ss2022Codec make_codec(std::size_t padding = 123, std::string_view psk = kPsk) {
  auto keys = method_keys(kMethod, psk);
  EXPECT_TRUE(keys.has_value());
  auto codec = Ss2022Codec::create(*keys, kSalt, kDestination, kTimestamp, padding);
  EXPECT_TRUE(codec.has_value());
  return std::move(*codec);
}

// The output's size sets the subkey's length, 16 for this AES-128 method.
base::Bytes subkey(base::ConstByteSpan salt) {
  base::Bytes out(16);
  session_subkey_2022(*master_key(kMethod, kPsk), salt, out);
  return out;
}

// The request's plaintext headers as a server opens them.
struct OpenedRequest {
  // 11 bytes: the type, 8 of timestamp and 2 for the length of the variable header.
  base::Bytes fixed;
  // Destination, 2 bytes of padding length, the padding, then the first payload bytes.
  base::Bytes variable;
  std::size_t rest_at = 0;  // where the chunks after the headers start
};

// The wire starts with 16 bytes of salt, then the fixed header as 11 bytes and a 16-byte tag, so
// the variable header begins at 43. When a tag fails, the fields stay empty and the caller's
// comparisons fail.
OpenedRequest open_request(const base::Bytes& wire) {
  OpenedRequest out;
  const base::Bytes key = subkey(base::ConstByteSpan(wire).first(16));
  EXPECT_TRUE(std::equal(kSalt.begin(), kSalt.end(), wire.begin()));
  auto fixed = test::evp_open(AeadKind::Aes128Gcm, key, test::nonce_at(0), base::ConstByteSpan(wire).subspan(16, 27));
  EXPECT_TRUE(fixed.has_value());
  if (!fixed) return out;
  out.fixed = *fixed;
  // Big-endian and without the tag, hence the 16 added below. With 100 payload bytes and 123 of
  // padding it is 7 + 2 + 123 + 100 = 232, and the headers end at 43 + 232 + 16 = 291.
  const std::size_t v = std::size_t{(*fixed)[9]} << 8 | (*fixed)[10];
  auto var = test::evp_open(AeadKind::Aes128Gcm, key, test::nonce_at(1), base::ConstByteSpan(wire).subspan(43, v + 16));
  EXPECT_TRUE(var.has_value());
  if (var) out.variable = *var;
  out.rest_at = 43 + v + 16;
  return out;
}

// Payloads under 900 bytes get the padding, and from 900 on there is none. The longest row fills
// the budget exactly: 43 + 7 + 2 + 32700 + 16 = 32768.
TEST(Ss2022Codec, RequestHeadersPaddingAndTheHeadBudget) {
  struct Case {
    std::size_t n;
    std::size_t padding;  // zero bytes expected in the variable header
    std::size_t in_head;  // payload bytes the variable header carries
  };
  const Case cases[] = {
      {1000, 0, 1000}, {900, 0, 900}, {899, 123, 899}, {100, 123, 100}, {40000, 0, 32741 - 16 - 7 - 18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    auto codec = make_codec();
    const base::Bytes payload(c.n, 0x61);
    // Before the first frame this limit is the room left in the variable header, so it must be
    // asked before sealing; afterwards it is the limit of an ordinary chunk.
    const std::size_t take = std::min(c.n, codec.max_payload());
    EXPECT_EQ(take, c.in_head);
    const auto wire = test::seal_frame(codec, base::ConstByteSpan(payload).first(take));
    ASSERT_TRUE(wire.has_value());
    const auto req = open_request(*wire);
    EXPECT_EQ(req.fixed, joined({{0x00}, testing::hex("0102030405060708"), be16(7 + 2 + c.padding + c.in_head)}));
    EXPECT_EQ(req.variable,
              joined({kDestination, be16(c.padding), base::Bytes(c.padding, 0), base::Bytes(c.in_head, 0x61)}));
    EXPECT_EQ(req.rest_at, wire->size());
    // Within 32 KiB the salt and both headers travel.
    EXPECT_LE(wire->size(), 32768u);
    // Then pieces of at most 32734 bytes under the nonces after the headers.
    EXPECT_EQ(codec.max_payload(), 32734u);
    // Starts at nonce 2 because the two headers used 0 and 1.
    OracleWriter peer{AeadKind::Aes128Gcm, subkey(kSalt), 2};
    // Only the 40000-byte row has something left, 7300 bytes. The others seal an empty piece,
    // which must still be a sealed zero length followed by a bare tag.
    const base::Bytes piece(std::min<std::size_t>(c.n - take, 32734), 0x62);
    const auto next = test::seal_frame(codec, piece);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, peer.chunk(piece));
  }
}

TEST(Ss2022Codec, APskThatIsNoKeyFailsTheFirstFrame) {
  // Base64 of 32 bytes for an AES-128 method: loads, refuses to seal.
  auto codec = make_codec(1, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  const auto wire = test::seal_frame(codec, bytes_of("x"));
  ASSERT_FALSE(wire.has_value());
  EXPECT_EQ(wire.error().message(), "ss2022 conn: PSK base64 解码失败");
}

// A server's response: salt, sealed header, first chunk, then chunks.
struct Response {
  // Differs from the request's salt, so the two directions have different keys although both count
  // nonces from 0.
  base::Bytes salt = base::Bytes(16, 0x3c);
  std::uint8_t type = 1;
  base::Bytes echo = kSalt;

  OracleWriter writer() const { return OracleWriter{AeadKind::Aes128Gcm, subkey(salt)}; }
  // Takes the writer by reference because the header uses nonce 0 and the first chunk nonce 1, and
  // later chunks go on from there. The first chunk has no sealed length of its own; the header
  // carries it. An empty one is still sent, as a bare tag. The timestamp is zero, and the codec
  // accepts it.
  base::Bytes head(OracleWriter& w, std::string_view first) const {
    const auto header = w.seal(joined({{type}, base::Bytes(8, 0), echo, be16(first.size())}));
    return joined({salt, header, w.seal(bytes_of(first))});
  }
};

TEST(Ss2022Codec, ResponseChecksAndChunks) {
  struct Case {
    std::string what;
    Response response;
    std::string first;
    std::function<base::Bytes(OracleWriter&)> chunks;
    std::vector<std::string> payloads;
    std::string error;
  };
  base::Bytes wrong_echo = kSalt;
  // A single changed bit in the last byte shows that the echo is compared to its end.
  wrong_echo.back() ^= 1;
  const auto none = [](OracleWriter&) { return base::Bytes{}; };
  const Case cases[] = {
      {"a first chunk and two more",
       {},
       "hi",
       [](OracleWriter& w) {
         // Braced lists are evaluated from left to right, so the chunks take their nonces in wire
         // order.
         return joined({w.chunk(bytes_of("abc")), w.chunk(bytes_of("d"))});
       },
       {"hi", "abc", "d"},
       ""},
      {"an empty first chunk, then one", {}, "", [](OracleWriter& w) { return w.chunk(bytes_of("x")); }, {"x"}, ""},
      {"an empty chunk in mid-stream is skipped",
       {},
       "a",
       [](OracleWriter& w) {
         return joined({w.chunk(bytes_of("")), w.chunk(bytes_of("b"))});
       },
       {"a", "b"},
       ""},
      {"the whole 16-bit length",
       {},
       "a",
       [](OracleWriter& w) { return w.chunk(base::Bytes(65535, 0x7a)); },
       {"a", std::string(65535, 'z')},
       ""},
      {"type 0", {.type = 0}, "a", none, {}, "ss2022: 响应头类型应为 1，得 0"},
      {"type 7", {.type = 7}, "a", none, {}, "ss2022: 响应头类型应为 1，得 7"},
      {"another salt echoed",
       {.echo = wrong_echo},
       "a",
       none,
       {},
       "ss2022: 响应回显 request-salt 与本连接 salt 不一致"},
      {"a bad chunk tag",
       {},
       "a",
       [](OracleWriter& w) {
         auto c = w.chunk(bytes_of("abc"));
         // Breaks the tag of the second payload only; the first has already been opened and is
         // still expected.
         c.back() ^= 1;
         return c;
       },
       {"a"},
       "ss2022 conn: AEAD seal/open 失败"},
  };
  for (const auto& c : cases) {
    for (const std::size_t room : test::kReaderRooms) {
      SCOPED_TRACE(c.what + ", room " + std::to_string(room));
      // Codec and writer both count nonces, so each room needs a new pair and freshly sealed
      // bytes.
      auto codec = make_codec();
      OracleWriter w = c.response.writer();
      const auto head = c.response.head(w, c.first);
      test::expect_opens(codec, joined({head, c.chunks(w)}), c.payloads, c.error, room);
    }
  }
}

// Only the sealed length 65535 follows the head, without its payload. The limit then rises from
// 32768 to 65535 plus the 16-byte tag, and the codec reports that it stands inside a frame, which
// is not an error.
TEST(Ss2022Codec, TheReadRoomGrowsOnlyForALongChunk) {
  auto codec = make_codec();
  Response r;
  OracleWriter w = r.writer();
  EXPECT_EQ(codec.max_frame(), 32768u);
  const auto head = r.head(w, "");
  auto got = test::open_all(codec, joined({head, w.seal(be16(65535))}));
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(codec.max_frame(), 65535u + 16);
  EXPECT_TRUE(codec.mid_frame());
}

}  // namespace
}  // namespace vexa::proto::shadowsocks::ss2022_codec_test
