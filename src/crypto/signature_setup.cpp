/*
 * One table, indexed by signature encoding, decides which key type an encoding needs, whether its
 * message is hashed first and which RSA padding its context gets. A caller takes the digest from
 * encoding_digest, initialises its context with it, then hands the context and that same digest to
 * configure_padding.
 */
#include "crypto/signature_setup.hpp"

#include <openssl/rsa.h>

#include <cstddef>

#include "crypto/evp_algorithms.hpp"

namespace vexa::crypto::detail {

namespace {

struct EncodingRow {
  PublicKeyType key_type;
  int padding;  // RSA padding mode, 0 for the others
  bool hashed;  // false: the message goes to the primitive whole
};

// Rows follow the numeric order of SignatureEncoding, because row_of indexes by the value with no
// bounds check: value 2 gets the PSS row.
constexpr EncodingRow kEncodings[] = {
    {PublicKeyType::Ec, 0, true},
    {PublicKeyType::Rsa, RSA_PKCS1_PADDING, true},
    {PublicKeyType::Rsa, RSA_PKCS1_PSS_PADDING, true},
    {PublicKeyType::Ed25519, 0, false},
};

const EncodingRow& row_of(SignatureEncoding encoding) { return kEncodings[static_cast<std::size_t>(encoding)]; }

}  // namespace

PublicKeyType evp_key_type(const EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "RSA")) return PublicKeyType::Rsa;
  if (EVP_PKEY_is_a(key, "EC")) return PublicKeyType::Ec;
  if (EVP_PKEY_is_a(key, "ED25519")) return PublicKeyType::Ed25519;
  return PublicKeyType::Other;
}

std::size_t evp_key_bits(const EVP_PKEY* key) {
  const int bits = EVP_PKEY_get_bits(key);
  return bits > 0 ? static_cast<std::size_t>(bits) : 0;
}

PublicKeyType encoding_key_type(SignatureEncoding encoding) { return row_of(encoding).key_type; }

bool encoding_digest(SignatureEncoding encoding, Digest digest, const EVP_MD** md) {
  if (!row_of(encoding).hashed) {
    *md = nullptr;
    return true;
  }
  *md = evp_algorithms().md[static_cast<std::size_t>(digest)];
  return *md != nullptr;
}

bool configure_padding(EVP_PKEY_CTX* pctx, SignatureEncoding encoding, const EVP_MD* md) {
  const EncodingRow& row = row_of(encoding);
  if (row.padding == 0) return true;
  if (EVP_PKEY_CTX_set_rsa_padding(pctx, row.padding) <= 0) return false;
  // PSS mode has to be set by now, as OpenSSL refuses a salt length under other paddings. The salt
  // is as long as the digest, 32 bytes for SHA-256.
  if (row.padding != RSA_PKCS1_PSS_PADDING) return true;
  return EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) > 0 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) > 0;
}

}  // namespace vexa::crypto::detail
