/*
 * Turns a DER private key into a signing key and, for each signature wanted, into a signer bound
 * to one scheme. The provider walks a constant table of key kinds and the first loader that yields
 * a key wins; that table row then travels by reference into the signing key and its signers,
 * supplying names, algorithm and schemes. The signing key matches its rows against the peer's
 * list, and the signer passes the chosen row's encoding and digest to the library. Key and signers
 * share one immutable private key through a shared pointer.
 */
#include "tls/keys/signing_key.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "crypto/private_key.hpp"
#include "tls/verify/algorithms.hpp"
#include "tls/verify/der.hpp"

namespace vexa::tls::keys {

namespace {

using codec::SignatureScheme;
using crypto::Digest;
using crypto::SignatureEncoding;

// One scheme a key signs with, and how.
struct SchemeRow {
  SignatureScheme scheme;
  SignatureEncoding encoding;
  Digest digest;
};

// The RSA preference: PSS before PKCS#1 v1.5, longer hashes first,
// whatever order the peer lists them in.
constexpr SchemeRow kRsaSchemes[] = {
    {SignatureScheme::RSA_PSS_SHA512, SignatureEncoding::RsaPss, Digest::Sha512},
    {SignatureScheme::RSA_PSS_SHA384, SignatureEncoding::RsaPss, Digest::Sha384},
    {SignatureScheme::RSA_PSS_SHA256, SignatureEncoding::RsaPss, Digest::Sha256},
    {SignatureScheme::RSA_PKCS1_SHA512, SignatureEncoding::RsaPkcs1, Digest::Sha512},
    {SignatureScheme::RSA_PKCS1_SHA384, SignatureEncoding::RsaPkcs1, Digest::Sha384},
    {SignatureScheme::RSA_PKCS1_SHA256, SignatureEncoding::RsaPkcs1, Digest::Sha256},
};
// An EC key signs with its curve's one scheme.
constexpr SchemeRow kP256Scheme[] = {
    {SignatureScheme::ECDSA_NISTP256_SHA256, SignatureEncoding::EcdsaDer, Digest::Sha256}};
constexpr SchemeRow kP384Scheme[] = {
    {SignatureScheme::ECDSA_NISTP384_SHA384, SignatureEncoding::EcdsaDer, Digest::Sha384}};
constexpr SchemeRow kP521Scheme[] = {
    {SignatureScheme::ECDSA_NISTP521_SHA512, SignatureEncoding::EcdsaDer, Digest::Sha512}};
// SHA-512 is the hash built into Ed25519 itself, so this kind has a single row and no digest to
// choose.
constexpr SchemeRow kEd25519Scheme[] = {{SignatureScheme::ED25519, SignatureEncoding::Ed25519, Digest::Sha512}};

// Both bounds are inclusive: 2048 and 8192 bits load, 2047 and 8193 do not.
constexpr std::size_t kRsaMinBits = 2048;
constexpr std::size_t kRsaMaxBits = 8192;

std::optional<crypto::PrivateKey> load_rsa(const verify::PrivateKeyDer& key) {
  auto loaded = crypto::PrivateKey::rsa(static_cast<crypto::PrivateKeyContainer>(key.form), key.der);
  // The empty check must come first, since the later tests dereference the result. A key outside
  // the size range or with mismatched halves gives nullopt just as unparsable DER does, so the
  // provider goes on to the next kind.
  if (!loaded || loaded->bits() < kRsaMinBits || loaded->bits() > kRsaMaxBits || !loaded->pair_consistent())
    return std::nullopt;
  return loaded;
}

// The curve is a template parameter, not an argument, so that each instance fits the plain
// function pointer in KeyKind.
template <crypto::Curve curve>
std::optional<crypto::PrivateKey> load_ec(const verify::PrivateKeyDer& key) {
  return crypto::PrivateKey::ec(static_cast<crypto::PrivateKeyContainer>(key.form), key.der, curve);
}

std::optional<crypto::PrivateKey> load_ed25519(const verify::PrivateKeyDer& key) {
  // Ed25519 keys are taken in PKCS#8 form alone; a PKCS#1 or SEC1 key is turned down before its
  // DER is read.
  if (key.form != verify::PrivateKeyForm::Pkcs8) return std::nullopt;
  return crypto::PrivateKey::ed25519(key.der);
}

// The loaders cast one enum to the other by number. These checks stop the build if the two
// numberings drift apart, which would otherwise have a key parsed as the wrong container.
static_assert(static_cast<int>(verify::PrivateKeyForm::Pkcs1) == static_cast<int>(crypto::PrivateKeyContainer::Pkcs1));
static_assert(static_cast<int>(verify::PrivateKeyForm::Sec1) == static_cast<int>(crypto::PrivateKeyContainer::Sec1));
static_assert(static_cast<int>(verify::PrivateKeyForm::Pkcs8) == static_cast<int>(crypto::PrivateKeyContainer::Pkcs8));

// One loading attempt and the key it makes.
struct KeyKind {
  // Returns nullopt for "not this kind", which the provider takes as a cue to try the next row,
  // not as a final failure.
  std::optional<crypto::PrivateKey> (*load)(const verify::PrivateKeyDer&);
  std::string_view key_name;
  std::string_view signer_name;
  SignatureAlgorithm algorithm;
  std::span<const SchemeRow> schemes;                // preferred first
  const verify::VerificationAlgorithm& spki_source;  // for its public key identifier
};

// In loading order.
const KeyKind kKinds[] = {
    {load_rsa, "RsaSigningKey", "RsaSigner", SignatureAlgorithm::RSA, kRsaSchemes, verify::alg::rsa_pkcs1_sha256},
    {load_ec<crypto::Curve::P256>, "EcdsaSigningKey", "EcdsaSigner", SignatureAlgorithm::ECDSA, kP256Scheme,
     verify::alg::ecdsa_p256_sha256},
    {load_ec<crypto::Curve::P384>, "EcdsaSigningKey", "EcdsaSigner", SignatureAlgorithm::ECDSA, kP384Scheme,
     verify::alg::ecdsa_p384_sha384},
    {load_ec<crypto::Curve::P521>, "EcdsaSigningKey", "EcdsaSigner", SignatureAlgorithm::ECDSA, kP521Scheme,
     verify::alg::ecdsa_p521_sha512},
    {load_ed25519, "Ed25519SigningKey", "Ed25519Signer", SignatureAlgorithm::ED25519, kEd25519Scheme,
     verify::alg::ed25519},
};

constexpr std::string_view algorithm_name(SignatureAlgorithm algorithm) {
  switch (algorithm) {
    case SignatureAlgorithm::RSA: return "RSA";
    case SignatureAlgorithm::ECDSA: return "ECDSA";
    case SignatureAlgorithm::ED25519: return "ED25519";
    case SignatureAlgorithm::ED448: return "ED448";
    case SignatureAlgorithm::Unknown: break;
  }
  // Unknown breaks out of the switch to here, as would a value outside the enumerators.
  return "Unknown(0)";
}

using PairPtr = std::shared_ptr<const crypto::PrivateKey>;

// Bound to one scheme for its whole life. The two references point into the constant tables above,
// which have static storage, so only the private key needs shared ownership.
class LibrarySigner final : public Signer {
 public:
  LibrarySigner(const KeyKind& kind, const SchemeRow& row, PairPtr pair)
      : kind_(kind), row_(row), pair_(std::move(pair)) {}

  std::string debug() const override {
    return std::string(kind_.signer_name) + " { scheme: " + codec::debug_text(row_.scheme) + " }";
  }

  codec::TlsResult<base::Bytes> sign(base::ConstByteSpan message) const override {
    auto signature = pair_->sign(row_.encoding, row_.digest, message);
    // Whatever the library reports is replaced by this one general error.
    if (!signature) return std::unexpected(codec::TlsError::general("signing failed"));
    return std::move(*signature);
  }

  SignatureScheme scheme() const override { return row_.scheme; }

 private:
  const KeyKind& kind_;
  const SchemeRow& row_;
  PairPtr pair_;  // the signer outlives a replaced configuration
};

class LibrarySigningKey final : public SigningKey {
 public:
  // Members initialise in declaration order, and spki_ is computed from pair_, so pair_ must stay
  // declared before it. The public key identifier is encoded once here and copied out on each
  // later request.
  LibrarySigningKey(const KeyKind& kind, crypto::PrivateKey pair)
      : kind_(kind),
        pair_(std::make_shared<const crypto::PrivateKey>(std::move(pair))),
        spki_(verify::der_spki(kind.spki_source.public_key_alg_id, pair_->raw_public_key())) {}

  std::string debug() const override {
    return std::string(kind_.key_name) + " { algorithm: " + std::string(algorithm_name(kind_.algorithm)) + " }";
  }

  std::unique_ptr<Signer> choose_scheme(std::span<const SignatureScheme> offered) const override {
    // The outer loop runs over the key's own rows, so its preference decides and the peer's order
    // does not. An RSA key offered RSA_PKCS1_SHA256 then RSA_PSS_SHA256 picks the PSS scheme,
    // because the third row is reached before the sixth.
    for (const SchemeRow& row : kind_.schemes) {
      if (std::find(offered.begin(), offered.end(), row.scheme) != offered.end())
        return std::make_unique<LibrarySigner>(kind_, row, pair_);
    }
    return nullptr;
  }

  base::Bytes public_key() const override { return spki_; }
  SignatureAlgorithm algorithm() const override { return kind_.algorithm; }

 private:
  const KeyKind& kind_;
  PairPtr pair_;
  base::Bytes spki_;
};

class LibraryKeyProvider final : public KeyProvider {
 public:
  codec::TlsResult<SigningKeyPtr> load_private_key(const verify::PrivateKeyDer& key) const override {
    // A P-384 key is first tried as RSA and as P-256, and is taken by the third row. The reasons
    // for the failed attempts are dropped; when no row loads, the caller gets one general error.
    for (const KeyKind& kind : kKinds) {
      if (auto pair = kind.load(key)) return std::make_shared<const LibrarySigningKey>(kind, std::move(*pair));
    }
    return std::unexpected(codec::TlsError::general("failed to parse private key as RSA, ECDSA, or EdDSA"));
  }
};

}  // namespace

const KeyProvider& library_key_provider() {
  // Built on the first call and shared afterwards; it holds no state, so callers may use it
  // concurrently.
  static const LibraryKeyProvider provider;
  return provider;
}

}  // namespace vexa::tls::keys
