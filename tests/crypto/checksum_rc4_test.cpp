#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "crypto/checksum.hpp"
#include "crypto/hmac.hpp"
#include "crypto/rc4.hpp"
#include "support/hex.hpp"
#include "vector_file.hpp"

namespace vexa::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Checksum, KnownValuesAndRunningForm) {
  const auto check = base::text_bytes("123456789");
  EXPECT_EQ(crc32(check), 0xCBF43926u);
  EXPECT_EQ(crc32({}), 0u);
  EXPECT_EQ(adler32(base::text_bytes("Wikipedia")), 0x11E60398u);
  EXPECT_EQ(adler32({}), 1u);
  // Carried across calls at every cut gives the one-call value.
  for (std::size_t cut = 0; cut <= check.size(); ++cut) {
    EXPECT_EQ(crc32(check.subspan(cut), crc32(check.first(cut))), 0xCBF43926u) << cut;
  }
  // Sums past the reduction run (and all-FF bytes, the largest per byte)
  // match the bytewise definition.
  const Bytes ff(20000, 0xFF);
  std::uint32_t a = 1, b = 0;
  for (const std::uint8_t byte : ff) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  EXPECT_EQ(adler32(ff), (b << 16) | a);
  EXPECT_EQ(adler32(base::ConstByteSpan(ff).subspan(7000), adler32(base::ConstByteSpan(ff).first(7000))),
            (b << 16) | a);
}

// RFC 6229's keystream at its offsets (one cipher run per key, fed zero
// bytes up to each offset, in pieces of odd sizes).
TEST(Rc4, Rfc6229Keystreams) {
  for (const char* file :
       {"cryptography_vectors/ciphers/ARC4/rfc-6229-40.txt", "cryptography_vectors/ciphers/ARC4/rfc-6229-128.txt",
        "cryptography_vectors/ciphers/ARC4/rfc-6229-256.txt"}) {
    Bytes key;
    std::optional<Rc4> rc4;
    std::size_t at = 0;
    for (const auto& r : testing::read_vector_file(file)) {
      SCOPED_TRACE(std::string(file) + " OFFSET " + r.text("OFFSET"));
      if (r.bytes("KEY") != key) {
        key = r.bytes("KEY");
        rc4.emplace(key);
        at = 0;
      }
      const std::size_t offset = std::stoul(r.text("OFFSET"));
      Bytes skip(offset - at);
      for (std::size_t n = 0; n < skip.size(); n += 7)
        rc4->apply(base::ByteSpan(skip).subspan(n, std::min<std::size_t>(7, skip.size() - n)));
      Bytes block = r.bytes("PLAINTEXT");
      rc4->apply(block);
      EXPECT_EQ(block, r.bytes("CIPHERTEXT"));
      at = offset + block.size();
    }
  }
}

// The byte-at-a-time definition: `n` bytes of `fill` under the keystream
// of `key`. Where a run of eight steps starting at a multiple of eight
// bytes into the stream swaps into a cell of its row still ahead of it
// (step b of the run whose j is row cell b + 1 + c, c < 7 - b), `ahead[c]`
// (given) is counted up.
Bytes rc4_by_definition(const Bytes& key, std::size_t n, std::uint8_t fill,
                        std::array<std::size_t, 7>* ahead = nullptr) {
  std::array<std::uint8_t, 256> s{};
  for (std::size_t k = 0; k < 256; ++k) s[k] = static_cast<std::uint8_t>(k);
  std::uint8_t j = 0;
  for (std::size_t k = 0; k < 256; ++k) {
    j = static_cast<std::uint8_t>(j + s[k] + key[k % key.size()]);
    std::swap(s[k], s[j]);
  }
  std::uint8_t i = 0;
  j = 0;
  Bytes out(n, fill);
  std::size_t row = 0;  // the cell before the current run's row
  for (std::size_t k = 0; k < n; ++k) {
    if (k % 8 == 0) row = i;
    i = static_cast<std::uint8_t>(i + 1);
    j = static_cast<std::uint8_t>(j + s[i]);
    std::swap(s[i], s[j]);
    out[k] ^= s[static_cast<std::uint8_t>(s[i] + s[j])];
    const std::size_t b = k % 8;
    if (ahead != nullptr && row < 256 - 8 && j > row + 1 + b && j <= row + 8) ++(*ahead)[j - (row + 2 + b)];
  }
  return out;
}

// The keystream does not depend on how it is asked for: long calls (worked
// on a widened table) and short ones, on data at any alignment, continue
// one another exactly as the byte-at-a-time definition does.
TEST(Rc4, CallSizesAndAlignmentGiveOneKeystream) {
  const Bytes key = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};
  const Bytes reference = rc4_by_definition(key, 9000, 0x5A);
  const std::vector<std::vector<std::size_t>> cuts = {
      {9000}, {1, 7, 8, 9, 255, 256, 257, 4096, 4111}, {255, 1, 256, 3, 8485}, {3, 5, 7, 11, 13, 8961}};
  for (const auto& sizes : cuts) {
    for (const std::size_t shift : {0u, 1u, 3u}) {
      Bytes room(shift + reference.size(), 0x5A);
      const base::ByteSpan data = base::ByteSpan(room).subspan(shift);
      Rc4 rc4(key);
      std::size_t at = 0;
      for (const std::size_t n : sizes) {
        rc4.apply(data.subspan(at, n));
        at += n;
      }
      ASSERT_EQ(at, reference.size());
      EXPECT_TRUE(std::equal(data.begin(), data.end(), reference.begin())) << sizes.size() << " cuts, shift " << shift;
    }
  }
}

// The keystream reads the cells of each row of eight ahead of the row's
// swaps and mends them where a swap lands on one still ahead: over long
// streams, alone and beside HMAC-MD5 on every lane count, it stays the
// definition's while every distance a swap can land ahead is met many
// times (the fixture counts them).
TEST(Rc4, SwapsIntoTheRowAheadKeepTheKeystream) {
  constexpr std::size_t kLength = 1 << 18;
  const Bytes mac_key(20, 0x42);
  const Bytes message(2802, 0x17);
  for (const Bytes& key : {Bytes{1, 2, 3}, Bytes(16, 0xA5), Bytes{0, 0, 0, 0, 0, 1}}) {
    SCOPED_TRACE(vexa::testing::to_hex(key));
    std::array<std::size_t, 7> ahead{};
    const Bytes expected = rc4_by_definition(key, kLength, 0x33, &ahead);
    for (std::size_t c = 0; c < ahead.size(); ++c) ASSERT_GE(ahead[c], 40u) << "distance " << c + 1;

    Bytes alone(kLength, 0x33);
    Rc4(key).apply(alone);
    EXPECT_TRUE(alone == expected) << "apply";
    for (const std::size_t lanes : {1u, 2u, 4u, 8u}) {
      if (lanes > Rc4::hmac_md5_lanes()) continue;
      Bytes beside(kLength, 0x33);
      Rc4 rc4(key);
      // Pieces the lanes' messages cover with keystream to spare for the
      // rest beside the last blocks, and the stream's end at no multiple
      // of eight.
      const std::size_t piece = lanes * 2800 + 13;
      for (std::size_t at = 0; at < kLength; at += piece) {
        const base::ByteSpan data = base::ByteSpan(beside).subspan(at, std::min(piece, kLength - at));
        if (lanes == 1) {
          rc4.apply_beside_hmac_md5(data, mac_key, message);
        } else if (lanes == 2) {
          rc4.apply_beside_hmac_md5s<2>(data, {mac_key, mac_key}, {message, message});
        } else if (lanes == 4) {
          rc4.apply_beside_hmac_md5s<4>(data, {mac_key, mac_key, mac_key, mac_key}, {message, message, message, message});
        } else {
#if defined(__x86_64__)
          const std::array<base::ConstByteSpan, 8> keys{mac_key, mac_key, mac_key, mac_key,
                                                        mac_key, mac_key, mac_key, mac_key};
          const std::array<base::ConstByteSpan, 8> messages{message, message, message, message,
                                                            message, message, message, message};
          rc4.apply_beside_hmac_md5s<8>(data, keys, messages);
#endif
        }
      }
      EXPECT_TRUE(beside == expected) << lanes << " lanes";
    }
  }
}

// The interleaved form gives what the two give apart: the RFC 2202 tags,
// and for every edge of MD5's blocks and padding (55/56/63/64 bytes), keys
// under, at and over a block (hashed first), keystream runs shorter and
// longer than the message's whole blocks, under and over the widened
// table's threshold, at odd alignments, after keystreams under way by any
// count of bytes modulo eight (where runs of eight cells meet the table's
// end), the same tag, the same bytes, and a keystream that carries on where
// `apply` would; and so do the forms that work two, four and (where the
// processor has them) eight messages at once.
TEST(Rc4, BesideHmacMd5GivesWhatTheTwoGiveApart) {
  for (const auto& r : testing::read_vector_file("cryptography_vectors/HMAC/rfc-2202-md5.txt")) {
    Rc4 rc4(Bytes{1, 2, 3});
    Bytes none;
    const auto tag = rc4.apply_beside_hmac_md5(none, r.bytes("Key"), r.bytes("Msg"));
    EXPECT_EQ(Bytes(tag.begin(), tag.end()), r.bytes("MD")) << r.text("Key");
  }
  struct Case {
    std::size_t key, message, data, shift, lead = 11;
  };
  const Case cases[] = {
      {0, 0, 0, 0},       {16, 0, 300, 1},     {20, 1, 1, 0},        {20, 55, 7, 3},     {20, 56, 8, 0},
      {20, 63, 63, 1},    {20, 64, 64, 0},     {20, 65, 255, 2},     {20, 119, 256, 0},  {20, 120, 257, 5},
      {64, 2802, 2800, 0}, {65, 2802, 2800, 3}, {80, 4097, 4095, 1}, {20, 130, 5000, 0}, {20, 5000, 9, 7},
      {20, 1000, 999, 0}, {20, 2802, 2800, 0, 0}, {20, 700, 700, 1, 1}, {20, 700, 700, 0, 4},
      {20, 700, 700, 2, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.key) + "/" + std::to_string(c.message) + "/" + std::to_string(c.data) + "+" +
                 std::to_string(c.shift) + " after " + std::to_string(c.lead));
    Bytes key(c.key), message(c.message), room(c.shift + c.data + 20);
    for (std::size_t n = 0; n < key.size(); ++n) key[n] = static_cast<std::uint8_t>(n * 7 + 1);
    for (std::size_t n = 0; n < message.size(); ++n) message[n] = static_cast<std::uint8_t>(n * 13 + 5);
    for (std::size_t n = 0; n < room.size(); ++n) room[n] = static_cast<std::uint8_t>(n * 3);
    Bytes expected_room = room;
    const Bytes first_room = room;
    const Bytes rc4_key = {9, 8, 7, 6, 5};

    Rc4 apart(rc4_key), beside(rc4_key);
    // A keystream already under way.
    Bytes lead(c.lead);
    apart.apply(lead);
    beside.apply(lead);
    std::array<std::uint8_t, 16> expected_tag{};
    ASSERT_TRUE(hmac(Digest::Md5, key, message, expected_tag));
    apart.apply(base::ByteSpan(expected_room).subspan(c.shift, c.data));
    const auto tag = beside.apply_beside_hmac_md5(base::ByteSpan(room).subspan(c.shift, c.data), key, message);
    EXPECT_EQ(tag, expected_tag);
    EXPECT_EQ(room, expected_room);
    Bytes next_apart(300), next_beside(300);
    apart.apply(next_apart);
    beside.apply(next_beside);
    EXPECT_EQ(next_beside, next_apart);

    // Two and four messages of that length at once, under keys of other
    // lengths (one hashed first past a block).
    Bytes key2((c.key + 45) % 90), key3((c.key + 13) % 70), key4(c.key);
    Bytes message2(c.message), message3(c.message), message4(c.message);
    for (std::size_t n = 0; n < key2.size(); ++n) key2[n] = static_cast<std::uint8_t>(n * 5 + 3);
    for (std::size_t n = 0; n < key3.size(); ++n) key3[n] = static_cast<std::uint8_t>(n * 3 + 8);
    for (std::size_t n = 0; n < key4.size(); ++n) key4[n] = static_cast<std::uint8_t>(n * 7 + 2);
    for (std::size_t n = 0; n < c.message; ++n) {
      message2[n] = static_cast<std::uint8_t>(n * 11 + 1);
      message3[n] = static_cast<std::uint8_t>(n * 17 + 4);
      message4[n] = static_cast<std::uint8_t>(n * 19 + 9);
    }
    // Eight lanes: the four above and four more of other keys and bytes.
    std::array<Bytes, 4> more_keys, more_messages;
    for (std::size_t l = 0; l < 4; ++l) {
      more_keys[l].resize((c.key + 17 * (l + 1)) % 100);
      for (std::size_t n = 0; n < more_keys[l].size(); ++n)
        more_keys[l][n] = static_cast<std::uint8_t>(n * (l + 2) + l);
      more_messages[l].resize(c.message);
      for (std::size_t n = 0; n < c.message; ++n) more_messages[l][n] = static_cast<std::uint8_t>(n * (2 * l + 23) + l);
    }
    std::array<std::array<std::uint8_t, 16>, 8> expected{expected_tag};
    ASSERT_TRUE(hmac(Digest::Md5, key2, message2, expected[1]));
    ASSERT_TRUE(hmac(Digest::Md5, key3, message3, expected[2]));
    ASSERT_TRUE(hmac(Digest::Md5, key4, message4, expected[3]));
    for (std::size_t l = 0; l < 4; ++l) ASSERT_TRUE(hmac(Digest::Md5, more_keys[l], more_messages[l], expected[4 + l]));
    auto check_lanes = [&](auto tags) {
      for (std::size_t l = 0; l < tags.size(); ++l) EXPECT_EQ(tags[l], expected[l]) << tags.size() << " lanes, " << l;
    };
    for (const std::size_t lanes : {2u, 4u, 8u}) {
      if (lanes > Rc4::hmac_md5_lanes()) continue;
      SCOPED_TRACE(std::to_string(lanes) + " lanes");
      Bytes lanes_room = first_room;
      Rc4 worked(rc4_key);
      worked.apply(lead);
      const base::ByteSpan data = base::ByteSpan(lanes_room).subspan(c.shift, c.data);
      if (lanes == 2) {
        check_lanes(worked.apply_beside_hmac_md5s<2>(data, {key, key2}, {message, message2}));
      } else if (lanes == 4) {
        check_lanes(worked.apply_beside_hmac_md5s<4>(data, {key, key2, key3, key4},
                                                     {message, message2, message3, message4}));
      } else {
#if defined(__x86_64__)
        check_lanes(worked.apply_beside_hmac_md5s<8>(
            data, {key, key2, key3, key4, more_keys[0], more_keys[1], more_keys[2], more_keys[3]},
            {message, message2, message3, message4, more_messages[0], more_messages[1], more_messages[2],
             more_messages[3]}));
#endif
      }
      EXPECT_EQ(lanes_room, expected_room);
      Bytes next_worked(300);
      worked.apply(next_worked);
      EXPECT_EQ(next_worked, next_apart);
    }
  }
}

}  // namespace
}  // namespace vexa::crypto
