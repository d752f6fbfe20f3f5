// Private keys as the handshake uses them: loaded once from DER into a
// shared signing key, which picks one of the peer's signature schemes and
// gives a one-scheme signer for a CertificateVerify or ServerKeyExchange.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/buffer.hpp"
#include "tls/codec/enums.hpp"
#include "tls/codec/error.hpp"
#include "tls/verify/pem.hpp"

namespace vexa::tls::keys {

// The key algorithm codes of TLS 1.2's SignatureAndHashAlgorithm.
enum class SignatureAlgorithm : std::uint8_t { Unknown = 0, RSA = 1, ECDSA = 3, ED25519 = 7, ED448 = 8 };

class Signer {
 public:
  virtual ~Signer() = default;
  virtual std::string debug() const = 0;
  // General "signing failed" when the library fails.
  virtual codec::TlsResult<base::Bytes> sign(base::ConstByteSpan message) const = 0;
  virtual codec::SignatureScheme scheme() const = 0;
};

class SigningKey {
 public:
  virtual ~SigningKey() = default;
  virtual std::string debug() const = 0;
  // A signer for a scheme of the peer's list, in the key's own preference;
  // null when none fits.
  virtual std::unique_ptr<Signer> choose_scheme(std::span<const codec::SignatureScheme> offered) const = 0;
  // The key's SubjectPublicKeyInfo in DER.
  virtual base::Bytes public_key() const = 0;
  virtual SignatureAlgorithm algorithm() const = 0;
};

using SigningKeyPtr = std::shared_ptr<const SigningKey>;

class KeyProvider {
 public:
  virtual ~KeyProvider() = default;
  // RSA, then ECDSA on each curve, then Ed25519; the first that loads
  // wins. General "failed to parse private key as RSA, ECDSA, or EdDSA"
  // when none does.
  virtual codec::TlsResult<SigningKeyPtr> load_private_key(const verify::PrivateKeyDer& key) const = 0;
};

// The provider's loader over the library: RSA of 2048 to 8192 bits; P-256,
// P-384 and P-521; Ed25519.
const KeyProvider& library_key_provider();

}  // namespace vexa::tls::keys
