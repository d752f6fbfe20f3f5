// SnifferDispatcher: decides whether a connection is sniffed, runs the
// configured sniffers over the first bytes of a buffered TCP stream, keeps a
// cache of destinations whose sniffs keep failing, writes a sniffed host
// into the connection's Metadata, and starts the QUIC sniffing of UDP
// sessions. One dispatcher serves one configuration; the engine reaches it
// through TcpSniffHook and UdpSniffHook.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.hpp"
#include "base/unix_time.hpp"
#include "constant/metadata.hpp"
#include "io/buffered_conn.hpp"
#include "io/conn.hpp"
#include "io/runtime.hpp"
#include "routing/matcher.hpp"
#include "sniffer/packet_sniffer.hpp"
#include "sniffer/skip_cache.hpp"
#include "sniffer/sniffer.hpp"

namespace vexa::sniffer {

struct SniffEntry {
  SnifferPtr sniffer;
  // Whether a sniffed host replaces the destination or is only recorded as
  // sniffHost.
  bool override_destination = false;
};

// The sniffer settings of one configuration, as the apply step builds them.
struct SnifferSettings {
  std::vector<SniffEntry> entries;                                          // in configured order
  std::vector<std::shared_ptr<const routing::DomainMatcher>> force_domain;  // always sniffed
  std::vector<std::shared_ptr<const routing::DomainMatcher>> skip_domain;   // sniffed hosts ignored
  std::vector<std::shared_ptr<const routing::IpMatcher>> skip_src_address;  // never sniffed
  std::vector<std::shared_ptr<const routing::IpMatcher>> skip_dst_address;  // never sniffed
  bool enable = false;
  bool force_dns_mapping = false;  // sniff redir-host connections
  bool parse_pure_ip = false;      // sniff connections without a host
};

// What a TCP sniff did to the connection.
enum class SniffOutcome : std::uint8_t {
  Unchanged,  // no host written; route the connection as it was
  Sniffed,    // a host was written into the metadata
  // The client sent nothing within the peek deadline (or its stream ended
  // or failed) and has been closed: the caller must end the connection
  // without matching or dialling.
  ClientClosed,
};

struct StreamSniff {
  std::optional<std::string> host;
  bool client_closed = false;
};

// How long one peek at the client's stream waits for bytes.
inline constexpr std::chrono::seconds kPeekDeadline{1};

// Always held by a shared_ptr (make_shared): UDP sniffing sessions keep it.
class SnifferDispatcher : public std::enable_shared_from_this<SnifferDispatcher> {
 public:
  explicit SnifferDispatcher(SnifferSettings settings,
                             std::shared_ptr<const base::WallClock> clock = std::make_shared<base::SystemWallClock>());

  bool is_enabled() const { return settings_.enable; }

  // Skip lists first, then: no host with parse-pure-ip, redir-host with
  // force-dns-mapping, or a force-domain host.
  bool should_sniff(const constant::Metadata& metadata) const;

  // The whole TCP sniff: entry and port choice, skip cache, sniff, checks,
  // and on success the host written with the entry's override flag. Bytes
  // read stay queued in `conn` for the caller to replay.
  io::Task<SniffOutcome> sniff_tcp(io::BufferedConn& conn, constant::Metadata& metadata);

  // Runs the stream sniffers in order over what the client sent, peeking
  // with a 1-second deadline. A first peek that fails closes the client.
  io::Task<StreamSniff> sniff_stream(io::BufferedConn& conn, const constant::Metadata& metadata, bool check_ports);

  // Counts one failed sniff for the connection's destination.
  void record_sniff_failure(const constant::Metadata& metadata);
  // Recorded failures for the destination (0 when none or expired).
  std::uint8_t failure_count(const constant::Metadata& metadata);

  // A valid domain that no skip-domain matcher matches.
  bool accept_sniffed_host(std::string_view host) const;
  static void apply_sniffed_host(constant::Metadata& metadata, std::string_view host, bool override_destination);

  // The QUIC sniffing session for a UDP session whose first packet carries
  // `metadata`, or null when the session's sender stays as it is.
  PacketSniffSessionPtr wrap_udp(const constant::Metadata& metadata, io::RuntimePtr runtime);

 private:
  bool any_force_domain(std::string_view host) const;

  SnifferSettings settings_;
  SkipCache skip_cache_;
};

using SnifferDispatcherPtr = std::shared_ptr<SnifferDispatcher>;

// The engine's TCP handle on a dispatcher.
class TcpSniffHook {
 public:
  explicit TcpSniffHook(SnifferDispatcherPtr dispatcher) : dispatcher_(std::move(dispatcher)) {}
  bool is_enabled() const { return dispatcher_->is_enabled(); }
  io::Task<SniffOutcome> sniff_tcp(io::BufferedConn& conn, constant::Metadata& metadata) const;
  const SnifferDispatcherPtr& dispatcher() const { return dispatcher_; }

 private:
  SnifferDispatcherPtr dispatcher_;
};

// The engine's UDP handle on a dispatcher.
class UdpSniffHook {
 public:
  UdpSniffHook(SnifferDispatcherPtr dispatcher, io::RuntimePtr runtime)
      : dispatcher_(std::move(dispatcher)), runtime_(std::move(runtime)) {}
  bool is_enabled() const { return dispatcher_->is_enabled(); }
  // Given the metadata of a session's first job: the sniffing session the
  // UDP sender must feed, or null to keep the plain sender. When non-null,
  // the sender passes every client packet to inspect() before forwarding
  // it, calls close() when it closes, and its sniff_metadata awaits the
  // session's sniff_metadata before its own.
  PacketSniffSessionPtr wrap_sender(const constant::Metadata& first_job_metadata) const;

 private:
  SnifferDispatcherPtr dispatcher_;
  io::RuntimePtr runtime_;
};

}  // namespace vexa::sniffer
