/*
 * Makes key pairs and derives shared secrets along two paths, chosen by whether the curve's row
 * has a group name: libsodium for the null row, OpenSSL's EVP for the others. A key accordingly
 * holds its private part in x25519_ or in key_, and agree repeats the same test to pick the one to
 * use. NIST keys that arrive as bytes, the peer's included, are built by nist_key_from.
 * public_len_ is set only after the public bytes have been made, so it stays 0 for a key without
 * them.
 */
#include "crypto/ecdh.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <memory>

#include "crypto/random.hpp"
#include "crypto/sodium.hpp"
#include "crypto/wipe.hpp"

namespace vexa::crypto {

namespace {

struct CurveRow {
  const char* group;  // the NIST group name, or null for X25519
  std::size_t public_len;
  std::size_t secret_len;
};

// Indexed by the enum's value, so the rows must keep EcdhCurve's order. A NIST public length is 1
// + 2 * secret_len: 521 bits take 66 bytes, hence 133 for P-521.
constexpr std::array<CurveRow, 4> kCurves{{
    {"P-256", 65, 32},
    {"P-384", 97, 48},
    {"P-521", 133, 66},
    {nullptr, 32, 32},
}};

const CurveRow& row(EcdhCurve curve) { return kCurves[static_cast<std::size_t>(curve)]; }

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
// Clears the number before freeing it, since the one held here is a private scalar.
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};

using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// A NIST key from parameters: the group and either the public point or
// the private scalar.
Pkey nist_key_from(const char* group, base::ConstByteSpan point, const BIGNUM* scalar) {
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1) return nullptr;
  // A non-null scalar decides the case, and `point` is then ignored.
  if (scalar != nullptr
          ? OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar) != 1
          : OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return nullptr;
  }
  // The builder holds the pushed values by reference until this call, so group, point and scalar
  // must live until here.
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  // Must start null: EVP_PKEY_fromdata then allocates the key, which the returned Pkey owns.
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, scalar != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) !=
          1) {
    return nullptr;
  }
  return Pkey(key);
}

// The peer's public key on a NIST curve, or null: only the uncompressed
// form, which the library then checks to lie on the curve.
Pkey nist_peer_key(const CurveRow& r, base::ConstByteSpan bytes) {
  // The length is tested first so that an empty span is never indexed. Length alone would not do:
  // a hybrid point (0x06 or 0x07) also has 65 bytes on P-256.
  if (bytes.size() != r.public_len || bytes[0] != 0x04) return nullptr;
  return nist_key_from(r.group, bytes, nullptr);
}

}  // namespace

std::size_t ecdh_public_len(EcdhCurve curve) { return row(curve).public_len; }
std::size_t ecdh_secret_len(EcdhCurve curve) { return row(curve).secret_len; }

struct EcdhKey::X25519Secret {
  std::array<std::uint8_t, crypto_scalarmult_curve25519_SCALARBYTES> bytes;
};

void EcdhKey::SecretFree::operator()(X25519Secret* secret) const {
  secure_wipe(secret->bytes);
  delete secret;
}

std::optional<EcdhKey> EcdhKey::x25519_from(base::ConstByteSpan private_key) {
  static_assert(crypto_scalarmult_curve25519_BYTES == 32 && crypto_scalarmult_curve25519_SCALARBYTES == 32);
  if (private_key.size() != 32 || !detail::sodium_ready()) return std::nullopt;
  EcdhKey made(EcdhCurve::X25519, nullptr);
  // Owned before it is filled, so the failure return below wipes the copy too.
  made.x25519_.reset(new X25519Secret);
  std::copy(private_key.begin(), private_key.end(), made.x25519_->bytes.begin());
  // Clamped by the library, as RFC 7748 has it.
  if (crypto_scalarmult_curve25519_base(made.public_.data(), made.x25519_->bytes.data()) != 0) return std::nullopt;
  made.public_len_ = 32;
  return made;
}

std::optional<EcdhKey> EcdhKey::generate(EcdhCurve curve) {
  const CurveRow& r = row(curve);
  if (r.group == nullptr) {
    std::array<std::uint8_t, 32> scalar{};
    std::optional<EcdhKey> made;
    if (system_random_fill(scalar)) made = x25519_from(scalar);
    // Wiped whether or not a key was made; x25519_from keeps its own copy.
    secure_wipe(scalar);
    return made;
  }
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return std::nullopt;
  if (EVP_PKEY_CTX_set_group_name(ctx.get(), r.group) != 1) return std::nullopt;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &key) != 1) return std::nullopt;
  // Takes ownership of `key`, so a failing fill_public still frees it.
  EcdhKey made(curve, key);
  if (!made.fill_public()) return std::nullopt;
  return made;
}

std::optional<EcdhKey> EcdhKey::from_private(EcdhCurve curve, base::ConstByteSpan private_key) {
  const CurveRow& r = row(curve);
  if (r.group == nullptr) return x25519_from(private_key);
  // Leaves room for leading zeros, up to 64 bytes in all on P-256 and 132 on P-521, and keeps the
  // size well within the int that BN_bin2bn takes.
  if (private_key.empty() || private_key.size() > 2 * r.secret_len) return std::nullopt;
  std::unique_ptr<BIGNUM, BnFree> scalar(BN_bin2bn(private_key.data(), static_cast<int>(private_key.size()), nullptr));
  if (!scalar) return std::nullopt;
  Pkey key = nist_key_from(r.group, {}, scalar.get());
  if (!key) return std::nullopt;
  return EcdhKey(curve, key.release());
}

void EcdhKey::Free::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

bool EcdhKey::fill_public() {
  const CurveRow& r = row(curve_);
  std::size_t len = 0;
  const bool ok = EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, public_.data(),
                                                  public_.size(), &len) == 1;
  // The exact length also rejects a compressed encoding, which would be 33 bytes on P-256 rather
  // than 65.
  if (!ok || len != r.public_len) return false;
  public_len_ = len;
  return true;
}

bool EcdhKey::agree(base::ConstByteSpan peer_public, base::ByteSpan out) const {
  const CurveRow& r = row(curve_);
  if (out.size() != r.secret_len) return false;
  if (r.group == nullptr) {
    // The library refuses an all-zero result itself (RFC 7748 section 6.1).
    return peer_public.size() == r.public_len &&
           crypto_scalarmult_curve25519(out.data(), x25519_->bytes.data(), peer_public.data()) == 0;
  }
  Pkey peer = nist_peer_key(r, peer_public);
  if (!peer) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  // In: the room in `out`. Out: the bytes derived.
  std::size_t len = out.size();
  // The last argument of 1 has OpenSSL validate the peer key before it is used.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 1) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) {
    return false;
  }
  // A shorter secret would leave the end of `out` unwritten, so it counts as failure.
  return len == out.size();
}

}  // namespace vexa::crypto
