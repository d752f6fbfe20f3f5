// HealthCheck: keeps the delay records of a provider's proxies fresh. A pass
// probes every proxy against the default test URL and the URLs that groups
// registered, at most 10 probes at a time; passes are single-flight and a
// pass asked for within 1 s of the last one's end does nothing. With an
// interval a periodic task runs passes; a lazy checker skips ticks while its
// owner has not been used for an interval.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "group/proxy.hpp"
#include "io/runtime.hpp"

namespace vexa::group {

struct HealthCheckOptions {
  ProxyList proxies;
  std::string url;               // default test URL; may be empty
  std::uint32_t timeout_ms = 0;  // 0: 5000
  std::uint32_t interval_s = 0;  // 0: no periodic task
  bool lazy = true;
  ExpectedStatus expected_status{};  // empty: any status
};

class HealthCheck : public std::enable_shared_from_this<HealthCheck> {
 public:
  static constexpr std::size_t kMaxInFlight = 10;
  static constexpr io::Duration kReuseWindow = std::chrono::seconds(1);

  HealthCheck(HealthCheckOptions options, io::RuntimePtr runtime);

  // A further URL to probe. A blank URL or the default one changes nothing;
  // a zero interval takes the given one. A URL registered again keeps its
  // first expected status and gains the filter's patterns.
  void register_url(std::string_view url, ExpectedStatus expected, std::string_view filter, std::uint32_t interval_s);
  // Starts the periodic task; none with a zero interval or once closed.
  std::optional<io::TaskHandle> start();
  io::Task<void> run();
  void touch();
  void set_proxies(ProxyList proxies);
  void close();
  const std::string& url() const { return url_; }
  io::Duration timeout() const { return timeout_; }
  io::Duration interval() const;
  bool lazy() const { return lazy_; }
  const ExpectedStatus& expected_status() const { return expected_status_; }

 private:
  struct Extra {
    std::set<std::string> filters;
    ExpectedStatus expected_status;
  };
  struct PassCall;
  io::Task<void> tick_loop();
  io::Task<void> probe_all(ProxyList proxies);

  io::RuntimePtr runtime_;
  std::string url_;
  ExpectedStatus expected_status_;
  io::Duration timeout_;
  bool lazy_;
  std::atomic<bool> closed_{false};

  mutable std::mutex gate_mutex_;
  std::optional<io::Duration> finished_at_;
  std::shared_ptr<PassCall> running_;

  mutable std::mutex extra_mutex_;
  std::map<std::string, Extra, std::less<>> extra_;
  mutable std::mutex proxies_mutex_;
  ProxyList proxies_;
  mutable std::mutex interval_mutex_;
  io::Duration interval_;
  // Every dial through a group touches: the time is written only when it
  // moved on by a tenth of a second, so dials on many threads mostly read
  // it. kNeverTouched until the first touch.
  static constexpr io::Duration::rep kNeverTouched = std::numeric_limits<io::Duration::rep>::min();
  std::atomic<io::Duration::rep> last_touch_{kNeverTouched};
  std::mutex task_mutex_;
  std::optional<io::TaskHandle> task_;
};

using HealthCheckPtr = std::shared_ptr<HealthCheck>;

// The patterns of a filter text: split at '`', each piece trimmed, the
// empty ones dropped.
std::set<std::string> health_filter_patterns(std::string_view filter);

}  // namespace vexa::group
