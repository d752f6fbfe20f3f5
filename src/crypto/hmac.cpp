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

}  // namespace

bool hmac_parts(Digest digest, base::ConstByteSpan key, std::span<const base::ConstByteSpan> parts,
                base::ByteSpan out) {
  EVP_MAC* mac = detail::evp_algorithms().hmac;
  if (mac == nullptr || out.size() != digest_len(digest)) {
    return false;
  }
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac));
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(detail::digest_name(digest)), 0),
      OSSL_PARAM_construct_end(),
  };
  // An empty key is a key of zero bytes, but the library wants a pointer.
  static const std::uint8_t kNoKey = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), key.empty() ? &kNoKey : key.data(), key.size(), params) != 1) {
    return false;
  }
  for (base::ConstByteSpan part : parts) {
    if (!part.empty() && EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1) {
      return false;
    }
  }
  std::size_t len = 0;
  return EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) == 1 && len == out.size();
}

bool hmac(Digest digest, base::ConstByteSpan key, base::ConstByteSpan message, base::ByteSpan out) {
  return hmac_parts(digest, key, std::span<const base::ConstByteSpan>(&message, 1), out);
}

}  // namespace vexa::crypto
