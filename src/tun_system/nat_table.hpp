// The NAT port table of the system stack: every TCP flow read from the
// TUN device (client socket address, destination socket address) gets a
// port of 10000..65535 of its own, from which the reader rewrites the
// flow's packets towards the kernel listeners and by which the accept side
// and the way back find the flow again.
//
// Ports the host already uses for TCP are refused by a probe that binds
// them, outside the table's lock; the `probing` set keeps two callers from
// probing one port at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/ip.hpp"
#include "base/siphash.hpp"

namespace vexa::tun_system {

using NatDuration = std::chrono::nanoseconds;

inline constexpr std::uint16_t kNatFirstPort = 10000;
// Candidates one allocation tries at most: the size of 10000..65535.
inline constexpr std::uint32_t kNatPortCount = 55536;

// The time since the clock's start; never goes back.
class NatClock {
 public:
  virtual ~NatClock() = default;
  virtual NatDuration now() const = 0;
};
// The process's monotonic clock (the runtime's origin).
std::shared_ptr<NatClock> monotonic_nat_clock();

// Whether a candidate port may be handed out.
class NatPortProbe {
 public:
  virtual ~NatPortProbe() = default;
  virtual bool probe(std::uint16_t port) = 0;
};

// What the table is made for: the families the TUN interface has an
// address of, and the kernel listeners' ports.
struct NatConfig {
  bool ipv4_enabled = false;
  std::uint16_t v4_listener_port = 0;
  bool ipv6_enabled = false;
  std::optional<std::uint16_t> v6_listener_port;
};

// Refuses the listeners' own ports, then, per enabled family, a port the
// kernel will not let a TCP socket bind: 0.0.0.0:P with SO_REUSEADDR and
// listen(128); [::]:P IPv6-only. Every socket it opens is closed again.
class KernelPortProbe final : public NatPortProbe {
 public:
  explicit KernelPortProbe(NatConfig config) : config_(config) {}
  bool probe(std::uint16_t port) override;

 private:
  NatConfig config_;
};

struct NatError {
  enum class Kind : std::uint8_t { PortExhausted, ReverseMiss, Closed, InvalidConfiguration };
  Kind kind = Kind::Closed;
  std::uint16_t nat_port = 0;  // ReverseMiss
  const char* text = "";       // InvalidConfiguration

  static NatError port_exhausted() { return {Kind::PortExhausted}; }
  static NatError reverse_miss(std::uint16_t port) { return {Kind::ReverseMiss, port}; }
  static NatError closed() { return {Kind::Closed}; }
  static NatError invalid_configuration(const char* text) { return {Kind::InvalidConfiguration, 0, text}; }

  // The debug form: PortExhausted, ReverseMiss { nat_port: 10000 }, Closed,
  // InvalidConfiguration("missing interface address").
  std::string debug_string() const;
  friend bool operator==(const NatError& a, const NatError& b) {
    return a.kind == b.kind && a.nat_port == b.nat_port && std::string_view(a.text) == std::string_view(b.text);
  }
};

// The three refusals of a configuration, in the order they are checked:
// "missing interface address", "v4 tcp listener port must be non-zero",
// "v6 tcp listener port must be non-zero".
std::optional<NatError> check_nat_config(const NatConfig& config);

// The reverse entry of a NAT port.
struct NatEntry {
  base::SocketAddr client;
  base::SocketAddr destination;
  NatDuration last_seen{};

  friend bool operator==(const NatEntry&, const NatEntry&) = default;
};

struct NatStats {
  std::uint64_t created = 0;     // mappings made
  std::uint64_t collisions = 0;  // candidates in use, being probed or refused
  std::uint64_t exhausted = 0;   // allocations that found no port
  std::size_t live = 0;          // mappings held now
};

class NatTable {
 public:
  // `first_port` is where the cursor starts (0 stands for 10000).
  NatTable(std::shared_ptr<NatClock> clock, std::shared_ptr<NatPortProbe> probe,
           std::uint16_t first_port = kNatFirstPort);

  NatTable(const NatTable&) = delete;
  NatTable& operator=(const NatTable&) = delete;

  // The port of the flow, made on its first call: candidates in cursor
  // order (the cursor is shared by all calls and wraps from 65535 to
  // 10000), each skipped when mapped, being probed or refused by the probe.
  // A known flow's last activity is set to now. PortExhausted after 55536
  // candidates; Closed once the table is closed (also while a probe ran).
  std::expected<std::uint16_t, NatError> map_flow(const base::SocketAddr& client, const base::SocketAddr& destination);

  // The reverse entry of a port, or none.
  std::optional<NatEntry> entry(std::uint16_t port) const;
  // The reverse entry with its last activity set to now first, or none.
  std::optional<NatEntry> touch(std::uint16_t port);
  // Stores the reverse entry of a port, returning the one it replaces.
  // The forward map is not changed: the caller keeps the entry's flow.
  std::optional<NatEntry> insert_entry(std::uint16_t port, const NatEntry& entry);
  // Removes the mapping of `port`, forward and reverse; returns its entry.
  // Nothing happens on a closed table.
  std::optional<NatEntry> release(std::uint16_t port);

  // Empties the maps and the probing set and refuses every later map_flow.
  void close();
  bool closed() const;

  NatStats stats() const;
  NatClock& clock() const { return *clock_; }

 private:
  struct FlowKey {
    base::SocketAddr client;
    base::SocketAddr destination;
    friend bool operator==(const FlowKey&, const FlowKey&) = default;
  };
  // Keyed per table: the keys come from packets anyone on the TUN side
  // can send.
  struct FlowKeyHash {
    base::SipKey key;
    std::size_t operator()(const FlowKey& flow) const;
  };

  std::optional<std::uint16_t> refresh_known(const FlowKey& key, NatDuration now);

  std::shared_ptr<NatClock> clock_;
  std::shared_ptr<NatPortProbe> probe_;

  mutable std::mutex mutex_;
  std::unordered_map<FlowKey, std::uint16_t, FlowKeyHash> flows_;
  std::unordered_map<std::uint16_t, NatEntry> by_port_;
  std::unordered_set<std::uint16_t> probing_;
  std::uint16_t next_port_;
  bool closed_ = false;
  std::uint64_t created_ = 0;
  std::uint64_t collisions_ = 0;
  std::uint64_t exhausted_ = 0;
};

// The table a backend runs: the configuration checked (its refusal as
// InvalidConfiguration), the kernel probe made from it, the cursor at 10000.
std::expected<std::shared_ptr<NatTable>, NatError> make_nat_table(const NatConfig& config,
                                                                  std::shared_ptr<NatClock> clock);

}  // namespace vexa::tun_system
