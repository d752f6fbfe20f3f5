// The library's own TLS 1.3 KDF, as the oracle our key schedule must agree
// with: one HKDF-Expand-Label, or one step of the secret chain (the
// "derived" salt taken from the previous secret, then the extract).
#pragma once

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vexa::testing {

inline std::vector<std::uint8_t> tls13_kdf(int mode, const char* digest, const std::vector<std::uint8_t>& key,
                                           const std::vector<std::uint8_t>& salt, const std::string& label,
                                           const std::vector<std::uint8_t>& data, std::size_t len) {
  static const std::uint8_t kNone = 0;
  auto octets = [](const char* name, const std::uint8_t* p, std::size_t n) {
    return OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(n == 0 ? &kNone : p), n);
  };
  const std::string prefix = "tls13 ";
  std::vector<OSSL_PARAM> params{
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
      octets(OSSL_KDF_PARAM_KEY, key.data(), key.size()),
      octets(OSSL_KDF_PARAM_PREFIX, reinterpret_cast<const std::uint8_t*>(prefix.data()), prefix.size()),
      octets(OSSL_KDF_PARAM_LABEL, reinterpret_cast<const std::uint8_t*>(label.data()), label.size()),
  };
  if (!salt.empty()) params.push_back(octets(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()));
  if (!data.empty()) params.push_back(octets(OSSL_KDF_PARAM_DATA, data.data(), data.size()));
  params.push_back(OSSL_PARAM_construct_end());
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS13-KDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  std::vector<std::uint8_t> out(len);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params.data()), 1) << label;
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

inline std::vector<std::uint8_t> oracle_expand_label(const char* digest, const std::vector<std::uint8_t>& secret,
                                                     const std::string& label, const std::vector<std::uint8_t>& context,
                                                     std::size_t len) {
  return tls13_kdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, digest, secret, {}, label, context, len);
}

// The next secret of the chain: salt "derived" of `previous` (none for the
// early secret), extracted over `ikm` (zeros of hash length when empty).
inline std::vector<std::uint8_t> oracle_extract(const char* digest, const std::vector<std::uint8_t>& previous,
                                                const std::vector<std::uint8_t>& ikm, std::size_t hash_len) {
  const std::vector<std::uint8_t> key = ikm.empty() ? std::vector<std::uint8_t>(hash_len, 0) : ikm;
  return tls13_kdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, digest, key, previous, "derived", {}, hash_len);
}

}  // namespace vexa::testing
