#include "controller/route_context.hpp"

#include "dns/enhancer.hpp"
#include "dns/server.hpp"

namespace vexa::controller {

void RouteContext::record_selection(std::string_view group, std::string_view member) const {
  if (selection_recorder) selection_recorder(group, member);
}

DnsReadiness RouteContext::dns_readiness() const {
  if (dns_readiness_source) return dns_readiness_source();
  // The running DNS server: the primary listeners are the listen address's
  // own, the companions serve IPv6 beside an IPv4 address.
  const dns::DnsServerStatus st = dns::dns_server_status();
  const bool set = !st.listen.empty();
  DnsReadiness r;
  r.ipv4_ready = set && st.is_ipv4 && st.udp4 && st.tcp4;
  r.ipv6_ready = !set || st.is_ipv4 ? st.udp6 && st.tcp6 : (st.udp4 || st.udp6) && (st.tcp4 || st.tcp6);
  return r;
}

std::optional<std::string> RouteContext::flush_fake_ip() const {
  if (fake_ip_flusher) return fake_ip_flusher();
  if (auto flushed = dns::flush_fake_ip_pools(); !flushed) return flushed.error().message();
  return std::nullopt;
}

std::uint16_t RouteContext::listener_port(std::string_view name) const {
  return listener_port_source ? listener_port_source(name) : 0;
}

}  // namespace vexa::controller
