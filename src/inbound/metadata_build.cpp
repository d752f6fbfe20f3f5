#include "inbound/metadata_build.hpp"

#include "base/utf8.hpp"

namespace vexa::inbound {

void MetadataModifier::apply(Metadata& md) const {
  switch (field) {
    case Field::InboundName:
      md.inbound_name = text;
      break;
    case Field::SpecialRules:
      md.special_rules = text;
      break;
    case Field::SpecialProxy:
      md.special_proxy = text;
      break;
  }
}

ModifierList listener_modifiers(std::string name, std::string rules, std::string proxy) {
  using F = MetadataModifier::Field;
  return std::make_shared<const std::vector<MetadataModifier>>(std::vector<MetadataModifier>{
      {F::InboundName, std::move(name)}, {F::SpecialRules, std::move(rules)}, {F::SpecialProxy, std::move(proxy)}});
}

namespace {

std::uint16_t port_at(base::ConstByteSpan b, std::size_t i) {
  return static_cast<std::uint16_t>((std::uint16_t{b[i]} << 8) | b[i + 1]);
}

// The stored form of an address: IPv4-mapped IPv6 as IPv4.
void set_pair(std::optional<base::IpAddr>& ip, std::uint16_t& port, const base::SocketAddr& addr) {
  if (addr.port == 0) return;
  ip = addr.ip.unmap();
  port = addr.port;
}

}  // namespace

Metadata from_socks_addr(base::ConstByteSpan b) {
  Metadata md;
  if (b.empty()) return md;
  switch (b[0]) {
    case 1:
      if (b.size() < 7) return md;
      md.destination_ip = base::IpAddr::v4(b[1], b[2], b[3], b[4]);
      md.destination_port = port_at(b, 5);
      break;
    case 4: {
      if (b.size() < 19) return md;
      base::IpAddr::V6Bytes v6{};
      std::copy(b.begin() + 1, b.begin() + 17, v6.begin());
      md.destination_ip = base::IpAddr::v6(v6).unmap();
      md.destination_port = port_at(b, 17);
      break;
    }
    case 3: {
      if (b.size() < 2) return md;
      const std::size_t len = b[1];
      if (b.size() < len + 4) return md;
      std::string host = base::utf8_lossy(b.subspan(2, len));
      while (!host.empty() && host.back() == '.') host.pop_back();
      md.host = std::move(host);
      md.destination_port = port_at(b, len + 2);
      break;
    }
    default:
      break;
  }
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
  if (local) set_inbound_addr(md, *local);
  apply_modifiers(md, modifiers);
  return md;
}

}  // namespace vexa::inbound
