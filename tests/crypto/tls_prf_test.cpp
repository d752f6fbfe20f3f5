#include "crypto/tls_prf.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <string>
#include <vector>

#include "support/hex.hpp"

namespace vexa::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The library's own TLS 1.2 PRF, as the oracle ours must agree with. Its
// seed is the label and the seed joined.
Bytes library_prf(const char* digest, const Bytes& secret, const Bytes& label_and_seed, std::size_t len) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<std::uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<std::uint8_t*>(label_and_seed.data()),
                                        label_and_seed.size()),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(len);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

Bytes pattern(std::size_t n, std::uint8_t start) { return vexa::testing::pattern_bytes(n, start, 7); }

// Lengths around the hash's block: Finished's 12 bytes, a master secret,
// key blocks of every suite, one block and one byte more, and several.
TEST(Tls12Prf, AgreesWithTheLibrary) {
  struct Hash {
    Digest digest;
    const char* name;
  };
  const std::string label = "key expansion";
  const Bytes label_bytes(label.begin(), label.end());
  for (const Hash h : {Hash{Digest::Sha256, "SHA2-256"}, Hash{Digest::Sha384, "SHA2-384"}}) {
    for (const std::size_t secret_len : {1, 48, 200}) {
      const Bytes secret = pattern(secret_len, 3), seed = pattern(64, 9);
      Bytes joined = label_bytes;
      joined.insert(joined.end(), seed.begin(), seed.end());
      const Bytes longest = library_prf(h.name, secret, joined, 200);
      for (const std::size_t len : {12, 31, 32, 33, 40, 48, 49, 72, 88, 96, 200}) {
        SCOPED_TRACE(std::string(h.name) + " secret " + std::to_string(secret_len) + " len " + std::to_string(len));
        Bytes out(len);
        ASSERT_TRUE(tls12_prf(h.digest, secret, label_bytes, seed, out));
        EXPECT_EQ(out, library_prf(h.name, secret, joined, len));
        // A shorter output is the start of a longer one.
        EXPECT_EQ(out, Bytes(longest.begin(), longest.begin() + static_cast<std::ptrdiff_t>(len)));
        // The label belongs to the seed: moved into it, nothing changes.
        Bytes moved(len);
        ASSERT_TRUE(tls12_prf(h.digest, secret, {}, joined, moved));
        EXPECT_EQ(moved, out);
      }
    }
  }
}

}  // namespace
}  // namespace vexa::crypto
