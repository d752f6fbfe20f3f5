// The bound on live UDP sessions. Every session holds an outbound socket
// (one descriptor) and a queue of its own for up to a minute after its last
// datagram, and every new source port makes a new session: without a bound,
// one LAN host, or spoofed sources on a UDP forward, could take every
// descriptor of the process and with them every TCP accept and dial.
//
// Sessions are counted in all and per source IP; a datagram that would open
// a session past either cap is dropped, and a warning says so at most once a
// minute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/ip.hpp"
#include "io/runtime.hpp"

namespace vexa::tunnel {

struct UdpSessionCaps {
  std::size_t total = 0;
  std::size_t per_source = 0;
};

// UDP sessions may hold a quarter of the descriptor budget: TCP connections
// take two descriptors each and need the rest.
inline constexpr std::int64_t kUdpSessionShareOfDescriptors = 4;
// One source IP may hold half of the sessions, so that one host alone never
// shuts out the others.
inline constexpr std::size_t kUdpSessionShareOfOneSource = 2;
// The caps when the budget cannot be told, and the most that any budget
// gives (an idle session still costs a few KiB).
inline constexpr std::size_t kUdpSessionsWithoutBudget = 256;
inline constexpr std::size_t kUdpSessionCeiling = 16384;
inline constexpr io::Duration kUdpSessionWarningInterval = std::chrono::seconds(60);

// The caps for a descriptor budget (none: unknown).
UdpSessionCaps udp_session_caps_for(std::optional<std::int64_t> descriptor_budget);
// The caps for this process (base::socket_hook::descriptor_budget).
UdpSessionCaps default_udp_session_caps();

class UdpSessionBudget : public std::enable_shared_from_this<UdpSessionBudget> {
 public:
  // One live session's place in the budget, given back when it goes.
  class Permit {
   public:
    Permit(std::shared_ptr<UdpSessionBudget> budget, const base::IpAddr& source)
        : budget_(std::move(budget)), source_(source) {}
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&&) = delete;
    ~Permit() { give_back(); }

    // Gives the place back now rather than when the permit goes (once).
    void give_back();

   private:
    std::shared_ptr<UdpSessionBudget> budget_;
    base::IpAddr source_;
  };

  explicit UdpSessionBudget(UdpSessionCaps caps) : caps_(caps) {}

  // A place for one more session from `source`; none past either cap (the
  // datagram is then to be dropped).
  std::optional<Permit> try_open(const base::IpAddr& source);
  std::size_t live() const;
  const UdpSessionCaps& caps() const { return caps_; }

 private:
  void release(const base::IpAddr& source);
  // Under the lock: whether this refusal is the one to warn about.
  bool warning_due();

  const UdpSessionCaps caps_;
  mutable std::mutex mutex_;
  std::size_t live_ = 0;
  std::unordered_map<std::string, std::size_t> per_source_;
  std::optional<io::Duration> last_warning_;
};

using UdpSessionBudgetPtr = std::shared_ptr<UdpSessionBudget>;

}  // namespace vexa::tunnel
