// The one running TUN of the process and its generations.
//
// Everything that starts, stops, repairs or reports the TUN goes through a
// TunOwnerSlot: configuration apply starts it (unchanged settings leave a
// healthy TUN running), the repair starts it again by force, shutdown
// closes it, and health readers take the status it publishes at each
// change (they never wait for a start or a teardown under way).
//
// A generation is gone only once its hand-off tasks have provably ended
// and its stack reports nothing left alive. A teardown that cannot show
// that blocks every later start and close for the life of the process:
// starting a new device over a half-released one would fight it for the
// routes and the interface name.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/published.hpp"
#include "tun/handle.hpp"
#include "tun/handoff.hpp"
#include "tun/settings.hpp"

namespace vexa::tun {

// The settings one start or stop request carries.
struct TunInboundSettings {
  TunSettings start;
  std::vector<base::SocketAddr> dns_hijack;
  // Not compared: a new inbound name alone does not restart a healthy TUN.
  inbound::ModifierList modifiers;
  bool enable = false;

  // Everything but the modifiers.
  bool same_as(const TunInboundSettings& other) const {
    return enable == other.enable && start == other.start && dns_hijack == other.dns_hijack;
  }
};

// Opens the device and builds the configured stack.
class TunStarter {
 public:
  virtual ~TunStarter() = default;
  virtual std::expected<TunHandle, base::ErrorPtr> start(const TunSettings& settings) = 0;
};

using TunStarterPtr = std::shared_ptr<TunStarter>;

struct TunStartContext {
  TunStarterPtr starter;
  std::shared_ptr<tunnel::TunnelHandler> handler;
  io::RuntimePtr runtime;
  TunDnsRelayPtr relay;  // none: DNS is off
};

class TunCloseFailed final : public base::ErrorObject {
 public:
  explicit TunCloseFailed(TunCloseError error) : error_(std::move(error)) {}
  // "tun close failed: {} (unowned: tasks={} ...)"
  std::string message() const override;
  std::string debug() const;
  const TunCloseError& error() const { return error_; }

 private:
  TunCloseError error_;
};

class TunRepairBlockedError final : public base::ErrorObject {
 public:
  std::string message() const override { return "TUN repair blocked: previous owner teardown did not converge"; }
  std::string debug() const { return "TunRepairBlockedError"; }
};

// The status a start or close published last, with the running
// generation's live failure read at the moment of the call.
struct TunOwnerStatus {
  std::uint64_t generation = 0;
  TunFailurePtr failure;
  bool enabled = false;  // the last request carried an enabled TUN
  bool owner_present = false;
  bool stopped = false;
  bool healthy = false;
};

struct TunOwnerTimings {
  std::chrono::nanoseconds teardown_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds teardown_grace = std::chrono::milliseconds(250);
};

class TunOwnerSlot {
 public:
  explicit TunOwnerSlot(TunOwnerTimings timings = {});
  ~TunOwnerSlot();
  TunOwnerSlot(const TunOwnerSlot&) = delete;
  TunOwnerSlot& operator=(const TunOwnerSlot&) = delete;

  // Brings the TUN in line with `settings`. Blocks for up to the teardown
  // bound and in the stack's start: call from the blocking pool.
  std::expected<void, base::ErrorPtr> start(TunInboundSettings settings, const TunStartContext& context, bool force);
  // Tears the running generation down; what it left (all zero on a clean
  // teardown or when nothing ran), or why it could not. Blocks likewise.
  std::expected<TunOwnerSnapshot, base::ErrorPtr> close();
  // Never waits for a start or close under way.
  TunOwnerStatus status() const;

 private:
  struct Generation;
  struct Published;
  std::expected<TunOwnerSnapshot, base::ErrorPtr> close_locked();
  void publish_locked();

  TunOwnerTimings timings_;
  // Serialises starts and closes; held across a teardown's waits.
  std::mutex lifecycle_;
  std::optional<TunInboundSettings> remembered_;
  std::unique_ptr<Generation> owner_;
  std::uint64_t generation_ = 0;
  TunFailurePtr last_failure_;
  bool stopped_ = false;
  bool blocked_ = false;
  base::Published<const Published> published_;
};

using TunOwnerSlotPtr = std::shared_ptr<TunOwnerSlot>;

// The short duration form used in texts: 5s, 250ms, 1.5s.
std::string short_duration_text(std::chrono::nanoseconds d);

}  // namespace vexa::tun
