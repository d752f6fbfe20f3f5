#include "crypto/public_key.hpp"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <utility>

#include "crypto/evp_algorithms.hpp"

namespace vexa::crypto {

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

struct EncodingRow {
  PublicKeyType key_type;
  int padding;  // RSA padding mode, 0 for the others
  bool hashed;  // false: the message goes to the primitive whole
};

constexpr EncodingRow kEncodings[] = {
    {PublicKeyType::Ec, 0, true},
    {PublicKeyType::Rsa, RSA_PKCS1_PADDING, true},
    {PublicKeyType::Rsa, RSA_PKCS1_PSS_PADDING, true},
    {PublicKeyType::Ed25519, 0, false},
};

}  // namespace

std::optional<PublicKey> PublicKey::from_spki(base::ConstByteSpan der) {
  const unsigned char* p = der.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (key == nullptr) return std::nullopt;
  if (p != der.data() + der.size()) {
    EVP_PKEY_free(key);
    return std::nullopt;
  }
  return PublicKey(key);
}

std::optional<PublicKey> PublicKey::share(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_up_ref(key) != 1) return std::nullopt;
  return PublicKey(key);
}

PublicKey::PublicKey(PublicKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}

PublicKey& PublicKey::operator=(PublicKey&& other) noexcept {
  std::swap(key_, other.key_);
  return *this;
}

PublicKey::~PublicKey() { EVP_PKEY_free(key_); }

PublicKeyType PublicKey::type() const {
  if (EVP_PKEY_is_a(key_, "RSA")) return PublicKeyType::Rsa;
  if (EVP_PKEY_is_a(key_, "EC")) return PublicKeyType::Ec;
  if (EVP_PKEY_is_a(key_, "ED25519")) return PublicKeyType::Ed25519;
  return PublicKeyType::Other;
}

std::size_t PublicKey::bits() const {
  const int bits = EVP_PKEY_get_bits(key_);
  return bits > 0 ? static_cast<std::size_t>(bits) : 0;
}

bool PublicKey::verify(SignatureEncoding encoding, Digest digest, base::ConstByteSpan message,
                       base::ConstByteSpan signature) const {
  const EncodingRow& row = kEncodings[static_cast<std::size_t>(encoding)];
  if (type() != row.key_type) return false;
  const EVP_MD* md = row.hashed ? detail::evp_algorithms().md[static_cast<std::size_t>(digest)] : nullptr;
  if (row.hashed && md == nullptr) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key_) != 1) return false;
  if (row.padding != 0 && EVP_PKEY_CTX_set_rsa_padding(pctx, row.padding) <= 0) return false;
  if (row.padding == RSA_PKCS1_PSS_PADDING && (EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) <= 0 ||
                                               EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) <= 0)) {
    return false;
  }
  // The library wants a pointer even for no bytes.
  static const std::uint8_t kNothing = 0;
  return EVP_DigestVerify(ctx.get(), signature.empty() ? &kNothing : signature.data(), signature.size(),
                          message.empty() ? &kNothing : message.data(), message.size()) == 1;
}

}  // namespace vexa::crypto
