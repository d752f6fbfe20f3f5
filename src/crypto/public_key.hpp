// Public keys read from a DER SubjectPublicKeyInfo and the signature checks
// made with them: ECDSA (ASN.1 DER signatures), RSASSA-PKCS1-v1_5, RSASSA-PSS
// (MGF1 with the message hash, salt as long as the hash) and Ed25519, through
// OpenSSL's EVP with the digests fetched once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/buffer.hpp"
#include "crypto/digest.hpp"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace vexa::crypto {

enum class PublicKeyType : std::uint8_t { Rsa, Ec, Ed25519, Other };

enum class SignatureEncoding : std::uint8_t {
  EcdsaDer = 0,
  RsaPkcs1 = 1,
  RsaPss = 2,
  Ed25519 = 3,  // the digest is ignored: Ed25519 hashes the message itself
};

class PublicKey {
 public:
  // None when the bytes are not one whole SubjectPublicKeyInfo the library
  // can use.
  static std::optional<PublicKey> from_spki(base::ConstByteSpan der);
  // The library's own key object (one more reference taken), such as the
  // one it decoded with a certificate: decoding the key again costs as
  // much as parsing the certificate did. None for a null key.
  static std::optional<PublicKey> share(evp_pkey_st* key);

  PublicKey(PublicKey&& other) noexcept;
  PublicKey& operator=(PublicKey&& other) noexcept;
  PublicKey(const PublicKey&) = delete;
  PublicKey& operator=(const PublicKey&) = delete;
  ~PublicKey();

  PublicKeyType type() const;
  // The modulus size of an RSA key, the field size of an EC key.
  std::size_t bits() const;

  // True only when `signature` is a valid signature of `message` under
  // this key in that encoding; a key of another type never verifies.
  bool verify(SignatureEncoding encoding, Digest digest, base::ConstByteSpan message,
              base::ConstByteSpan signature) const;

 private:
  explicit PublicKey(evp_pkey_st* key) : key_(key) {}
  evp_pkey_st* key_;
};

}  // namespace vexa::crypto
