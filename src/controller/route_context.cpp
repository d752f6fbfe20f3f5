#include "controller/seams.hpp"

#include "dns/enhancer.hpp"
#include "dns/server.hpp"

#include <mutex>

namespace vexa::controller {

namespace {

template <class T>
class Slot {
 public:
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

Slot<SelectionRecorder>& selection_slot() {
  static Slot<SelectionRecorder> s;
  return s;
}
Slot<Handler>& geo_slot() {
  static Slot<Handler> s;
  return s;
}
Slot<std::function<DnsReadiness()>>& readiness_slot() {
  static Slot<std::function<DnsReadiness()>> s;
  return s;
}
Slot<std::function<std::optional<std::string>()>>& flush_slot() {
  static Slot<std::function<std::optional<std::string>()>> s;
  return s;
}

}  // namespace

void set_selection_recorder(SelectionRecorder recorder) { selection_slot().set(std::move(recorder)); }
void record_selection(std::string_view group, std::string_view member) {
  if (auto r = selection_slot().get()) r(group, member);
}

void set_geo_update_handler(Handler handler) { geo_slot().set(std::move(handler)); }
Handler installed_geo_update_handler() { return geo_slot().get(); }

void set_dns_readiness(std::function<DnsReadiness()> source) { readiness_slot().set(std::move(source)); }
DnsReadiness dns_readiness() {
  if (auto f = readiness_slot().get()) return f();
  // The running DNS server: the primary listeners are the listen address's
  // own, the companions serve IPv6 beside an IPv4 address.
  const dns::DnsServerStatus st = dns::dns_server_status();
  const bool set = !st.listen.empty();
  DnsReadiness r;
  r.ipv4_ready = set && st.is_ipv4 && st.udp4 && st.tcp4;
  r.ipv6_ready = !set || st.is_ipv4 ? st.udp6 && st.tcp6 : (st.udp4 || st.udp6) && (st.tcp4 || st.tcp6);
  return r;
}

void set_fake_ip_flusher(std::function<std::optional<std::string>()> flusher) { flush_slot().set(std::move(flusher)); }
std::optional<std::string> flush_fake_ip() {
  if (auto f = flush_slot().get()) return f();
  if (auto flushed = dns::flush_fake_ip_pools(); !flushed) return flushed.error().message();
  return std::nullopt;
}

}  // namespace vexa::controller
