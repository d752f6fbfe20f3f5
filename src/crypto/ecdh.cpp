#include "crypto/ecdh.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <array>
#include <memory>

namespace vexa::crypto {

namespace {

struct CurveRow {
  const char* group;  // the NIST group name, or null for X25519
  std::size_t public_len;
  std::size_t secret_len;
};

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
  if (scalar != nullptr
          ? OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar) != 1
          : OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, scalar != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) !=
          1) {
    return nullptr;
  }
  return Pkey(key);
}

// The peer's public key in the curve's wire encoding, or null.
Pkey peer_key(EcdhCurve curve, base::ConstByteSpan bytes) {
  const CurveRow& r = row(curve);
  if (bytes.size() != r.public_len) return nullptr;
  if (r.group == nullptr) {
    return Pkey(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, bytes.data(), bytes.size()));
  }
  // Only the uncompressed form: the point is then checked to lie on the curve.
  if (bytes[0] != 0x04) return nullptr;
  return nist_key_from(r.group, bytes, nullptr);
}

}  // namespace

std::size_t ecdh_public_len(EcdhCurve curve) { return row(curve).public_len; }
std::size_t ecdh_secret_len(EcdhCurve curve) { return row(curve).secret_len; }

std::optional<EcdhKey> EcdhKey::generate(EcdhCurve curve) {
  const CurveRow& r = row(curve);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, r.group == nullptr ? "X25519" : "EC", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return std::nullopt;
  if (r.group != nullptr && EVP_PKEY_CTX_set_group_name(ctx.get(), r.group) != 1) return std::nullopt;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &key) != 1) return std::nullopt;
  EcdhKey made(curve, key);
  if (!made.fill_public()) return std::nullopt;
  return made;
}

std::optional<EcdhKey> EcdhKey::from_private(EcdhCurve curve, base::ConstByteSpan private_key) {
  const CurveRow& r = row(curve);
  if (r.group == nullptr) {
    if (private_key.size() != r.secret_len) return std::nullopt;
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, private_key.data(), private_key.size());
    if (key == nullptr) return std::nullopt;
    EcdhKey made(curve, key);
    if (!made.fill_public()) return std::nullopt;
    return made;
  }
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
  // The raw form reads the room it may fill from `len`.
  std::size_t len = public_.size();
  const bool ok = r.group == nullptr ? EVP_PKEY_get_raw_public_key(key_.get(), public_.data(), &len) == 1
                                     : EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                                                       public_.data(), public_.size(), &len) == 1;
  if (!ok || len != r.public_len) return false;
  public_len_ = len;
  return true;
}

bool EcdhKey::agree(base::ConstByteSpan peer_public, base::ByteSpan out) const {
  const CurveRow& r = row(curve_);
  if (out.size() != r.secret_len) return false;
  Pkey peer = peer_key(curve_, peer_public);
  if (!peer) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  std::size_t len = out.size();
  // The library refuses an all-zero X25519 result itself (RFC 7748 section 6.1).
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 1) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) {
    return false;
  }
  return len == out.size();
}

}  // namespace vexa::crypto
