// Sniffers that read the datagrams of a UDP session instead of a stream.
//
// A packet sniffer cannot look at a stream; it sits on the client-to-server
// direction of a UDP session. The UDP path keeps its own sender and hands
// each client packet to a PacketSniffSession before forwarding the packet
// unchanged; the session task awaits sniff_metadata once before it routes.
// Keeping the forwarding in the UDP path leaves this library free of the
// sender, job and write-back types that live there.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "constant/metadata.hpp"
#include "io/conn.hpp"
#include "io/runtime.hpp"
#include "sniffer/sniffer.hpp"

namespace vexa::sniffer {

// Applies a sniffed host to a session's metadata; the dispatcher's domain
// checks and skip-domain list decide whether anything changes.
using OnSniffed = std::function<void(constant::Metadata& metadata, std::string_view host)>;

// The sniffing state of one UDP session. Thread-safe: inspect() runs on the
// UDP shard worker while the session task waits in sniff_metadata().
class PacketSniffSession {
 public:
  virtual ~PacketSniffSession() = default;
  // Looks at one client packet (the caller forwards it afterwards, byte for
  // byte). Never fails, never waits; after sniffing ended it costs one lock.
  virtual void inspect(ConstByteSpan payload) = 0;
  // Ends sniffing (the sender is closing); a waiting sniff_metadata returns.
  virtual void close() = 0;
  // Waits until sniffing has ended, at most the sniffer's wait limit, then
  // passes a found host to the OnSniffed handler. The caller then runs its
  // own sender's sniff_metadata.
  virtual io::Task<> sniff_metadata(constant::Metadata& metadata) = 0;
};

using PacketSniffSessionPtr = std::shared_ptr<PacketSniffSession>;

class PacketSniffer : public Sniffer {
 public:
  using Sniffer::Sniffer;
  const PacketSniffer* as_packet_sniffer() const override { return this; }
  // A new sniffing session for one UDP session, its wait limit starting now.
  virtual PacketSniffSessionPtr wrap_sender(OnSniffed on_sniffed, io::RuntimePtr runtime) const = 0;
};

}  // namespace vexa::sniffer
