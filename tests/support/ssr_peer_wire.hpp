// The pieces of the ShadowsocksR wire that the in-test server computes the
// same way as any client must: the classic stream ciphers with their key
// and IV lengths, the password's key, the keyed digests, the padding-length
// header, and auth_chain's generator with its padding rules. Written from
// the wire description alone; the server's self-test pins them to the
// published numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/buffer.hpp"

namespace vexa::testing::ssr_peer {

using Bytes = std::vector<std::uint8_t>;

enum class CipherMode : std::uint8_t { None, Ctr, Cfb, Rc4Md5, ChaChaIetf, XChaCha, ChaChaDjb };

struct CipherSpec {
  std::string_view name;  // upper case, as the method table writes it
  std::size_t key_len;
  std::size_t iv_len;
  CipherMode mode;
};

// A method name in any letter case; "none" (or "dummy") is the cipher that
// leaves data as it is. Null for anything else.
const CipherSpec* find_cipher(std::string_view name);

// One direction's keystream; calls may cut the stream anywhere.
class StreamCipher {
 public:
  virtual ~StreamCipher() = default;
  virtual void apply(base::ByteSpan data) = 0;
};

// Key and IV must have the method's lengths (throws otherwise). `decrypt`
// matters for CFB only.
std::unique_ptr<StreamCipher> make_cipher(const CipherSpec& spec, base::ConstByteSpan key, base::ConstByteSpan iv,
                                          bool decrypt);

// MD5 of the password, then MD5 of the previous digest and the password,
// joined and cut to `len` bytes.
Bytes password_key(std::string_view password, std::size_t len);

Bytes hmac_md5(base::ConstByteSpan key, base::ConstByteSpan message);
Bytes hmac_sha1(base::ConstByteSpan key, base::ConstByteSpan message);
Bytes md5(base::ConstByteSpan data);
Bytes sha1(base::ConstByteSpan data);
// Standard alphabet with '=' padding.
std::string b64(base::ConstByteSpan data);
Bytes join(base::ConstByteSpan a, base::ConstByteSpan b);
Bytes random_bytes(std::size_t n);
std::uint32_t random_below(std::uint32_t bound);

// n + 1 in one byte below 128, else 0xFF and n + 3 big-endian; then `pad`
// (n bytes).
void push_rand_len(Bytes& out, base::ConstByteSpan pad);

struct XorShift128Plus {
  std::uint64_t s[2] = {0, 0};
  std::uint64_t next();
  void init_from_bin(base::ConstByteSpan seed);  // 16 bytes or more
  void init_from_bin_with_length(base::ConstByteSpan hash, std::size_t length);
};

enum class ChainVariant : std::uint8_t { A, B };

// auth_chain_b's two size tables, drawn from the cipher key; empty for A.
struct ChainSizes {
  std::vector<std::int64_t> first;
  std::vector<std::int64_t> second;
  static ChainSizes from_key(base::ConstByteSpan key);
};

std::size_t chain_padding(ChainVariant variant, std::size_t length, base::ConstByteSpan hash, XorShift128Plus& g,
                          const ChainSizes& sizes, std::uint16_t overhead);
// Padding bytes before the payload; after chain_padding on the same `g`.
std::size_t chain_split(XorShift128Plus& g, std::size_t padding);
std::size_t chain_udp_padding(XorShift128Plus& g, base::ConstByteSpan digest);

}  // namespace vexa::testing::ssr_peer
