/*
 * Turns a destination in SOCKS address bytes, plus the client's and the local socket address, into
 * a Metadata record. for_inbound and for_inbound_packet run the same steps: from_socks_addr makes
 * a fresh record from the destination, type and network are set, the two socket addresses go
 * through set_pair, and the listener's modifiers are stamped last. Nothing is kept between calls;
 * the modifier list comes from listener_modifiers and is shared read-only.
 */
#include "inbound/metadata_build.hpp"

#include "base/utf8.hpp"
#include "base/wire.hpp"
#include "proto/socks/addr.hpp"

namespace vexa::inbound {

void MetadataModifier::apply(Metadata& md) const {
  switch (field) {
    case Field::InboundName: md.inbound_name = text; break;
    case Field::SpecialRules: md.special_rules = text; break;
    case Field::SpecialProxy: md.special_proxy = text; break;
  }
}

ModifierList listener_modifiers(std::string name, std::string rules, std::string proxy) {
  using F = MetadataModifier::Field;
  // The list is const behind a shared pointer, so its holders can read it without a lock; a
  // changed text needs a new list.
  return std::make_shared<const std::vector<MetadataModifier>>(std::vector<MetadataModifier>{
      {F::InboundName, std::move(name)}, {F::SpecialRules, std::move(rules)}, {F::SpecialProxy, std::move(proxy)}});
}

namespace {

// The stored form of an address: IPv4-mapped IPv6 as IPv4.
void set_pair(std::optional<base::IpAddr>& ip, std::uint16_t& port, const base::SocketAddr& addr) {
  // Address and port are set together or not at all: with port 0 both keep what they held.
  if (addr.port == 0) return;
  ip = addr.ip.unmap();
  port = addr.port;
}

}  // namespace

Metadata from_socks_addr(base::ConstByteSpan b) {
  Metadata md;
  base::WireReader in(b);
  const auto addr = proto::socks::read_addr_parts(in);
  if (!addr) return md;
  switch (addr->atyp) {
    case proto::socks::kAtypIpv4:
      md.destination_ip = base::IpAddr::v4({addr->host[0], addr->host[1], addr->host[2], addr->host[3]});
      break;
    case proto::socks::kAtypIpv6: {
      base::IpAddr::V6Bytes v6{};
      std::copy(addr->host.begin(), addr->host.end(), v6.begin());
      md.destination_ip = base::IpAddr::v6(v6).unmap();
      break;
    }
    default: {
      // A name loses its trailing dots, so "example.com." is stored as "example.com"; a name of
      // dots alone ends up empty.
      std::string host = base::utf8_lossy(addr->host);
      while (!host.empty() && host.back() == '.') host.pop_back();
      md.host = std::move(host);
      break;
    }
  }
  md.destination_port = addr->port;
  return md;
}

void set_source_addr(Metadata& md, const base::SocketAddr& addr) { set_pair(md.source_ip, md.source_port, addr); }
void set_inbound_addr(Metadata& md, const base::SocketAddr& addr) { set_pair(md.inbound_ip, md.inbound_port, addr); }

void apply_modifiers(Metadata& md, const ModifierList& modifiers) {
  if (!modifiers) return;
  for (const auto& m : *modifiers) m.apply(md);
}

Metadata for_inbound(base::ConstByteSpan dest, const base::SocketAddr& client, const base::SocketAddr& local,
                     constant::InboundType type, const ModifierList& modifiers) {
  Metadata md = from_socks_addr(dest);
  md.type = type;
  md.network = constant::NetworkKind::Tcp;
  set_source_addr(md, client);
  set_inbound_addr(md, local);
  apply_modifiers(md, modifiers);
  return md;
}

Metadata for_inbound_packet(base::ConstByteSpan dest, const base::SocketAddr& client,
                            const std::optional<base::SocketAddr>& local, constant::InboundType type,
                            const ModifierList& modifiers) {
  Metadata md = from_socks_addr(dest);
  md.type = type;
  md.network = constant::NetworkKind::Udp;
  set_source_addr(md, client);
  // A packet without a known local address leaves inbound_ip and inbound_port as the fresh record
  // has them.
  if (local) set_inbound_addr(md, *local);
  apply_modifiers(md, modifiers);
  return md;
}

}  // namespace vexa::inbound
