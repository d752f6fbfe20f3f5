#include "tls/handshake/client_config.hpp"

#include "base/unix_time.hpp"

namespace vexa::tls::handshake {

std::optional<codec::UnixSeconds> SystemTime::current_time() const {
  const std::int64_t now = base::unix_time_now();
  if (now < 0) return std::nullopt;
  return static_cast<codec::UnixSeconds>(now);
}

}  // namespace vexa::tls::handshake
