// The AuthID that opens every VMess request: time, 4 random bytes and a
// CRC-32, encrypted as one AES block under a key of the user's command key.
// A server finds the user by it and refuses stale or replayed requests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>

#include "base/buffer.hpp"
#include "proto/vmess/cmd_key.hpp"

namespace vexa::proto::vmess {

using AuthId = std::array<std::uint8_t, 16>;

// The largest difference, either way, between the sender's time and the
// receiver's clock, in seconds.
inline constexpr std::uint64_t kAuthIdWindow = 120;

// CRC-32 of IEEE 802.3 (reflected, initial value and final complement all
// ones).
std::uint32_t crc32(base::ConstByteSpan bytes);

AuthId make_auth_id(const CommandKey& key, std::uint64_t unix_seconds, std::span<const std::uint8_t, 4> random);

// The decrypted block when its checksum holds under `key`.
std::optional<AuthId> open_auth_id(const CommandKey& key, const AuthId& sealed);

// The server's check: the first of `keys` whose checksum holds, within the
// time window of `now`, and not seen before by this checker.
class AuthIdChecker {
 public:
  explicit AuthIdChecker(std::span<const CommandKey> keys) : keys_(keys.begin(), keys.end()) {}

  // The index of the user; none for no user, a time out of the window or a
  // replay.
  std::optional<std::size_t> accept(const AuthId& sealed, std::uint64_t now);

 private:
  std::vector<CommandKey> keys_;
  std::set<AuthId> seen_;
};

}  // namespace vexa::proto::vmess
