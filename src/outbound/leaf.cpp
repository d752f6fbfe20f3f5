/*
 * Opens the TCP connection to a leaf outbound's server, wraps it in TLS when asked, and copies the
 * base fields into a ProxyInfo. The member dial_server forwards its base_ to the free function,
 * which awaits dial_server_through and converts the error type.
 */
#include "outbound/leaf.hpp"

#include "tls/stream/client_connect.hpp"

namespace vexa::outbound {

ProxyInfo AdapterBase::proxy_info() const {
  return ProxyInfo{
      .interface = interface,
      .provider_name = provider_name,
      .dialer_proxy = dialer_proxy,
      .routing_mark = routing_mark,
      .xudp = false,
      .tfo = tfo,
      .mptcp = mptcp,
      .smux = false,
  };
}

// dialer and tls are held by reference and pointer across the awaits, so both must outlive the
// task; addr is the coroutine's own copy.
io::Task<base::Result<io::StreamConnPtr>> dial_server_through(rt::Dialer& dialer, std::string addr,
                                                              const options::ServerTls* tls) {
  std::string network = "tcp";
  // A copy is moved into the dial, since addr is still needed for both error texts.
  std::string address = addr;
  auto stream = co_await dialer.dial_context(std::move(network), std::move(address));
  if (!stream) co_return base::fail(base::BaseError::message(addr + " connect error: " + stream.error()->message()));
  if (tls == nullptr) co_return std::move(*stream);
  auto secured = co_await tls::stream::client_connect(std::move(*stream), tls->config, tls->server_name);
  if (!secured) co_return base::fail(base::BaseError::message(addr + " connect error: " + secured.error().message()));
  co_return io::StreamConnPtr(std::move(*secured));
}

io::Task<OutboundResult<io::StreamConnPtr>> dial_server(const AdapterBase& base, const options::ServerTls* tls) {
  auto stream = co_await dial_server_through(*base.dialer, base.addr, tls);
  if (!stream) co_return outbound_fail(std::move(stream.error()));
  co_return std::move(*stream);
}

io::Task<OutboundResult<io::StreamConnPtr>> LeafAdapter::dial_server(const options::ServerTls* tls) {
  // Qualified because the bare name would find this member instead of the free function.
  return outbound::dial_server(base_, tls);
}

}  // namespace vexa::outbound
