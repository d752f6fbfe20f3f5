#include "crypto/hkdf.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <memory>

#include "crypto/evp_algorithms.hpp"

namespace vexa::crypto {

namespace {

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

// One derivation in the given mode; the salt and info entries are left out
// when empty (an absent salt is the zero salt of the definition).
bool hkdf_derive(int mode, Digest digest, base::ConstByteSpan salt, base::ConstByteSpan key, base::ConstByteSpan info,
                 base::ByteSpan out) {
  EVP_KDF* kdf = detail::evp_algorithms().hkdf;
  if (kdf == nullptr || out.empty()) {
    return false;
  }
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) {
    return false;
  }
  // The library refuses a missing key; an empty one is a pointer to nothing.
  static const std::uint8_t kNoBytes = 0;
  auto octets = [](const char* name, base::ConstByteSpan bytes) {
    return OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(bytes.empty() ? &kNoBytes : bytes.data()),
                                             bytes.size());
  };
  std::array<OSSL_PARAM, 6> params;
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] =
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(detail::digest_name(digest)), 0);
  params[n++] = octets(OSSL_KDF_PARAM_KEY, key);
  if (!salt.empty()) {
    params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
  }
  if (!info.empty()) {
    params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
  }
  params[n] = OSSL_PARAM_construct_end();
  return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) == 1;
}

}  // namespace

bool hkdf_extract(Digest digest, base::ConstByteSpan salt, base::ConstByteSpan ikm, base::ByteSpan prk) {
  return prk.size() == digest_len(digest) && hkdf_derive(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, digest, salt, ikm, {}, prk);
}

bool hkdf_expand(Digest digest, base::ConstByteSpan prk, base::ConstByteSpan info, base::ByteSpan out) {
  return out.size() <= 255 * digest_len(digest) &&
         hkdf_derive(EVP_KDF_HKDF_MODE_EXPAND_ONLY, digest, {}, prk, info, out);
}

bool hkdf(Digest digest, base::ConstByteSpan salt, base::ConstByteSpan ikm, base::ConstByteSpan info,
          base::ByteSpan out) {
  return out.size() <= 255 * digest_len(digest) &&
         hkdf_derive(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, digest, salt, ikm, info, out);
}

}  // namespace vexa::crypto
