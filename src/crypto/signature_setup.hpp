// The one place that turns a signature encoding into an EVP digest-sign or
// digest-verify set-up, shared by the public and private key objects.
// Internal to this library.
#pragma once

#include <openssl/evp.h>

#include "crypto/digest.hpp"
#include "crypto/public_key.hpp"

#include <cstddef>
#include <memory>

namespace vexa::crypto::detail {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The kind of a library key, public or private.
PublicKeyType evp_key_type(const EVP_PKEY* key);
// The modulus size of an RSA key, the field size of an EC key; 0 when unknown.
std::size_t evp_key_bits(const EVP_PKEY* key);

// The key type an encoding needs.
PublicKeyType encoding_key_type(SignatureEncoding encoding);

// The digest the context is initialised with for `encoding` (null for
// Ed25519, which hashes the message itself); false when the library lacks
// the digest.
bool encoding_digest(SignatureEncoding encoding, Digest digest, const EVP_MD** md);

// Sets the RSA padding (and PSS's salt and MGF1) on a context initialised
// with `md`; nothing for the other encodings. False when the library
// refuses.
bool configure_padding(EVP_PKEY_CTX* pctx, SignatureEncoding encoding, const EVP_MD* md);

}  // namespace vexa::crypto::detail
