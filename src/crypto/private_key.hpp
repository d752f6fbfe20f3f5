// Private keys read from DER (PKCS#1 RSAPrivateKey, SEC1 ECPrivateKey,
// PKCS#8 PrivateKeyInfo) and the signatures made with them, through
// OpenSSL's EVP. The key type is asked for by the caller: a container that
// holds another type is refused, so a loader can try the types in its own
// order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/buffer.hpp"
#include "crypto/digest.hpp"
#include "crypto/public_key.hpp"

namespace vexa::crypto {

enum class PrivateKeyContainer : std::uint8_t { Pkcs1, Sec1, Pkcs8 };

enum class Curve : std::uint8_t { P256, P384, P521 };

class PrivateKey {
 public:
  // An RSA key from PKCS#1 or a PKCS#8 rsaEncryption document.
  static std::optional<PrivateKey> rsa(PrivateKeyContainer container, base::ConstByteSpan der);
  // An EC key on exactly `curve`, from SEC1 or a PKCS#8 id-ecPublicKey
  // document.
  static std::optional<PrivateKey> ec(PrivateKeyContainer container, base::ConstByteSpan der, Curve curve);
  // An Ed25519 key from a PKCS#8 document (RFC 8410).
  static std::optional<PrivateKey> ed25519(base::ConstByteSpan der);

  PrivateKey(PrivateKey&& other) noexcept;
  PrivateKey& operator=(PrivateKey&& other) noexcept;
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  ~PrivateKey();

  PublicKeyType type() const;
  // The modulus size of an RSA key, the field size of an EC key.
  std::size_t bits() const;
  // Whether the private and public halves belong together.
  bool pair_consistent() const;

  // The public key as a SubjectPublicKeyInfo's BIT STRING carries it: the
  // RSAPublicKey DER, the uncompressed EC point, the 32 Ed25519 bytes.
  base::Bytes raw_public_key() const;

  // The signature of `message` in the key type's encoding (the digest is
  // ignored for Ed25519); none when the library fails. A key of another
  // type than the encoding's never signs.
  std::optional<base::Bytes> sign(SignatureEncoding encoding, Digest digest, base::ConstByteSpan message) const;

 private:
  explicit PrivateKey(evp_pkey_st* key) : key_(key) {}
  evp_pkey_st* key_;
};

}  // namespace vexa::crypto
