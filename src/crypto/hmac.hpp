// HMAC (RFC 2104) over any of the digests, through OpenSSL's EVP_MAC.
#pragma once

#include <array>
#include <memory>
#include <optional>

#include "base/buffer.hpp"
#include "crypto/digest.hpp"

struct evp_mac_ctx_st;  // OpenSSL's EVP_MAC_CTX

namespace vexa::crypto {

// Writes HMAC(key, message) to `out`, whose length must be the digest's
// (false otherwise, or when the library fails). Keys longer than the
// digest's block are hashed first, as the definition asks.
bool hmac(Digest digest, base::ConstByteSpan key, base::ConstByteSpan message, base::ByteSpan out);

// The same over the concatenation of `parts`, without joining them.
bool hmac_parts(Digest digest, base::ConstByteSpan key, std::span<const base::ConstByteSpan> parts, base::ByteSpan out);

// HKDF-Expand's chain (RFC 5869): T(i) = HMAC(key, T(i-1) | info | i) for
// i = 1.. until `out` (1 to 255 digest lengths) is full, with the key's
// padded blocks absorbed once for all of the blocks. False for another
// length.
bool hmac_expand(Digest digest, base::ConstByteSpan key, base::ConstByteSpan info, base::ByteSpan out);

// A key absorbed once and used for many tags: each tag starts from a copy
// of the keyed state, so the expansions of HKDF and the TLS 1.2 PRF do not
// pad and hash the key again per block. The library wipes the key when the
// context goes.
class HmacKey {
 public:
  // None when the library lacks the digest or refuses the key.
  static std::optional<HmacKey> create(Digest digest, base::ConstByteSpan key);

  Digest digest() const { return digest_; }
  std::size_t tag_len() const { return digest_len(digest_); }
  // The tag of the concatenation of `parts` into `out` (tag_len bytes).
  // False only when the library fails or `out` has another length.
  bool sign(std::span<const base::ConstByteSpan> parts, base::ByteSpan out) const;

 private:
  struct Free {
    void operator()(evp_mac_ctx_st* ctx) const;
  };
  HmacKey(Digest digest, evp_mac_ctx_st* ctx) : digest_(digest), ctx_(ctx) {}

  Digest digest_;
  std::unique_ptr<evp_mac_ctx_st, Free> ctx_;
};

// HMAC-MD5 or HMAC-SHA1 under one key for several messages: the key's
// padded blocks are absorbed once, and each tag starts from a copy of
// those states (a ShadowsocksR packet is MACed over its head and then
// whole under one key of its own). The states are wiped when it goes.
class BlockHmac {
 public:
  // Md5 and Sha1 only: none for another digest.
  static std::optional<BlockHmac> create(Digest digest, base::ConstByteSpan key);
  BlockHmac(const BlockHmac& other) = default;
  BlockHmac& operator=(const BlockHmac& other) = default;
  ~BlockHmac();

  std::size_t tag_len() const { return digest_len(digest_); }
  // The tag of `message` into `out`, whose length must be tag_len().
  void sign(base::ConstByteSpan message, base::ByteSpan out) const;

  // Room for either library state (checked where they are known).
  static constexpr std::size_t kStateRoom = 128;

 private:
  explicit BlockHmac(Digest digest) : digest_(digest) {}

  Digest digest_;
  alignas(16) std::array<std::uint8_t, kStateRoom> inner_{};
  alignas(16) std::array<std::uint8_t, kStateRoom> outer_{};
};

}  // namespace vexa::crypto
