// The common face of the protocol sniffers: each one reads the first bytes a
// client sent (an HTTP head, a TLS ClientHello, a QUIC Initial) and tells the
// tunnel which host name the client wants, so that domain rules can match
// connections whose inbound only knew an IP address.
//
// Sniffers are pure: they look at the bytes they are given, never read a
// connection, keep no state between calls and never log. Every length field
// of the input is checked against the bytes present before it is used.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/buffer.hpp"
#include "base/ip.hpp"
#include "constant/int_ranges.hpp"
#include "constant/metadata.hpp"

namespace vexa::sniffer {

using base::ConstByteSpan;
using constant::NetworkKind;

enum class SnifferKind : std::uint8_t { Tls = 0, Http = 1, Quic = 2 };

// Inclusive port ranges; an empty list accepts every port.
using PortRanges = constant::IntRanges<std::uint16_t>;

enum class SniffErrorKind : std::uint8_t {
  NoClue = 0,        // too little data, or no host in what arrived
  NoServerName = 1,  // not a TLS handshake, or a ClientHello without a name
  Malformed = 2,     // ClientHello length fields that do not add up
  NeedMore = 3,      // complete only once `total` bytes (from byte 0) are there
  NotHttp = 4,       // no known HTTP method at the start
  HostIsIp = 5,      // the Host header names an IP address
  Invalid = 6,       // a malformed host:port, or a sniffer that reads no streams
};

struct SniffError {
  SniffErrorKind kind = SniffErrorKind::NoClue;
  // The byte count a NeedMore asks for; 0 for the other kinds.
  std::uint64_t total = 0;

  static SniffError of(SniffErrorKind k) { return {k, 0}; }
  static SniffError need_more(std::uint64_t total) { return {SniffErrorKind::NeedMore, total}; }
  friend bool operator==(const SniffError&, const SniffError&) = default;
};

// The host text, or why there is none. The host is the only allocation a
// sniff makes.
using SniffResult = std::expected<std::string, SniffError>;

// The result of a sniff that ends without a host, for `kind`.
inline SniffResult sniff_fail(SniffErrorKind kind) { return std::unexpected(SniffError::of(kind)); }

class PacketSniffer;

class Sniffer {
 public:
  explicit Sniffer(PortRanges ports) : ports_(std::move(ports)) {}
  virtual ~Sniffer() = default;

  virtual NetworkKind network() const = 0;
  // Reads only `data`; consumes nothing from any connection.
  virtual SniffResult sniff(ConstByteSpan data) const = 0;
  // "http1", "tls" or "quic".
  virtual std::string_view protocol() const = 0;
  bool supports_port(std::uint16_t port) const { return ports_.check(port); }
  // The packet view of a datagram sniffer; null for stream sniffers.
  virtual const PacketSniffer* as_packet_sniffer() const { return nullptr; }

  const PortRanges& ports() const { return ports_; }

 private:
  PortRanges ports_;
};

using SnifferPtr = std::unique_ptr<Sniffer>;

// A TLS, HTTP or QUIC sniffer over `ports`, or over its default port ("443"
// for TLS and QUIC, "80" for HTTP) when the list is empty.
SnifferPtr sniff_ports_or_default(SnifferKind kind, PortRanges ports);

// The port list of a text that is a constant of the program; failing to
// parse it is a fault of the program itself, reported with `invariant`.
PortRanges constant_ports(std::string_view text, const char* invariant);

// Lower-cases the ASCII letters of a sniffed name in place: configured
// domains are lower-cased when read and compared exactly.
inline void lower_ascii(std::string& name) {
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// The process-wide sniffing switch. The configuration apply step and the
// controller write it; the TCP path and the UDP session factory read it
// before they use the sniff hooks. Off until first written.
bool sniffing_enabled();
void set_sniffing_enabled(bool on);

}  // namespace vexa::sniffer
