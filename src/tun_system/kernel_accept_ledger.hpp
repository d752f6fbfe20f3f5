// How long a NAT mapping of the system stack lives.
//
// A mapping must outlast the connection object the tunnel holds: when the
// tunnel lets go of an accepted connection the kernel may still hold the end
// of a download and its FIN for the client, and those segments need the
// mapping to find their way back. So the ledger keeps, per NAT port, whether
// an accepted connection still holds the mapping and what the reader has
// seen of the flow, and a mapping goes only once nothing holds it and the
// flow is over: both FINs or a reset seen (then after a short linger, for the
// last acknowledgements), or no packet for a long while. Mappings nothing
// ever held (scans, refused handshakes, stray segments) end the same way, so
// the ports never run out for good.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "io/conn.hpp"

namespace vexa::tun_system {

inline constexpr std::chrono::seconds kFlowIdleLimit{75};
inline constexpr std::chrono::seconds kFlowCloseLinger{5};

// TCP flag bits as they sit in header byte 13.
inline constexpr std::uint8_t kTcpFin = 0x01;
inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpRst = 0x04;
inline constexpr std::uint8_t kTcpAck = 0x10;

class FlowLedger {
 public:
  using Duration = io::Duration;
  // The monotonic time (a test's own clock).
  using Clock = std::function<Duration()>;

  explicit FlowLedger(Clock clock, Duration idle_limit = kFlowIdleLimit, Duration close_linger = kFlowCloseLinger)
      : clock_(std::move(clock)), idle_limit_(idle_limit), close_linger_(close_linger) {}

  Duration now() const { return clock_(); }

  // A packet of the flow on `port` passed the reader: from the client
  // (`from_client`) or from the kernel listener, with its TCP flags. A
  // client's SYN starts the flow's story afresh (a client reusing its
  // address and port for a new connection).
  void saw_packet(std::uint16_t port, bool from_client, std::uint8_t flags);
  // An accepted connection holds the mapping / let go of it.
  void hold(std::uint16_t port);
  void let_go(std::uint16_t port);

  // The ports whose mappings may go now; they leave the ledger.
  std::vector<std::uint16_t> take_expired();
  // When no port is left: also the mappings nothing holds that have been
  // quiet for the close linger at least, whether or not their flow looked
  // over. They leave the ledger.
  std::vector<std::uint16_t> take_idle_unheld();

  // Forgets everything (the table was closed).
  void clear();
  std::size_t size() const;

 private:
  struct Flow {
    Duration last_packet{};
    std::uint32_t holds = 0;
    bool fin_from_client = false;
    bool fin_from_kernel = false;
    bool reset = false;
  };
  bool expired(const Flow& flow, Duration now) const;
  template <class Pred>
  std::vector<std::uint16_t> take_if(Pred pred);

  Clock clock_;
  Duration idle_limit_;
  Duration close_linger_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint16_t, Flow> flows_;
};

}  // namespace vexa::tun_system
