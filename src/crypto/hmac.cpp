#include "crypto/hmac.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <openssl/crypto.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <type_traits>

#include "crypto/evp_algorithms.hpp"

namespace vexa::crypto {

namespace {

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

// A context keyed for `digest`, or null.
EVP_MAC_CTX* keyed_context(Digest digest, base::ConstByteSpan key) {
  EVP_MAC* mac = detail::evp_algorithms().hmac;
  if (mac == nullptr) return nullptr;
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac));
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(detail::digest_name(digest)), 0),
      OSSL_PARAM_construct_end(),
  };
  // An empty key is a key of zero bytes, but the library wants a pointer.
  static const std::uint8_t kNoKey = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), key.empty() ? &kNoKey : key.data(), key.size(), params) != 1) {
    return nullptr;
  }
  return ctx.release();
}

bool absorb_and_finish(EVP_MAC_CTX* ctx, std::span<const base::ConstByteSpan> parts, base::ByteSpan out) {
  for (base::ConstByteSpan part : parts) {
    if (!part.empty() && EVP_MAC_update(ctx, part.data(), part.size()) != 1) {
      return false;
    }
  }
  std::size_t len = 0;
  return EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
}

}  // namespace

namespace {

// The digests through their plain block functions: no provider context to
// allocate (and no algorithm to fetch under the library's lock) per use,
// which is most of what a one-off HMAC of a short input costs through EVP,
// and what the per-packet tags of the ShadowsocksR plugins would pay on
// every frame. OpenSSL 3 deprecates them in favour of EVP but keeps them
// supported.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
template <typename Ctx, int (*Init)(Ctx*), int (*Update)(Ctx*, const void*, std::size_t),
          int (*Final)(unsigned char*, Ctx*)>
struct BlockHash {
  Ctx ctx;
  void init() { Init(&ctx); }
  void update(base::ConstByteSpan b) { Update(&ctx, b.data(), b.size()); }
  void final(std::uint8_t* out) { Final(out, &ctx); }
};
using Md5 = BlockHash<MD5_CTX, MD5_Init, MD5_Update, MD5_Final>;
using Sha1 = BlockHash<SHA_CTX, SHA1_Init, SHA1_Update, SHA1_Final>;
using Sha256 = BlockHash<SHA256_CTX, SHA256_Init, SHA256_Update, SHA256_Final>;
using Sha384 = BlockHash<SHA512_CTX, SHA384_Init, SHA384_Update, SHA384_Final>;
using Sha512 = BlockHash<SHA512_CTX, SHA512_Init, SHA512_Update, SHA512_Final>;
#pragma GCC diagnostic pop

// The key as the first `block` bytes of `pad` (zeroed before) hold it:
// hashed first when longer than the block.
template <typename H>
void key_into_pad(std::size_t block, base::ConstByteSpan key, std::uint8_t* pad) {
  if (key.size() > block) {
    H h;
    h.init();
    h.update(key);
    h.final(pad);
    OPENSSL_cleanse(&h, sizeof(h));
  } else {
    std::copy(key.begin(), key.end(), pad);
  }
}

// The key's padded blocks of `block` bytes absorbed into `inner` and
// `outer`: the states every tag under that key starts from.
template <typename H>
void absorb_pads(std::size_t block, base::ConstByteSpan key, H& inner, H& outer) {
  std::array<std::uint8_t, 128> pad{};
  key_into_pad<H>(block, key, pad.data());
  for (std::size_t i = 0; i < block; ++i) pad[i] ^= 0x36;
  inner.init();
  inner.update(base::ConstByteSpan(pad).first(block));
  for (std::size_t i = 0; i < block; ++i) pad[i] ^= 0x36 ^ 0x5C;
  outer.init();
  outer.update(base::ConstByteSpan(pad).first(block));
  OPENSSL_cleanse(pad.data(), block);
}

// The tag of `parts` from the key's absorbed pads, into `out` (the digest's
// length).
template <typename H>
void sign_from_pads(const H& inner_pads, const H& outer_pads, std::span<const base::ConstByteSpan> parts,
                    base::ByteSpan out) {
  std::array<std::uint8_t, kMaxDigestLen> inner_tag{};
  H h = inner_pads;
  for (const base::ConstByteSpan part : parts) h.update(part);
  h.final(inner_tag.data());
  h = outer_pads;
  h.update(base::ConstByteSpan(inner_tag).first(out.size()));
  h.final(out.data());
  OPENSSL_cleanse(inner_tag.data(), out.size());
  OPENSSL_cleanse(&h, sizeof(h));
}

template <typename H>
bool block_hmac(std::size_t block, base::ConstByteSpan key, std::span<const base::ConstByteSpan> parts,
                base::ByteSpan out) {
  H inner, outer;
  absorb_pads(block, key, inner, outer);
  sign_from_pads(inner, outer, parts, out);
  OPENSSL_cleanse(&inner, sizeof(inner));
  OPENSSL_cleanse(&outer, sizeof(outer));
  return true;
}

template <typename H>
bool expand_from_pads(std::size_t block, base::ConstByteSpan key, base::ConstByteSpan info, base::ByteSpan out,
                      std::size_t n) {
  H inner, outer;
  absorb_pads(block, key, inner, outer);
  std::array<std::uint8_t, kMaxDigestLen> t{};
  std::size_t made = 0;
  for (std::uint8_t counter = 1; made < out.size(); ++counter) {
    // The parts are absorbed before the tag overwrites T(i-1).
    const base::ConstByteSpan parts[] = {base::ConstByteSpan(t.data(), counter == 1 ? 0 : n), info,
                                         base::ConstByteSpan(&counter, 1)};
    sign_from_pads(inner, outer, parts, base::ByteSpan(t).first(n));
    const std::size_t take = std::min(n, out.size() - made);
    std::copy_n(t.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(made));
    made += take;
  }
  OPENSSL_cleanse(t.data(), t.size());
  OPENSSL_cleanse(&inner, sizeof(inner));
  OPENSSL_cleanse(&outer, sizeof(outer));
  return true;
}

// Calls `f` with the digest's running hash (as a type tag) and its block
// size: the one table the plain-block HMACs are built over.
template <typename F>
bool with_block_hash(Digest digest, F&& f) {
  switch (digest) {
    case Digest::Md5: return f(std::type_identity<Md5>{}, 64);
    case Digest::Sha1: return f(std::type_identity<Sha1>{}, 64);
    case Digest::Sha256: return f(std::type_identity<Sha256>{}, 64);
    case Digest::Sha384: return f(std::type_identity<Sha384>{}, 128);
    case Digest::Sha512: return f(std::type_identity<Sha512>{}, 128);
  }
  return false;
}

static_assert(sizeof(Md5) <= BlockHmac::kStateRoom && alignof(Md5) <= 16);
static_assert(sizeof(Sha1) <= BlockHmac::kStateRoom && alignof(Sha1) <= 16);
static_assert(std::is_trivially_copyable_v<Md5> && std::is_trivially_copyable_v<Sha1>);

template <typename H>
H* state_in(std::array<std::uint8_t, BlockHmac::kStateRoom>& room) {
  return reinterpret_cast<H*>(room.data());
}
template <typename H>
const H* state_in(const std::array<std::uint8_t, BlockHmac::kStateRoom>& room) {
  return reinterpret_cast<const H*>(room.data());
}

}  // namespace

std::optional<BlockHmac> BlockHmac::create(Digest digest, base::ConstByteSpan key) {
  BlockHmac made(digest);
  switch (digest) {
    case Digest::Md5:
      absorb_pads(64, key, *new (made.inner_.data()) Md5, *new (made.outer_.data()) Md5);
      return made;
    case Digest::Sha1:
      absorb_pads(64, key, *new (made.inner_.data()) Sha1, *new (made.outer_.data()) Sha1);
      return made;
    case Digest::Sha256:
    case Digest::Sha384:
    case Digest::Sha512:
      break;
  }
  return std::nullopt;
}

BlockHmac::~BlockHmac() {
  OPENSSL_cleanse(inner_.data(), inner_.size());
  OPENSSL_cleanse(outer_.data(), outer_.size());
}

void BlockHmac::sign(base::ConstByteSpan message, base::ByteSpan out) const {
  const std::span<const base::ConstByteSpan> parts(&message, 1);
  switch (digest_) {
    case Digest::Md5: return sign_from_pads(*state_in<Md5>(inner_), *state_in<Md5>(outer_), parts, out);
    case Digest::Sha1: return sign_from_pads(*state_in<Sha1>(inner_), *state_in<Sha1>(outer_), parts, out);
    case Digest::Sha256:
    case Digest::Sha384:
    case Digest::Sha512:
      break;  // never made
  }
}

bool hmac_parts(Digest digest, base::ConstByteSpan key, std::span<const base::ConstByteSpan> parts,
                base::ByteSpan out) {
  if (out.size() != digest_len(digest)) return false;
  return with_block_hash(digest, [&]<typename H>(std::type_identity<H>, std::size_t block) {
    return block_hmac<H>(block, key, parts, out);
  });
}

bool hmac_expand(Digest digest, base::ConstByteSpan key, base::ConstByteSpan info, base::ByteSpan out) {
  const std::size_t n = digest_len(digest);
  if (out.empty() || out.size() > 255 * n) return false;
  return with_block_hash(digest, [&]<typename H>(std::type_identity<H>, std::size_t block) {
    return expand_from_pads<H>(block, key, info, out, n);
  });
}

bool hmac(Digest digest, base::ConstByteSpan key, base::ConstByteSpan message, base::ByteSpan out) {
  return hmac_parts(digest, key, std::span<const base::ConstByteSpan>(&message, 1), out);
}

std::optional<HmacKey> HmacKey::create(Digest digest, base::ConstByteSpan key) {
  EVP_MAC_CTX* ctx = keyed_context(digest, key);
  if (ctx == nullptr) return std::nullopt;
  return HmacKey(digest, ctx);
}

void HmacKey::Free::operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }

bool HmacKey::sign(std::span<const base::ConstByteSpan> parts, base::ByteSpan out) const {
  if (out.size() != tag_len()) return false;
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> copy(EVP_MAC_CTX_dup(ctx_.get()));
  return copy && absorb_and_finish(copy.get(), parts, out);
}

}  // namespace vexa::crypto
