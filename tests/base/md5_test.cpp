/*
 * Checks MD5 at three levels: whole messages against known digests, the raw block function
 * carrying its state from call to call, and the hex text of a digest. The block tests compare one
 * state with another, so the digest table is what ties the results to fixed values.
 */
#include "base/md5.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/bytes.hpp"

namespace vexa::base {
namespace {

using testing::byte_view;

TEST(Md5, Rfc1321TestSuite) {
  struct Case {
    std::string input;
    const char* hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // Padding boundaries: 55 bytes fit one block, 56 need a second, 64 is one whole block.
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
      {std::string(1000, 'a'), "cabe45dcc9ae5b66ba86600cca6b8ba8"},
  };
  for (const auto& c : cases) EXPECT_EQ(md5_hex(md5_digest(byte_view(c.input))), c.hex) << c.input.size() << " bytes";
}

TEST(Md5, BlocksChainAcrossCalls) {
  std::string data(128, '\0');
  // Makes the two 64-byte blocks differ: byte 0 is 3, byte 64 is 451 mod 256 = 195. Hashing the
  // first block twice would therefore show.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  Md5State together, apart;
  md5_block(together, byte_view(data), 2);
  md5_block(apart, byte_view(data).first(64), 1);
  md5_block(apart, byte_view(data).subspan(64), 1);
  EXPECT_EQ(together.words, apart.words);
  // Without this, a block function that did nothing would pass, as both states would stay equal.
  EXPECT_NE(together.words, Md5State{}.words);

  // Blocks the span does not hold are left alone rather than read past its end.
  Md5State clipped;
  // 100 bytes hold one whole block, so the 36 bytes left over and the other four blocks asked for
  // are ignored.
  md5_block(clipped, byte_view(data).first(100), 5);
  Md5State one;
  md5_block(one, byte_view(data).first(64), 1);
  EXPECT_EQ(clipped.words, one.words);
}

TEST(Md5, HexIsLowercaseInByteOrder) {
  Md5Digest d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(md5_hex(d), "00112233445566778899aabbccddeeff");
}

}  // namespace
}  // namespace vexa::base
