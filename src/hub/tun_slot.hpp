// The global TUN owner slot: the running TUN inbound (when there is one),
// its generation and its failure reports, as the controller's health and
// settings routes read them. The TUN device code installs its owner here;
// until it does, the slot stays empty and every reader sees "no TUN".
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace vexa::hub {

struct TunFailure {
  std::string component;  // the part of the TUN that failed
  base::IoErrorKind kind = base::IoErrorKind::Other;
  std::optional<std::int32_t> error_number;
};

using TunFailurePtr = std::shared_ptr<const TunFailure>;

// What the TUN inbound offers the slot.
class TunOwner {
 public:
  virtual ~TunOwner() = default;
  virtual bool failed() const = 0;
  // The failure its handler reports now, if any.
  virtual TunFailurePtr current_failure() const = 0;
};

struct TunStatusSnapshot {
  std::uint64_t generation = 0;
  TunFailurePtr failure;
  bool configured = false;
  bool running = false;
  bool closed = false;
  bool healthy = false;
};

struct TunSlotState {
  std::shared_ptr<TunOwner> owner;
  std::uint64_t generation = 0;
  TunFailurePtr last_failure;
  bool configured = false;
  bool closed = false;
};

// The slot and its mutex. Hold the mutex only to copy or store fields.
struct TunSlot {
  std::mutex mutex;
  TunSlotState state;
};

TunSlot& global_tun_slot();

TunStatusSnapshot global_tun_status();

// An owner is installed, has not failed and reports no failure now.
bool tun_enabled_for_settings();

}  // namespace vexa::hub
