/*
 * Reads the clock and decides which protocol versions a configuration can really speak.
 */
#include "tls/handshake/client_config.hpp"

#include <algorithm>
#include <variant>

#include "base/unix_time.hpp"

namespace vexa::tls::handshake {

std::optional<codec::UnixSeconds> SystemTime::current_time() const {
  const std::int64_t now = base::unix_time_now();
  // A clock set before 1970 counts as unavailable.
  if (now < 0) return std::nullopt;
  return static_cast<codec::UnixSeconds>(now);
}

bool ClientConfig::supports(codec::ProtocolVersion version) const {
  const bool tls13 = version == codec::ProtocolVersion::TLSv1_3;
  // Versions other than 1.3 and 1.2 give false, whatever the flags.
  if (tls13 ? !versions.tls13 : version != codec::ProtocolVersion::TLSv1_2 || !versions.tls12) return false;
  return std::ranges::any_of(provider->cipher_suites, [tls13](const keys::SupportedSuite& suite) {
    return std::holds_alternative<const keys::Tls13Suite*>(suite) == tls13;
  });
}

}  // namespace vexa::tls::handshake
