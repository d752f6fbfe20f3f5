// The one place where an inbound's Metadata record is first filled: from
// the destination in SOCKS5 address form, the client's and the local socket
// address, the inbound kind and the listener's stamps (name, special rules,
// special proxy).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/buffer.hpp"
#include "base/ip.hpp"
#include "constant/metadata.hpp"

namespace vexa::inbound {

using base::Result;
using constant::Metadata;

// Writes one listener text into one field of every record.
struct MetadataModifier {
  enum class Field : std::uint8_t { InboundName, SpecialRules, SpecialProxy };
  Field field;
  std::string text;

  void apply(Metadata& md) const;
  friend bool operator==(const MetadataModifier&, const MetadataModifier&) = default;
};

using ModifierList = std::shared_ptr<const std::vector<MetadataModifier>>;

// Name, rules, proxy of a configured listener, in this order.
ModifierList listener_modifiers(std::string name, std::string rules, std::string proxy);

// A record holding only the destination; unreadable bytes give none.
Metadata from_socks_addr(base::ConstByteSpan addr);
// A port of 0 sets nothing; IPv4-mapped addresses are stored as IPv4.
void set_source_addr(Metadata& md, const base::SocketAddr& addr);
void set_inbound_addr(Metadata& md, const base::SocketAddr& addr);

Metadata for_inbound(base::ConstByteSpan dest, const base::SocketAddr& client, const base::SocketAddr& local,
                     constant::InboundType type, const ModifierList& modifiers);
Metadata for_inbound_packet(base::ConstByteSpan dest, const base::SocketAddr& client,
                            const std::optional<base::SocketAddr>& local, constant::InboundType type,
                            const ModifierList& modifiers);

void apply_modifiers(Metadata& md, const ModifierList& modifiers);

}  // namespace vexa::inbound
