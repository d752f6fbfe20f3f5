#include "outbound/leaf.hpp"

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

io::Task<OutboundResult<io::StreamConnPtr>> LeafAdapter::dial_server() {
  std::string network = "tcp";
  std::string address = base_.addr;
  auto stream = co_await base_.dialer->dial_context(std::move(network), std::move(address));
  if (!stream)
    co_return outbound_fail(base::BaseError::message(base_.addr + " connect error: " + stream.error()->message()));
  co_return std::move(*stream);
}

}  // namespace vexa::outbound
