/*
 * Checks the AES and ChaCha20 stream ciphers against recorded vector files, libsodium and the bare
 * AES block cipher. Most tests hand expect_any_cut a callable that builds a stream, and it builds
 * a new one for each cut, because a stream carries its keystream position from one apply to the
 * next. The other tests cover wrong lengths and the end of the counter, where AES wraps and
 * ChaCha20 refuses.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <cctype>
#include <string>
#include <vector>

#include "crypto/aes_block.hpp"
#include "crypto/stream_cipher.hpp"
#include "support/hex.hpp"
#include "vector_file.hpp"

namespace vexa::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The CTR files write their hex in upper case.
Bytes field(const testing::VectorRecord& r, const std::string& name) {
  // A field the record lacks comes back as empty text. The cast to unsigned char matters because
  // tolower is undefined for a negative char.
  std::string text = r.text(name);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return testing::hex(text);
}

// The bytes of `in` through a fresh stream from `make`, in one call and cut
// into two calls at every offset: all must give `want`.
template <class Make>
void expect_any_cut(Make make, const Bytes& in, const Bytes& want, const std::string& label) {
  // Both ends are included, so an empty span is applied first at cut 0 and last at the final cut.
  // An input of 65 bytes builds 66 streams.
  for (std::size_t cut = 0; cut <= in.size(); ++cut) {
    auto stream = make();
    ASSERT_TRUE(stream) << label;
    Bytes data = in;
    ASSERT_TRUE(stream->apply(base::ByteSpan(data).first(cut)));
    ASSERT_TRUE(stream->apply(base::ByteSpan(data).subspan(cut)));
    ASSERT_EQ(data, want) << label << " cut at " << cut;
  }
}

TEST(AesStream, CtrAndCfbVectorsAtEveryCut) {
  for (const char* file : {"aes-128-ctr.txt", "aes-192-ctr.txt", "aes-256-ctr.txt"}) {
    for (const auto& r : testing::read_vector_file(std::string("cryptography_vectors/ciphers/AES/CTR/") + file)) {
      const Bytes key = field(r, "KEY"), iv = field(r, "IV");
      expect_any_cut([&] { return AesStream::create(AesStreamMode::Ctr, key, iv); }, field(r, "PLAINTEXT"),
                     field(r, "CIPHERTEXT"), std::string(file) + " " + r.text("COUNT"));
    }
  }
  // The MMT files hold several blocks per record; each record is checked
  // both ways, whichever section it stands in.
  for (const char* file : {"CFB128MMT128.rsp", "CFB128MMT192.rsp", "CFB128MMT256.rsp"}) {
    for (const auto& r : testing::read_vector_file(std::string("cryptography_vectors/ciphers/AES/CFB/") + file)) {
      const Bytes key = field(r, "KEY"), iv = field(r, "IV");
      const std::string label = std::string(file) + " " + r.text("COUNT");
      expect_any_cut([&] { return AesStream::create(AesStreamMode::CfbEncrypt, key, iv); }, field(r, "PLAINTEXT"),
                     field(r, "CIPHERTEXT"), label);
      expect_any_cut([&] { return AesStream::create(AesStreamMode::CfbDecrypt, key, iv); }, field(r, "CIPHERTEXT"),
                     field(r, "PLAINTEXT"), label);
    }
  }
}

TEST(AesStream, CounterWrapsAcrossAll128Bits) {
  const Bytes key(16, 0x42);
  const Bytes iv(16, 0xFF);
  auto ctr = AesStream::create(AesStreamMode::Ctr, key, iv);
  ASSERT_TRUE(ctr);
  // Zeros turn the output into the bare keystream: bytes 0 to 15 come from counter ff..ff, bytes
  // 16 to 31 from the next one. A carry confined to the low 32 bits would give a different second
  // block.
  Bytes stream(32, 0);
  ASSERT_TRUE(ctr->apply(stream));
  auto block = AesBlock::create(key);
  ASSERT_TRUE(block);
  std::array<std::uint8_t, 16> want{};
  std::array<std::uint8_t, 16> zero{};
  ASSERT_TRUE(block->encrypt(zero, want));  // the block after ff..ff is 00..00
  EXPECT_EQ(Bytes(stream.begin() + 16, stream.end()), Bytes(want.begin(), want.end()));
}

TEST(AesStream, RefusesOtherLengths) {
  // One length is wrong in each call: keys of 15 and 33 bytes, then a 12-byte IV beside a good
  // key.
  EXPECT_FALSE(AesStream::create(AesStreamMode::Ctr, Bytes(15), Bytes(16)));
  EXPECT_FALSE(AesStream::create(AesStreamMode::CfbEncrypt, Bytes(33), Bytes(16)));
  EXPECT_FALSE(AesStream::create(AesStreamMode::CfbDecrypt, Bytes(16), Bytes(12)));
}

TEST(ChaCha20Stream, Rfc7539AtEveryCut) {
  for (const auto& r : testing::read_vector_file("cryptography_vectors/ciphers/ChaCha20/rfc7539.txt")) {
    const Bytes key = field(r, "KEY"), nonce = field(r, "NONCE");
    // stoul throws on empty text, so a record without a counter fails the test instead of starting
    // at block 0.
    const auto counter = static_cast<std::uint32_t>(std::stoul(r.text("INITIAL_BLOCK_COUNTER")));
    expect_any_cut([&] { return ChaCha20Stream::ietf(key, nonce, counter); }, field(r, "PLAINTEXT"),
                   field(r, "CIPHERTEXT"), "rfc7539 " + r.text("COUNT"));
  }
}

// The original and extended layouts against libsodium's own streams, over
// lengths around the block size and a few that cross many blocks.
TEST(ChaCha20Stream, DjbAndXChaChaMatchLibsodium) {
  // A library that is already set up returns 1 here, so the check holds whichever test runs first.
  ASSERT_GE(sodium_init(), 0);
  Bytes key(32), djb_nonce(8), x_nonce(24);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (std::size_t i = 0; i < x_nonce.size(); ++i) x_nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
  std::copy(x_nonce.begin(), x_nonce.begin() + 8, djb_nonce.begin());
  for (std::size_t len : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{300}}) {
    Bytes plain(len);
    for (std::size_t i = 0; i < len; ++i) plain[i] = static_cast<std::uint8_t>(i);
    Bytes djb(len), x(len);
    // Starting at block 3 shows that the counter argument is used: 300 bytes take blocks 3 to 7.
    // The XChaCha call starts at block 0, so xchacha's default must too.
    crypto_stream_chacha20_xor_ic(djb.data(), plain.data(), len, djb_nonce.data(), 3, key.data());
    crypto_stream_xchacha20_xor(x.data(), plain.data(), len, x_nonce.data(), key.data());
    expect_any_cut([&] { return ChaCha20Stream::djb(key, djb_nonce, 3); }, plain, djb, "djb");
    expect_any_cut([&] { return ChaCha20Stream::xchacha(key, x_nonce); }, plain, x, "xchacha");
  }
}

// At block 2^32 − 1 one block is left: it matches libsodium's, and then
// even one byte more is refused, untouched, as is a call that overruns.
TEST(ChaCha20Stream, RefusesToWrapItsCounter) {
  ASSERT_GE(sodium_init(), 0);
  const Bytes key(32, 9), nonce(12, 3);
  auto last = ChaCha20Stream::ietf(key, nonce, 0xFFFFFFFFu);
  ASSERT_TRUE(last);
  Bytes block(64, 0), want(64, 0);
  // This has to run before apply, which overwrites the zeros read here.
  crypto_stream_chacha20_ietf_xor_ic(want.data(), block.data(), 64, nonce.data(), 0xFFFFFFFFu, key.data());
  ASSERT_TRUE(last->apply(block));
  EXPECT_EQ(block, want);
  Bytes one{0x55};
  EXPECT_FALSE(last->apply(one));
  EXPECT_EQ(one, Bytes{0x55});

  // The djb layout has room for a 64-bit counter, yet the stream is held to the same end. 65 bytes
  // need two blocks and one is left.
  auto djb = ChaCha20Stream::djb(key, Bytes(8, 1), 0xFFFFFFFFu);
  ASSERT_TRUE(djb);
  Bytes overrun(65, 0x11);
  EXPECT_FALSE(djb->apply(overrun));
  EXPECT_EQ(overrun, Bytes(65, 0x11));
  // The refused call used up no keystream, so the last block still serves 64 bytes.
  EXPECT_TRUE(djb->apply(base::ByteSpan(overrun).first(64)));
}

TEST(ChaCha20Stream, RefusesOtherLengths) {
  // The nonce lengths that go with a 32-byte key are 12 for ietf, 8 for djb and 24 for xchacha;
  // each call breaks one length.
  EXPECT_FALSE(ChaCha20Stream::ietf(Bytes(32), Bytes(16)));
  EXPECT_FALSE(ChaCha20Stream::ietf(Bytes(16), Bytes(12)));
  EXPECT_FALSE(ChaCha20Stream::djb(Bytes(32), Bytes(12)));
  EXPECT_FALSE(ChaCha20Stream::xchacha(Bytes(32), Bytes(16)));
}

}  // namespace
}  // namespace vexa::crypto
