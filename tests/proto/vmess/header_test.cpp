// The VMess key derivation against node's nested HMAC, AuthIDs at the edges
// of the time window, header sizes per address kind and padding, and the
// response checks in the order a client makes them.
#include "proto/vmess/header.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/fnv.hpp"
#include "base/wire.hpp"
#include "crypto/aead.hpp"
#include "proto/vmess/auth_id.hpp"
#include "proto/vmess/kdf.hpp"
#include "support/hex.hpp"

namespace vexa::build_paths {
// Directory of the key derivation vectors. The KDF test adds "/kdf.txt" itself.
extern const char vmess_data_dir[];
}

namespace vexa::proto::vmess {
namespace {

using testing::hex;

// Fills a key with consecutive byte values from start, wrapping at 256: key16(0x10) is 0x10 to
// 0x1f. Keys with different starts differ at each position, so a swapped key and IV would show up
// in a comparison.
Key16 key16(std::uint8_t start) {
  Key16 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(start + i);
  return k;
}

TEST(VmessKdf, MatchesNestedHmacOfNode) {
  std::ifstream in(std::string(build_paths::vmess_data_dir) + "/kdf.txt");
  ASSERT_TRUE(in);
  std::string line;
  // A file without rows would run the loop zero times and pass; this flag turns that into a
  // failure.
  bool any = false;
  while (std::getline(in, line)) {
    SCOPED_TRACE(line);
    std::istringstream row(line);
    std::string key_hex, path_hex, want_hex;
    // Columns are split at white space: key, comma-separated path elements, expected digest. A row
    // with an empty path would shift the digest into path_hex, so each row needs at least one
    // element.
    row >> key_hex >> path_hex >> want_hex;
    std::vector<base::Bytes> elements;
    std::istringstream parts(path_hex);
    for (std::string part; std::getline(parts, part, ',');) elements.push_back(hex(part));
    // These spans only borrow the bytes held by elements, which has to stay alive and unchanged
    // until kdf returns.
    std::vector<base::ConstByteSpan> path(elements.begin(), elements.end());
    const auto key = hex(key_hex);
    // A fixed-size span built from a pointer cannot verify the length behind it, so a short key
    // has to stop the test here.
    ASSERT_EQ(key.size(), 16u);
    const auto got = kdf(std::span<const std::uint8_t, 16>(key.data(), 16), path);
    EXPECT_EQ(base::Bytes(got.begin(), got.end()), hex(want_hex));
    any = true;
  }
  EXPECT_TRUE(any);
}

TEST(VmessAuthId, TimeWindowReplayAndUsers) {
  const CommandKey alice = cmd_key("alice"), bob = cmd_key("bob");
  const std::array<std::uint8_t, 4> rnd{1, 2, 3, 4};
  const std::uint64_t sent = 1'700'000'000;
  // The skew is the receiver's clock minus the sender's, in seconds. The window includes its
  // edges: 120 either way passes, 121 does not.
  const struct {
    std::int64_t skew;
    bool accepted;
  } cases[] = {{0, true}, {120, true}, {-120, true}, {121, false}, {-121, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skew);
    const CommandKey keys[] = {alice, bob};
    // Each case seals the same time and random bytes for the same user, so it needs a new checker:
    // one that had already accepted the id would refuse it as a replay.
    AuthIdChecker checker(keys);
    const AuthId id = make_auth_id(bob, sent, rnd);
    // The sum is done in signed arithmetic so that a negative skew moves the clock back:
    // 1700000000 - 120 gives 1699999880.
    const auto user = checker.accept(id, static_cast<std::uint64_t>(static_cast<std::int64_t>(sent) + c.skew));
    EXPECT_EQ(user.has_value(), c.accepted);
    if (c.accepted) {
      // The result is the index into keys. Bob comes second, so the checker has to get past
      // Alice's key to find him.
      EXPECT_EQ(*user, 1u);
      // The second try uses the sender's own time, so the window cannot be what refuses it.
      EXPECT_EQ(checker.accept(id, sent), std::nullopt) << "a replay is refused";
    }
  }
  const CommandKey only_alice[] = {alice};
  AuthIdChecker stranger(only_alice);
  EXPECT_EQ(stranger.accept(make_auth_id(bob, sent, rnd), sent), std::nullopt);
  // The plaintext layout: time, random, CRC-32 of both, big-endian.
  const auto plain = open_auth_id(alice, make_auth_id(alice, 0x0102030405060708, rnd));
  ASSERT_TRUE(plain);
  EXPECT_EQ(base::Bytes(plain->begin(), plain->begin() + 12), hex("0102030405060708 01020304"));
  // 0xCBF43926 is the well-known check value of CRC-32 for these nine digits.
  EXPECT_EQ(crc32(base::text_bytes("123456789")), 0xCBF43926u);
}

// Fixed secrets with p bytes of padding, so that sizes and decoded fields can be predicted. The
// padding length has to fit four bits (0 to 15), as it shares a byte with the security type.
RequestSecrets secrets_with_padding(std::size_t p) {
  RequestSecrets s;
  s.body_iv = key16(0x10);
  s.body_key = key16(0x20);
  s.response_auth = 0x5a;
  s.padding.assign(p, 0xee);
  s.auth_id_random = {9, 8, 7, 6};
  s.nonce = {1, 2, 3, 4, 5, 6, 7, 8};
  return s;
}

// Builds a domain target whose address starts with its own length byte: "example.com" becomes 12
// bytes, the first being 11. The length is cast to one byte, so names must not exceed 255 bytes.
RequestTarget domain(std::string_view name, std::uint16_t port) {
  RequestTarget t{base::Bytes(1 + name.size()), port, AddressType::Domain};
  t.address[0] = static_cast<std::uint8_t>(name.size());
  std::copy(name.begin(), name.end(), t.address.begin() + 1);
  return t;
}

TEST(VmessRequestHeader, SizesAndRoundTripThroughTheServerSide) {
  const struct {
    const char* what;
    Command command;
    RequestTarget target;
    std::size_t p;
    // Plaintext length. A Mux request has 38 fixed bytes and a 4-byte checksum, 42 in all; other
    // commands add 3 for port and address type, then the address, and padding adds p. IPv6 with
    // P=15: 42 + 3 + 16 + 15 = 76.
    std::size_t len;
  } cases[] = {
      {"ipv4 P=0", Command::Tcp, {{192, 0, 2, 1}, 443, AddressType::Ipv4}, 0, 49},
      {"ipv6 P=15", Command::Udp, {base::Bytes(16, 0x20), 53, AddressType::Ipv6}, 15, 76},
      {"11-char name P=3", Command::Tcp, domain("example.com", 80), 3, 60},
      {"mux P=0", Command::Mux, {}, 0, 42},
      {"mux P=7", Command::Mux, {}, 7, 49},
  };
  const CommandKey key = cmd_key("b831381d-6324-4d53-ad4f-8cda48b30811");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto secrets = secrets_with_padding(c.p);
    auto plain = request_plaintext(secrets, Security::Aes128Gcm, c.command, c.target);
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->size(), c.len);
    // The high four bits hold the padding length and the low four the security type, 3 for
    // AES-128-GCM. P=15 gives 0xf3.
    EXPECT_EQ((*plain)[35], (c.p << 4) | 3);
    if (c.p == 0) {  // the checksum follows the address directly
      EXPECT_EQ(base::wire::load_be32(base::ConstByteSpan(*plain).last(4)),
                base::fnv1a32(base::ConstByteSpan(*plain).first(c.len - 4)));
    }
    auto sealed = seal_request_header(key, secrets, 1'700'000'000, Security::Aes128Gcm, c.command, c.target);
    ASSERT_TRUE(sealed);
    // Sealing adds the 42-byte prelude and a 16-byte tag for the body: 49 bytes become 107.
    ASSERT_EQ(sealed->size(), c.len + 58);

    const CommandKey keys[] = {cmd_key("other"), key};
    AuthIdChecker checker(keys);
    // The server's clock is 30 seconds ahead of the sealing time, well within the window.
    auto prelude = open_request_prelude(std::span<const std::uint8_t, kRequestPreludeLen>(sealed->data(), 42), checker,
                                        keys, 1'700'000'030);
    ASSERT_TRUE(prelude) << prelude.error().message();
    EXPECT_EQ(prelude->user, 1u);
    // The announced length counts the tag too, so it is exactly what remains after the prelude.
    ASSERT_EQ(prelude->sealed_len, c.len + 16);
    auto opened = open_request_body(key, *prelude, base::ByteSpan(*sealed).subspan(42));
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->body_key, secrets.body_key);
    EXPECT_EQ(opened->body_iv, secrets.body_iv);
    EXPECT_EQ(opened->response_auth, 0x5a);
    EXPECT_EQ(opened->option, kOptionChunkStream);
    EXPECT_EQ(opened->security, 3);
    EXPECT_EQ(opened->command, c.command);
    if (c.command != Command::Mux) {
      EXPECT_EQ(opened->target.address, c.target.address);
      EXPECT_EQ(opened->target.port, c.target.port);
      EXPECT_EQ(opened->target.type, c.target.type);
    }
  }
}

TEST(VmessRequestHeader, BrokenRequestsAreRefusedByTheServerSide) {
  const CommandKey key = cmd_key("u");
  const CommandKey keys[] = {key};
  auto sealed =
      *seal_request_header(key, secrets_with_padding(2), 100, Security::None, Command::Tcp, domain("a.example", 1));
  // One flipped bit per run: in the AuthID, in the sealed length, in the nonce and at the end of
  // the body's tag.
  for (std::size_t at : {std::size_t{0}, std::size_t{20}, std::size_t{40}, sealed.size() - 1}) {
    SCOPED_TRACE(at);
    auto copy = sealed;
    copy[at] ^= 0x01;
    // A new checker per run, because three of the four copies keep the AuthID intact and could
    // otherwise be refused as replays, hiding what is tested.
    AuthIdChecker checker(keys);
    auto prelude =
        open_request_prelude(std::span<const std::uint8_t, kRequestPreludeLen>(copy.data(), 42), checker, keys, 100);
    // Either stage may refuse. The last byte lies beyond the 42 bytes read here, so that change
    // can only be caught when the body is opened.
    if (!prelude) continue;  // refused at the front
    EXPECT_FALSE(open_request_body(key, *prelude, base::ByteSpan(copy).subspan(42)));
  }
  // A target whose bytes do not match its type is never sent.
  EXPECT_FALSE(
      request_plaintext(secrets_with_padding(0), Security::None, Command::Tcp, {{1, 2, 3}, 1, AddressType::Ipv4}));
}

// A response as a server would seal it, with the payload and the length
// field chosen freely.
base::Bytes response(const Key16& key, const Key16& iv, std::uint16_t length_field, base::Bytes payload) {
  base::Bytes out(2);
  base::wire::store_be16(out, length_field);
  // Grows the two length bytes by 16 to make room for the tag that sealing in place writes behind
  // them.
  out.resize(18);
  auto l = crypto::AeadContext::create(crypto::AeadAlgorithm::Aes128Gcm,
                                       kdf16(key, {base::text_bytes(label::kResponseLengthKey)}));
  EXPECT_TRUE(l->seal_in_place(kdf12(iv, {base::text_bytes(label::kResponseLengthIv)}), out));
  payload.resize(payload.size() + 16);
  auto p = crypto::AeadContext::create(crypto::AeadAlgorithm::Aes128Gcm,
                                       kdf16(key, {base::text_bytes(label::kResponseKey)}));
  EXPECT_TRUE(p->seal_in_place(kdf12(iv, {base::text_bytes(label::kResponseIv)}), payload));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(VmessResponseHeader, ChecksInOrder) {
  const Key16 req_key = key16(1), req_iv = key16(2);
  // The response uses secrets derived from the request's. The last case seals with the underived
  // ones and has to fail at the length block already.
  const Key16 key = response_secret(req_key), iv = response_secret(req_iv);
  const auto good = seal_response_header(key, iv, 0x77, kOptionChunkStream);
  // 18 bytes of sealed length, then a 4-byte header with its 16-byte tag.
  ASSERT_EQ(good.size(), 38u);
  const struct {
    const char* what;
    base::Bytes bytes;
    const char* error;  // null: accepted
  } cases[] = {
      {"sealed by the server", base::Bytes(good.begin(), good.end()), nullptr},
      {"extra payload bytes", response(key, iv, 6, {0x77, 1, 0, 0, 9, 9}), nullptr},
      {"wrong V", response(key, iv, 4, {0x78, 1, 0, 0}), "unexpected response header"},
      {"a command", response(key, iv, 4, {0x77, 1, 1, 0}), "dynamic port is not supported now"},
      {"3 bytes", response(key, iv, 3, {0x77, 1, 0}), "unexpected buffer length"},
      {"length 65520", response(key, iv, 65520, {0x77, 1, 0, 0}), "payload block GCM open failed"},
      {"tampered tag",
       [&] {
         base::Bytes b(good.begin(), good.end());
         b.back() ^= 1;
         return b;
       }(),
       "payload block GCM open failed"},
      {"keys of the request key", response(req_key, req_iv, 4, {0x77, 1, 0, 0}), "length block GCM open failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The table is const, while opening the payload takes a mutable span, so each case works on a
    // copy.
    auto bytes = c.bytes;
    auto len = open_response_length(key, iv, std::span<const std::uint8_t, 18>(bytes.data(), 18));
    base::Result<> ok = {};
    if (!len) {
      ok = base::fail(std::move(len.error()));
    } else {
      // The length field may claim more than is there, so the smaller value keeps the span inside
      // the buffer. For the six-byte payload both sides are 22: 24 - 2 or 6 + 16.
      const std::size_t take = std::min(bytes.size() - 18, *len + 16);
      ok = open_response_payload(key, iv, 0x77, base::ByteSpan(bytes).subspan(18, take));
    }
    if (c.error == nullptr) {
      EXPECT_TRUE(ok) << ok.error().message();
    } else {
      ASSERT_FALSE(ok);
      // Comparing the exact text shows which check refused the response, not merely that one did.
      EXPECT_EQ(ok.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace vexa::proto::vmess
