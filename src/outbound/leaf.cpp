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

}  // namespace vexa::outbound
