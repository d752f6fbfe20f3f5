// The fields every leaf outbound starts with, and the operations that are
// answered from them alone.
#pragma once

#include <string>

#include "io/runtime.hpp"
#include "outbound/options/server_tls.hpp"
#include "outbound/outbound.hpp"
#include "rt/dialer.hpp"

namespace vexa::outbound {

struct AdapterBase {
  AdapterType kind = AdapterType::Direct;
  rt::DialerPtr dialer = {};    // opens the outbound's own sockets
  io::RuntimePtr runtime = {};  // timers of the connection wrappers
  std::string name = {};
  std::string addr = {};
  std::string interface = {};
  std::string provider_name = {};
  std::uint32_t routing_mark = 0;
  bool udp = false;
  bool tfo = false;
  bool mptcp = false;
  std::string dialer_proxy = {};  // "" when the dialer is the runtime's

  // interface, provider name, dialer proxy, routing mark, tfo and mptcp
  // from the base; no xudp, no smux.
  ProxyInfo proxy_info() const;
};

// A TCP connection to `base`'s server through its dialer, inside the TLS
// client of `tls` when there is one; the failure, a refused handshake too,
// "<addr> connect error: <cause>". For dialers that outlive no adapter of
// their own (a session pool's).
io::Task<OutboundResult<io::StreamConnPtr>> dial_server(const AdapterBase& base, const options::ServerTls* tls);

// A TCP connection to `addr` through `dialer`, inside the TLS client of
// `tls` when there is one; the failure, a refused handshake too, "<addr>
// connect error: <cause>". For what dials the server apart from a dial
// (a pool's carriers).
io::Task<base::Result<io::StreamConnPtr>> dial_server_through(rt::Dialer& dialer, std::string addr,
                                                              const options::ServerTls* tls);

// name, adapter_type, addr, support_udp and proxy_info of a leaf outbound.
class LeafAdapter : public OutboundAdapter {
 public:
  explicit LeafAdapter(AdapterBase base) : base_(std::move(base)) {}

  std::string name() const override { return base_.name; }
  AdapterType adapter_type() const override { return base_.kind; }
  std::string addr() const override { return base_.addr; }
  bool support_udp() const override { return base_.udp; }
  ProxyInfo proxy_info() const override { return base_.proxy_info(); }

  const AdapterBase& base() const { return base_; }

 protected:
  // A TCP connection to the outbound's server through its dialer, inside
  // the TLS client of `tls` when there is one; the failure, a refused
  // handshake too, "<addr> connect error: <cause>".
  io::Task<OutboundResult<io::StreamConnPtr>> dial_server(const options::ServerTls* tls = nullptr);

  AdapterBase base_;
};

}  // namespace vexa::outbound
