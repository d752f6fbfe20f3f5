/*
 * Picks each family's default interface from route entries and publishes the names in a shared
 * state cell through a lease. The cell's mutex guards names and owner id together. Acquiring a
 * lease writes a fresh id, so an earlier lease no longer matches and its later reads come back
 * empty and its writes change nothing. A separate listener logs a change and then passes it to a
 * callback.
 */
#include "route/detect.hpp"

#include <mutex>
#include <shared_mutex>

#include "base/text.hpp"
#include "log/log.hpp"

namespace vexa::route {
namespace {

std::string debug_name(const std::optional<std::string>& name) {
  return name ? "Some(" + base::debug_quote(*name) + ")" : std::string("None");
}

// The IPv4 field alone carries the on/off mark for both families, so an IPv6 name counts only
// while that field is not off.
bool active(const base::DefaultInterfaceState& st) {
  return st.ipv4_interface.state != base::AutoDetectedInterface::State::Off;
}

// Stores the names into an active state.
void store_names(base::DefaultInterfaceState& st, const AutoDetectInterfaces& names) {
  // A missing IPv4 name is stored as unknown, not off, which keeps the state active and its owner
  // able to update it later.
  st.ipv4_interface =
      names.ipv4 ? base::AutoDetectedInterface::known(*names.ipv4) : base::AutoDetectedInterface::unknown();
  st.ipv6_interface = names.ipv6;
}

bool family_matches(const base::IpAddr& gateway, Family family) {
  return family == Family::V4 ? gateway.is_v4() : gateway.is_v6();
}

}  // namespace

std::string debug_text(const AutoDetectInterfaces& interfaces) {
  return "AutoDetectInterfaces { ipv4: " + debug_name(interfaces.ipv4) + ", ipv6: " + debug_name(interfaces.ipv6) +
         " }";
}

bool is_tun_like(std::string_view name, const base::IpAddr& gateway, Family family) {
  return name.starts_with("utun") || name.starts_with("tun") ||
         (family_matches(gateway, family) && is_default_tun_gateway(gateway));
}

std::optional<std::string> select_default_interface(const RouteEntries& entries, Family family) {
  const std::string_view wanted = family == Family::V4 ? kDefaultDestinationV4 : kDefaultDestinationV6;
  std::optional<std::uint32_t> best;
  std::optional<std::string> name;
  bool ambiguous = false;
  for (const auto& e : entries) {
    if (e.family != family || e.destination != wanted || !family_matches(e.gateway, family)) continue;
    // An entry that names no table passes as if it were in the main one.
    if (e.linux_table && *e.linux_table != kMainTable) continue;
    if (e.rule_priority || !e.ifname) continue;
    const std::string_view trimmed = base::trim(*e.ifname);
    if (trimmed.empty() || is_tun_like(trimmed, e.gateway, family)) continue;
    const std::uint32_t metric = e.metric.value_or(0);
    // A strictly smaller metric clears an earlier tie: vr0 at 100 and vr1 at 100 are ambiguous,
    // but vr2 at 50 then wins. Two entries for the same interface at one metric are no tie.
    if (!best || metric < *best) {
      best = metric;
      name = std::string(trimmed);
      ambiguous = false;
    } else if (metric == *best && *name != trimmed) {
      ambiguous = true;
    }
  }
  if (ambiguous) return std::nullopt;
  return name;
}

std::shared_ptr<InterfaceLease> InterfaceLease::acquire(base::InterfaceStateCell& cell,
                                                        const AutoDetectInterfaces& names) {
  std::uint64_t owner = 0;
  {
    std::unique_lock lock(cell.mutex);
    owner = ++cell.owner_counter;
    cell.state.owner = owner;
    store_names(cell.state, names);
  }
  return std::make_shared<InterfaceLease>(cell, owner);
}

InterfaceLease::~InterfaceLease() {
  // After fail_closed the state must stay active without names, so the destructor leaves it alone.
  if (released_.load()) return;
  std::unique_lock lock(cell_.mutex);
  auto& st = cell_.state;
  if (active(st) && st.owner == owner_) {
    st.ipv4_interface = base::AutoDetectedInterface::off();
    st.ipv6_interface.reset();
  }
}

AutoDetectInterfaces InterfaceLease::snapshot() const {
  std::shared_lock lock(cell_.mutex);
  const auto& st = cell_.state;
  if (!active(st) || st.owner != owner_) return {};
  AutoDetectInterfaces out;
  if (st.ipv4_interface.state == base::AutoDetectedInterface::State::Known) out.ipv4 = st.ipv4_interface.name;
  out.ipv6 = st.ipv6_interface;
  return out;
}

bool InterfaceLease::update(const AutoDetectInterfaces& names) {
  std::unique_lock lock(cell_.mutex);
  auto& st = cell_.state;
  // The flag is read under the lock that fail_closed sets it under, so no update can bring names
  // back afterwards.
  if (released_.load() || !active(st) || st.owner != owner_) return false;
  store_names(st, names);
  return true;
}

void InterfaceLease::fail_closed() {
  std::unique_lock lock(cell_.mutex);
  released_.store(true);
  auto& st = cell_.state;
  if (active(st) && st.owner == owner_) store_names(st, AutoDetectInterfaces{});
}

LoggingInterfaceListener::LoggingInterfaceListener(InterfaceChangeCallback callback, LogFn log)
    : callback_(std::move(callback)), log_(std::move(log)) {
  // Tests the member, since the parameter has already been moved from.
  if (!log_) log_ = [](std::string line) { log::emit_log(log::LogLevel::Info, std::move(line)); };
}

void LoggingInterfaceListener::on_interface_change(const AutoDetectInterfaces& old, const AutoDetectInterfaces& now) {
  log_("[TUN] interface change " + debug_text(old) + " -> " + debug_text(now) + " (dns_reset=true)");
  if (callback_) callback_(old, now);
}

std::shared_ptr<InterfaceChangeListener> make_interface_listener(InterfaceChangeCallback callback) {
  // Without a callback changes are not logged either.
  if (!callback) return std::make_shared<SilentInterfaceListener>();
  return std::make_shared<LoggingInterfaceListener>(std::move(callback));
}

}  // namespace vexa::route
