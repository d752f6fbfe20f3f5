// The dialer: every outbound connection that leaves over a kernel socket.
//
// Outbounds hold a Dialer; RuntimeDialer is the one over the operating
// system's sockets. A TCP dial resolves the destination, orders the
// candidates by the outbound's IP-version preference and tries them one
// after another until one connects; each socket gets the interface binding
// and routing mark of the outbound and passes the descriptor gate. There is
// no racing and no timeout here: callers bound a dial with their own
// deadlines (aborting the dialling task closes its socket, and ends a name
// lookup in progress at once). The one limit of its own is the host
// lookup's: a name that finds no lookup thread free within it fails with
// "i/o timeout".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "constant/metadata.hpp"
#include "io/conn.hpp"
#include "io/runtime.hpp"
#include "net/udp_conn.hpp"
#include "rt/dial_guard.hpp"
#include "rt/host_lookup.hpp"

namespace vexa::rt {

// Any error with a display text: a BaseError, an IoError (the system
// lookup's, unchanged) or a plain message.
using DialError = base::ErrorPtr;
template <class T>
using DialResult = std::expected<T, DialError>;

class Dialer {
 public:
  virtual ~Dialer() = default;
  // network: "tcp", "tcp4" or "tcp6"; address: "host:port" (IPv6 literals in
  // brackets).
  virtual io::Task<DialResult<io::StreamConnPtr>> dial_context(std::string network, std::string address) = 0;
  // As dial_context, with each address the name resolved to put to the
  // admission's guard before a socket opens for it: a refused address fails
  // as a refused connect would, and the dial tries the next one. A dialer
  // that leaves the name to someone else (through a proxy) dials as
  // dial_context does.
  virtual io::Task<DialResult<io::StreamConnPtr>> dial_admitted(std::string network, std::string address,
                                                                DialAdmission admission) {
    return dial_context(std::move(network), std::move(address));
  }
  // A UDP socket bound to `address` ("host:port", or empty for any address
  // and port); `hint` is the remote the socket will mostly talk to.
  virtual io::Task<DialResult<net::NetPacketConnPtr>> listen_packet(std::string network, std::string address,
                                                                    std::optional<base::SocketAddr> hint) = 0;
};

using DialerPtr = std::shared_ptr<Dialer>;

struct RuntimeDialerOptions {
  std::string interface_name = {};  // empty = none
  std::uint32_t routing_mark = 0;   // 0 = none
  bool tfo = false;                 // carried for the outbound's options; dialling does not use it
  // Never use the injected resolver (name servers must not be resolved
  // through the resolver they belong to).
  bool system_lookup_only = false;
  bool use_secondary_resolver = false;
  constant::DnsPrefer ip_preference = constant::DnsPrefer::Dual;

  friend auto operator<=>(const RuntimeDialerOptions&, const RuntimeDialerOptions&) = default;
};

class RuntimeDialer final : public Dialer {
 public:
  // Names that go to the system resolver are looked up by `lookup` (the
  // process's own when none is given). The dials need nothing of the
  // runtime (they run on the caller's executor, their lookups on the
  // lookup's threads); it stays in the signature the outbounds build with.
  RuntimeDialer(io::RuntimePtr runtime, RuntimeDialerOptions options, HostLookupPtr lookup = nullptr);

  const RuntimeDialerOptions& options() const { return *options_; }

  io::Task<DialResult<io::StreamConnPtr>> dial_context(std::string network, std::string address) override;
  io::Task<DialResult<io::StreamConnPtr>> dial_admitted(std::string network, std::string address,
                                                        DialAdmission admission) override;
  io::Task<DialResult<net::NetPacketConnPtr>> listen_packet(std::string network, std::string address,
                                                            std::optional<base::SocketAddr> hint) override;

 private:
  // Dials hold these, not the dialer, so a dial outlives its last holder.
  std::shared_ptr<const RuntimeDialerOptions> options_;
  HostLookupPtr lookup_;
};

}  // namespace vexa::rt
