// Key-exchange groups and the exchanges they start: X25519, secp256r1 and
// secp384r1 over the library's ECDH. A client starts one exchange per
// offered share and completes the one the server picks; a TLS 1.3 server
// starts and completes in one step.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/buffer.hpp"
#include "tls/codec/enums.hpp"
#include "tls/codec/error.hpp"

namespace vexa::tls::keys {

// A completed exchange's secret: the bytes from `offset` on (a TLS 1.2
// finite-field secret loses its leading zeros). The whole buffer is wiped
// when it goes.
class SharedSecret {
 public:
  explicit SharedSecret(base::Bytes bytes) : bytes_(std::move(bytes)) {}
  SharedSecret(SharedSecret&& other) noexcept = default;
  SharedSecret& operator=(SharedSecret&& other) noexcept;
  SharedSecret(const SharedSecret&) = delete;
  SharedSecret& operator=(const SharedSecret&) = delete;
  ~SharedSecret();

  base::ConstByteSpan secret() const { return base::ConstByteSpan(bytes_).subspan(offset_); }
  std::size_t offset() const { return offset_; }
  void strip_leading_zeros();

 private:
  base::Bytes bytes_;
  std::size_t offset_ = 0;
};

class KeyExchange {
 public:
  virtual ~KeyExchange() = default;
  // The agreement with the peer's share (PeerMisbehaved InvalidKeyShare
  // when it is none); the exchange is spent after it, whatever the outcome.
  virtual codec::TlsResult<SharedSecret> complete(base::ConstByteSpan peer_share) = 0;
  // An X25519 agreement with a hybrid exchange's classical key that leaves
  // the exchange unspent; nothing for the exchanges that have no such key,
  // plain X25519 included.
  virtual std::optional<codec::TlsResult<std::array<std::uint8_t, 32>>> x25519_agreement(base::ConstByteSpan) const {
    return std::nullopt;
  }
  // The classical half of a hybrid share (its group and public share).
  virtual std::optional<std::pair<codec::NamedGroup, base::ConstByteSpan>> hybrid_component() const {
    return std::nullopt;
  }
  // Called only after hybrid_component gave a value.
  virtual codec::TlsResult<SharedSecret> complete_hybrid_component(base::ConstByteSpan peer_share);
  virtual base::ConstByteSpan pub_key() const = 0;
  virtual codec::NamedGroup group() const = 0;
};

// `complete`, then for TLS 1.2 over a finite-field group the secret's
// leading zero bytes are dropped (RFC 5246 section 8.1.2); elliptic-curve
// secrets keep theirs.
codec::TlsResult<SharedSecret> complete_for_tls_version(KeyExchange& kx, base::ConstByteSpan peer_share,
                                                        codec::ProtocolVersion version);

struct CompletedKeyExchange {
  codec::NamedGroup group;
  base::Bytes pub_key;
  SharedSecret secret;
};

class KxGroup {
 public:
  virtual ~KxGroup() = default;
  virtual std::string_view debug_name() const = 0;
  virtual codec::TlsResult<std::unique_ptr<KeyExchange>> start() const = 0;
  // Start, take the share to send, complete with the peer's: a TLS 1.3
  // server's one step.
  virtual codec::TlsResult<CompletedKeyExchange> start_and_complete(base::ConstByteSpan peer_share) const;
  virtual codec::NamedGroup name() const = 0;
  virtual bool fips() const = 0;
  virtual bool usable_for_version(codec::ProtocolVersion version) const = 0;
};

const KxGroup& x25519_group();
const KxGroup& secp256r1_group();
const KxGroup& secp384r1_group();

// The first group of `groups` usable for `version` whose name is `wanted`.
const KxGroup* find_kx_group(std::span<const KxGroup* const> groups, codec::NamedGroup wanted,
                             codec::ProtocolVersion version);

}  // namespace vexa::tls::keys
