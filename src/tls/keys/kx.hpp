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
#include "tls/keys/key_error.hpp"

namespace vexa::tls::keys {

// Group codes of the TLS registry.
inline constexpr std::uint16_t kSecp256r1 = 0x0017;
inline constexpr std::uint16_t kSecp384r1 = 0x0018;
inline constexpr std::uint16_t kX25519 = 0x001D;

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
  // The agreement with the peer's share; the exchange is spent after it,
  // whatever the outcome.
  virtual std::expected<SharedSecret, KeyError> complete(base::ConstByteSpan peer_share) = 0;
  // An X25519 agreement with a hybrid exchange's classical key that leaves
  // the exchange unspent; nothing for the exchanges that have no such key,
  // plain X25519 included.
  virtual std::optional<std::expected<std::array<std::uint8_t, 32>, KeyError>> x25519_agreement(
      base::ConstByteSpan) const {
    return std::nullopt;
  }
  // The classical half of a hybrid share (its group and public share).
  virtual std::optional<std::pair<std::uint16_t, base::ConstByteSpan>> hybrid_component() const { return std::nullopt; }
  // Called only after hybrid_component gave a value.
  virtual std::expected<SharedSecret, KeyError> complete_hybrid_component(base::ConstByteSpan peer_share);
  virtual base::ConstByteSpan pub_key() const = 0;
  virtual std::uint16_t group() const = 0;
};

// `complete`, then for TLS 1.2 over a finite-field group the secret's
// leading zero bytes are dropped (RFC 5246 section 8.1.2); elliptic-curve
// secrets keep theirs.
std::expected<SharedSecret, KeyError> complete_for_tls_version(KeyExchange& kx, base::ConstByteSpan peer_share,
                                                               std::uint16_t version);

struct CompletedKeyExchange {
  std::uint16_t group;
  base::Bytes pub_key;
  SharedSecret secret;
};

class KxGroup {
 public:
  virtual ~KxGroup() = default;
  virtual std::string_view debug_name() const = 0;
  virtual std::expected<std::unique_ptr<KeyExchange>, KeyError> start() const = 0;
  // Start, take the share to send, complete with the peer's: a TLS 1.3
  // server's one step.
  virtual std::expected<CompletedKeyExchange, KeyError> start_and_complete(base::ConstByteSpan peer_share) const;
  virtual std::uint16_t name() const = 0;
  virtual bool fips() const = 0;
  virtual bool usable_for_version(std::uint16_t version) const = 0;
};

const KxGroup& x25519_group();
const KxGroup& secp256r1_group();
const KxGroup& secp384r1_group();

// The first group of `groups` usable for `version` whose name is `wanted`.
const KxGroup* find_kx_group(std::span<const KxGroup* const> groups, std::uint16_t wanted, std::uint16_t version);

}  // namespace vexa::tls::keys
