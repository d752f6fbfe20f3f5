// The machine's real default interfaces: chosen from a route listing,
// published to the outbound dialer through a lease, and heard of by a
// listener whenever they change.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/iface_state.hpp"
#include "route/entry.hpp"

namespace vexa::route {

struct AutoDetectInterfaces {
  std::optional<std::string> ipv4;
  std::optional<std::string> ipv6;
  friend bool operator==(const AutoDetectInterfaces&, const AutoDetectInterfaces&) = default;
};

// `AutoDetectInterfaces { ipv4: Some("vr0"), ipv6: None }`
std::string debug_text(const AutoDetectInterfaces& interfaces);

// Names and gateways of TUN devices, which are never a default interface.
bool is_tun_like(std::string_view name, const base::IpAddr& gateway, Family family);

// The interface of the family's default route with the smallest metric
// (absent metrics count as 0), in the main table, not through a TUN; none
// when there is none or two at that metric disagree.
std::optional<std::string> select_default_interface(const RouteEntries& entries, Family family);

// One install's ownership of the published names (shared by the route guard
// and the watcher). Writes go through only while this lease still owns the
// state; the last drop of a lease that did not fail closed makes the state
// inactive (the dialer binds nothing).
class InterfaceLease {
 public:
  // Takes ownership under a new owner id and stores the names: the state
  // becomes active.
  static std::shared_ptr<InterfaceLease> acquire(base::InterfaceStateCell& cell, const AutoDetectInterfaces& names);

  InterfaceLease(base::InterfaceStateCell& cell, std::uint64_t owner) : cell_(cell), owner_(owner) {}
  InterfaceLease(const InterfaceLease&) = delete;
  InterfaceLease& operator=(const InterfaceLease&) = delete;
  ~InterfaceLease();

  std::uint64_t owner() const { return owner_; }
  bool released() const { return released_.load(); }

  // The published names while this lease owns the state, else both absent.
  AutoDetectInterfaces snapshot() const;
  // Replaces the names; false when released or no longer the owner.
  bool update(const AutoDetectInterfaces& names);
  // Clears the names but keeps the state active and owned: the dialer
  // refuses the dials that need them until a later install takes over.
  void fail_closed();

 private:
  base::InterfaceStateCell& cell_;
  std::uint64_t owner_;
  std::atomic<bool> released_{false};
};

// Hears of every published change, on the watcher's thread.
class InterfaceChangeListener {
 public:
  virtual ~InterfaceChangeListener() = default;
  virtual void on_interface_change(const AutoDetectInterfaces& old, const AutoDetectInterfaces& now) = 0;
};

// The shape of the running configuration's callback (the DNS resolver
// drops its upstream connections there).
using InterfaceChangeCallback = std::function<void(const AutoDetectInterfaces& old, const AutoDetectInterfaces& now)>;

class SilentInterfaceListener final : public InterfaceChangeListener {
 public:
  void on_interface_change(const AutoDetectInterfaces&, const AutoDetectInterfaces&) override {}
};

// Logs "[TUN] interface change {} -> {} (dns_reset=true)" at info, then
// calls the callback with the same values.
class LoggingInterfaceListener final : public InterfaceChangeListener {
 public:
  using LogFn = std::function<void(std::string)>;
  explicit LoggingInterfaceListener(InterfaceChangeCallback callback, LogFn log = {});
  void on_interface_change(const AutoDetectInterfaces& old, const AutoDetectInterfaces& now) override;

 private:
  InterfaceChangeCallback callback_;
  LogFn log_;
};

// The logging listener around a callback, or the silent one without.
std::shared_ptr<InterfaceChangeListener> make_interface_listener(InterfaceChangeCallback callback);

}  // namespace vexa::route
