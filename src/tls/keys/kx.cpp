/*
 * Holds the shared-secret type, steps common to the key exchanges, and the X25519, P-256 and P-384
 * groups. find_kx_group() picks a group by name and version; its start() makes an exchange with a
 * fresh key, whose complete() checks the peer's share and runs the agreement.
 * complete_for_tls_version() wraps that last step and adapts the secret to the protocol version.
 */
#include "tls/keys/kx.hpp"

#include <cstdio>
#include <cstdlib>

#include "crypto/ecdh.hpp"
#include "crypto/fips.hpp"
#include "crypto/wipe.hpp"

namespace vexa::tls::keys {

// The old bytes are wiped before the move replaces them. The self check keeps the wipe from
// destroying the value being kept.
SharedSecret& SharedSecret::operator=(SharedSecret&& other) noexcept {
  if (this != &other) {
    crypto::secure_wipe(bytes_);
    bytes_ = std::move(other.bytes_);
    offset_ = other.offset_;
  }
  return *this;
}

SharedSecret::~SharedSecret() { crypto::secure_wipe(bytes_); }

// Only the offset moves, so the destructor still wipes the whole buffer: 00 00 5a 01 gives offset
// 2, and an all-zero secret ends with nothing left.
void SharedSecret::strip_leading_zeros() {
  while (offset_ < bytes_.size() && bytes_[offset_] == 0) ++offset_;
}

codec::TlsResult<SharedSecret> KeyExchange::complete_hybrid_component(base::ConstByteSpan) {
  std::fputs("internal error: entered unreachable code: only called if `hybrid_component()` implemented\n", stderr);
  std::abort();
}

namespace {

using codec::NamedGroup;
using codec::PeerMisbehaved;
using codec::ProtocolVersion;
using codec::TlsError;

// The finite-field groups, named or not.
bool is_ffdhe(NamedGroup group) {
  // Both bounds are inclusive: 0x01FF counts, while X25519's 0x001D and MLKEM768's 0x0201 do not.
  const auto code = static_cast<std::uint16_t>(group);
  return code >= 0x0100 && code <= 0x01FF;
}

}  // namespace

codec::TlsResult<SharedSecret> complete_for_tls_version(KeyExchange& kx, base::ConstByteSpan peer_share,
                                                        ProtocolVersion version) {
  const NamedGroup group = kx.group();
  auto secret = kx.complete(peer_share);
  // TLS 1.2 drops leading zero bytes from a finite-field secret, while TLS 1.3 and elliptic-curve
  // secrets keep their full length. Getting this wrong would fail roughly one handshake in 256,
  // when the first byte is zero.
  if (secret && version == ProtocolVersion::TLSv1_2 && is_ffdhe(group)) secret->strip_leading_zeros();
  return secret;
}

codec::TlsResult<CompletedKeyExchange> KxGroup::start_and_complete(base::ConstByteSpan peer_share) const {
  auto kx = start();
  if (!kx) return std::unexpected(kx.error());
  const codec::NamedGroup group = (*kx)->group();
  // Copied out because pub_key() is a view and the exchange dies on return. The two calls form one
  // range, so pub_key() must return the same storage each time.
  base::Bytes pub_key((*kx)->pub_key().begin(), (*kx)->pub_key().end());
  auto secret = (*kx)->complete(peer_share);
  if (!secret) return std::unexpected(secret.error());
  return CompletedKeyExchange{group, std::move(pub_key), std::move(*secret)};
}

namespace {

// The check a peer's share passes before any curve arithmetic.
using ShareCheck = bool (*)(base::ConstByteSpan);

bool x25519_share(base::ConstByteSpan share) { return share.size() == 32; }
// The empty test guards share[0]. 0x04 marks an uncompressed point, so the compressed forms 0x02
// and 0x03 are refused.
bool uncompressed_point(base::ConstByteSpan share) { return !share.empty() && share[0] == 0x04; }

class EcdhExchange final : public KeyExchange {
 public:
  EcdhExchange(NamedGroup group, ShareCheck check, crypto::EcdhKey key)
      : group_(group), check_(check), key_(std::move(key)) {}

  codec::TlsResult<SharedSecret> complete(base::ConstByteSpan peer_share) override {
    if (!check_(peer_share)) return std::unexpected(TlsError(PeerMisbehaved::InvalidKeyShare));
    base::Bytes out(crypto::ecdh_secret_len(key_.curve()));
    // On failure out is still a plain buffer and is wiped by hand; on success SharedSecret takes
    // over that duty.
    if (!key_.agree(peer_share, out)) {
      crypto::secure_wipe(out);
      return std::unexpected(TlsError(PeerMisbehaved::InvalidKeyShare));
    }
    return SharedSecret(std::move(out));
  }
  base::ConstByteSpan pub_key() const override { return key_.public_key(); }
  NamedGroup group() const override { return group_; }

 private:
  NamedGroup group_;
  ShareCheck check_;
  crypto::EcdhKey key_;
};

class EcdhGroup final : public KxGroup {
 public:
  constexpr EcdhGroup(NamedGroup name, std::string_view debug_name, crypto::EcdhCurve curve, ShareCheck check,
                      bool fips_allowed)
      : name_(name), debug_name_(debug_name), curve_(curve), check_(check), fips_allowed_(fips_allowed) {}

  std::string_view debug_name() const override { return debug_name_; }
  codec::TlsResult<std::unique_ptr<KeyExchange>> start() const override {
    auto key = crypto::EcdhKey::generate(curve_);
    if (!key) return std::unexpected(TlsError(TlsError::Kind::FailedToGetRandomBytes));
    return std::make_unique<EcdhExchange>(name_, check_, std::move(*key));
  }
  NamedGroup name() const override { return name_; }
  // Both the group's own flag and crypto::fips_mode() must hold, so X25519, built with false, is
  // never reported as FIPS.
  bool fips() const override { return fips_allowed_ && crypto::fips_mode(); }
  bool usable_for_version(ProtocolVersion) const override { return true; }

 private:
  NamedGroup name_;
  std::string_view debug_name_;
  crypto::EcdhCurve curve_;
  ShareCheck check_;
  bool fips_allowed_;
};

const EcdhGroup kX25519Group(NamedGroup::X25519, "X25519", crypto::EcdhCurve::X25519, x25519_share, false);
const EcdhGroup kSecp256r1Group(NamedGroup::secp256r1, "secp256r1", crypto::EcdhCurve::P256, uncompressed_point, true);
const EcdhGroup kSecp384r1Group(NamedGroup::secp384r1, "secp384r1", crypto::EcdhCurve::P384, uncompressed_point, true);

}  // namespace

const KxGroup& x25519_group() { return kX25519Group; }
const KxGroup& secp256r1_group() { return kSecp256r1Group; }
const KxGroup& secp384r1_group() { return kSecp384r1Group; }

// The first match in the caller's order wins, and null means none. Under TLS 1.2 the ML-KEM groups
// are skipped even when listed.
const KxGroup* find_kx_group(std::span<const KxGroup* const> groups, NamedGroup wanted, ProtocolVersion version) {
  for (const KxGroup* group : groups) {
    // An unusable group is passed over before its name is asked.
    if (group->usable_for_version(version) && group->name() == wanted) return group;
  }
  return nullptr;
}

}  // namespace vexa::tls::keys
