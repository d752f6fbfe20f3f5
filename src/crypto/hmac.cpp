#include "crypto/hmac.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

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

bool hmac_parts(Digest digest, base::ConstByteSpan key, std::span<const base::ConstByteSpan> parts,
                base::ByteSpan out) {
  if (out.size() != digest_len(digest)) {
    return false;
  }
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(keyed_context(digest, key));
  return ctx && absorb_and_finish(ctx.get(), parts, out);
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
