/*
 * Turns DER into an owned EVP_PKEY and signs with it. The three factories share decode_container,
 * which decodes one whole document and confirms its algorithm; ec also compares the curve. Each
 * passes the key from a PkeyPtr to a PrivateKey, whose destructor frees it, so an early return
 * leaks nothing. Library failures come back as nullopt, an empty buffer or false.
 */
#include "crypto/private_key.hpp"

#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>
#include <utility>

#include "crypto/signature_setup.hpp"

namespace vexa::crypto {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* ctx) const { OSSL_DECODER_CTX_free(ctx); }
};

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

// The library's name for each container's DER structure.
constexpr const char* kStructure[] = {"type-specific", "type-specific", "PrivateKeyInfo"};

// Indexed by Curve, so the order must follow that enum.
constexpr const char* kCurveName[] = {"prime256v1", "secp384r1", "secp521r1"};

// One whole DER document of `structure` holding a key of `type`; bytes
// after it are a failure, so a container is never read past its end.
PkeyPtr decode(const char* structure, const char* type, base::ConstByteSpan der) {
  if (der.empty()) return nullptr;
  EVP_PKEY* key = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> ctx(
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", structure, type, OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr));
  if (!ctx) return nullptr;
  const unsigned char* data = der.data();
  std::size_t left = der.size();
  // The decoder lowers left by what it consumed: a 121-byte document with 3 stray bytes after it
  // leaves 3 and is refused. The key may already be set by then, so it is freed here; freeing null
  // does nothing.
  if (OSSL_DECODER_from_data(ctx.get(), &data, &left) != 1 || left != 0) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return PkeyPtr(key);
}

PkeyPtr decode_container(PrivateKeyContainer container, const char* type, base::ConstByteSpan der) {
  // The container's value is the index: Pkcs8 is 2 and picks PrivateKeyInfo, so both orders must
  // stay in step.
  PkeyPtr key = decode(kStructure[static_cast<std::size_t>(container)], type, der);
  // A PrivateKeyInfo names its own algorithm: the caller's type is checked
  // on the result.
  if (key && EVP_PKEY_is_a(key.get(), type) != 1) return nullptr;
  return key;
}

}  // namespace

std::optional<PrivateKey> PrivateKey::rsa(PrivateKeyContainer container, base::ConstByteSpan der) {
  // Pkcs1 and Sec1 share one structure name, so without this check a Sec1 request would accept a
  // PKCS#1 RSA key.
  if (container == PrivateKeyContainer::Sec1) return std::nullopt;
  PkeyPtr key = decode_container(container, "RSA", der);
  if (!key) return std::nullopt;
  return PrivateKey(key.release());
}

std::optional<PrivateKey> PrivateKey::ec(PrivateKeyContainer container, base::ConstByteSpan der, Curve curve) {
  if (container == PrivateKeyContainer::Pkcs1) return std::nullopt;
  PkeyPtr key = decode_container(container, "EC", der);
  if (!key) return std::nullopt;
  char name[32] = {};
  std::size_t name_len = 0;
  // The whole name has to match: a secp384r1 key asked for as P256 is compared with prime256v1 and
  // refused, as is a key whose group name cannot be read.
  if (EVP_PKEY_get_group_name(key.get(), name, sizeof(name), &name_len) != 1 ||
      std::string_view(name, name_len) != kCurveName[static_cast<std::size_t>(curve)]) {
    return std::nullopt;
  }
  return PrivateKey(key.release());
}

std::optional<PrivateKey> PrivateKey::ed25519(base::ConstByteSpan der) {
  PkeyPtr key = decode_container(PrivateKeyContainer::Pkcs8, "ED25519", der);
  if (!key) return std::nullopt;
  return PrivateKey(key.release());
}

PrivateKey::PrivateKey(PrivateKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}

PrivateKey& PrivateKey::operator=(PrivateKey&& other) noexcept {
  // The key held before moves to other and is freed by its destructor.
  std::swap(key_, other.key_);
  return *this;
}

PrivateKey::~PrivateKey() { EVP_PKEY_free(key_); }

PublicKeyType PrivateKey::type() const { return detail::evp_key_type(key_); }

std::size_t PrivateKey::bits() const { return detail::evp_key_bits(key_); }

bool PrivateKey::pair_consistent() const {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr));
  return ctx && EVP_PKEY_pairwise_check(ctx.get()) == 1;
}

base::Bytes PrivateKey::raw_public_key() const {
  if (type() == PublicKeyType::Ed25519) {
    base::Bytes out(32);
    std::size_t len = out.size();
    if (EVP_PKEY_get_raw_public_key(key_, out.data(), &len) != 1) return {};
    out.resize(len);
    return out;
  }
  // RSAPublicKey for RSA, the point in the key's (uncompressed) form for EC.
  const int len = i2d_PublicKey(key_, nullptr);
  if (len <= 0) return {};
  base::Bytes out(static_cast<std::size_t>(len));
  // i2d_PublicKey moves the pointer it is given past the bytes it writes, hence a separate
  // variable.
  unsigned char* p = out.data();
  if (i2d_PublicKey(key_, &p) != len) return {};
  return out;
}

std::optional<base::Bytes> PrivateKey::sign(SignatureEncoding encoding, Digest digest,
                                            base::ConstByteSpan message) const {
  if (type() != detail::encoding_key_type(encoding)) return std::nullopt;
  const EVP_MD* md = nullptr;
  if (!detail::encoding_digest(encoding, digest, &md)) return std::nullopt;
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx belongs to ctx and is freed with it. Padding has to be set between this init and the
  // signing call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key_) != 1) return std::nullopt;
  if (!detail::configure_padding(pctx, encoding, md)) return std::nullopt;
  static const std::uint8_t kNothing = 0;
  const std::uint8_t* data = message.empty() ? &kNothing : message.data();
  // One call: the largest signature of the key is known, and a sizing
  // call would feed the message twice to some algorithms.
  const int size = EVP_PKEY_get_size(key_);
  if (size <= 0) return std::nullopt;
  base::Bytes out(static_cast<std::size_t>(size));
  std::size_t len = out.size();
  if (EVP_DigestSign(ctx.get(), out.data(), &len, data, message.size()) != 1) return std::nullopt;
  // ECDSA's DER length varies: a P-256 key reserves 72 bytes, and a signature of 70 is cut to that
  // here.
  out.resize(len);
  return out;
}

}  // namespace vexa::crypto
