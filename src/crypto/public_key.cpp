/*
 * Reads or shares an EVP_PKEY and checks signatures with it. Both factories end with one reference
 * that the PublicKey owns and its destructor drops; a moved-from key holds null, which frees as
 * nothing. verify refuses a mismatched key type before it sets up digest and padding, and every
 * failure on the way reads as false.
 */
#include "crypto/public_key.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <utility>

#include "crypto/signature_setup.hpp"

namespace vexa::crypto {

std::optional<PublicKey> PublicKey::from_spki(base::ConstByteSpan der) {
  const unsigned char* p = der.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (key == nullptr) return std::nullopt;
  // d2i_PUBKEY leaves p just after what it parsed, so anything short of the end means trailing
  // bytes.
  if (p != der.data() + der.size()) {
    EVP_PKEY_free(key);
    return std::nullopt;
  }
  return PublicKey(key);
}

std::optional<PublicKey> PublicKey::share(EVP_PKEY* key) {
  // The extra reference lets the caller and this object each free the key independently.
  if (key == nullptr || EVP_PKEY_up_ref(key) != 1) return std::nullopt;
  return PublicKey(key);
}

PublicKey::PublicKey(PublicKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}

PublicKey& PublicKey::operator=(PublicKey&& other) noexcept {
  std::swap(key_, other.key_);
  return *this;
}

PublicKey::~PublicKey() { EVP_PKEY_free(key_); }

PublicKeyType PublicKey::type() const { return detail::evp_key_type(key_); }

std::size_t PublicKey::bits() const { return detail::evp_key_bits(key_); }

bool PublicKey::verify(SignatureEncoding encoding, Digest digest, base::ConstByteSpan message,
                       base::ConstByteSpan signature) const {
  if (type() != detail::encoding_key_type(encoding)) return false;
  const EVP_MD* md = nullptr;
  if (!detail::encoding_digest(encoding, digest, &md)) return false;
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key_) != 1) return false;
  if (!detail::configure_padding(pctx, encoding, md)) return false;
  // The library wants a pointer even for no bytes.
  static const std::uint8_t kNothing = 0;
  // The result is 0 for a wrong signature and may be negative for an error, so only exactly 1
  // passes.
  return EVP_DigestVerify(ctx.get(), signature.empty() ? &kNothing : signature.data(), signature.size(),
                          message.empty() ? &kNothing : message.data(), message.size()) == 1;
}

}  // namespace vexa::crypto
