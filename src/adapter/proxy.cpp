/*
 * Wraps one outbound adapter and tracks its health: an overall alive flag with a bounded delay
 * history, and the same pair for each tested URL. The URL tests measure through probe() and store
 * the outcome with record_result(). probe() records a failure itself but leaves a success to its
 * caller, which alone judges the status code, so each test is recorded once.
 */
#include "adapter/proxy.hpp"

#include <algorithm>

#include "adapter/url_test.hpp"
#include "tls/openssl_connector.hpp"

namespace vexa::adapter {

namespace {

void push_bounded(std::vector<DelayRecord>& history, DelayRecord record) {
  // Room for all ten at the first record: no growth steps after it.
  if (history.empty()) history.reserve(kMaxDelayRecords);
  // The oldest record is at the front and makes way for the new one, so back() is the latest.
  if (history.size() == kMaxDelayRecords) history.erase(history.begin());
  history.push_back(record);
}

}  // namespace

ProxyWrapper::ProxyWrapper(OutboundAdapterPtr adapter, std::shared_ptr<const base::WallClock> clock,
                           io::RuntimePtr runtime, bool unified_delay, tls::TlsStreamConnectorPtr probe_tls)
    : adapter_(std::move(adapter)),
      clock_(std::move(clock)),
      runtime_(std::move(runtime)),
      unified_delay_(unified_delay),
      probe_tls_(probe_tls ? std::move(probe_tls) : tls::default_connector()) {}

bool ProxyWrapper::alive_for(std::string_view url) const {
  {
    std::lock_guard lock(per_url_mutex_);
    // A URL's own result outranks the overall flag, which answers for URLs that have not been
    // tested.
    if (auto it = per_url_.find(url); it != per_url_.end()) return it->second.alive;
  }
  return alive_.load();
}

std::vector<DelayRecord> ProxyWrapper::delay_history() const {
  std::lock_guard lock(history_mutex_);
  return history_;
}

std::map<std::string, UrlTestState> ProxyWrapper::extra() const {
  std::lock_guard lock(per_url_mutex_);
  return {per_url_.begin(), per_url_.end()};
}

std::uint16_t ProxyWrapper::last_delay_for(std::string_view url) const {
  std::lock_guard lock(per_url_mutex_);
  auto it = per_url_.find(url);
  if (it == per_url_.end() || !it->second.alive || it->second.history.empty()) return kNoDelay;
  const auto delay = it->second.history.back().delay;
  // Zero is what failed tests store, so it is reported as no delay and not as a very fast one.
  return delay == 0 ? kNoDelay : delay;
}

// ok tells whether the probe got an answer, status_ok whether its status was acceptable. With
// delay 80, ok true and status_ok false, the outbound stays alive with 80 in its history, while
// the URL is marked dead with 0. The two mutexes are taken one after the other, not nested.
void ProxyWrapper::record_result(std::string_view url, std::uint16_t delay, bool ok, bool status_ok) {
  const auto time = clock_->unix_time_now();
  alive_.store(ok);
  {
    std::lock_guard lock(history_mutex_);
    push_bounded(history_, DelayRecord{time, ok ? delay : std::uint16_t{0}});
  }
  const bool url_ok = ok && status_ok;
  std::lock_guard lock(per_url_mutex_);
  auto it = per_url_.find(url);
  if (it == per_url_.end()) it = per_url_.emplace(std::string(url), UrlTestState{}).first;
  it->second.alive = url_ok;
  push_bounded(it->second.history, DelayRecord{time, url_ok ? delay : std::uint16_t{0}});
}

io::Task<OutboundResult<std::uint16_t>> ProxyWrapper::url_test(std::string url, ExpectedStatus expected) {
  return url_test_with(std::move(url), std::move(expected), kMaxUrlTestLimit);
}

// url is read again after the suspension, so the caller must keep it alive until the probe ends;
// the callers here hold it in their own coroutine frames.
io::Task<OutboundResult<ProbeResult>> ProxyWrapper::probe(const std::string& url, io::Duration limit) {
  std::string probe_url = url;  // named: co_await temporaries
  auto probe = co_await url_test_probe(*adapter_, std::move(probe_url), std::min(limit, kMaxUrlTestLimit),
                                       unified_delay_, runtime_, probe_tls_);
  if (!probe) record_result(url, 0, false, false);
  co_return probe;
}

io::Task<OutboundResult<std::uint16_t>> ProxyWrapper::url_test_with(std::string url, ExpectedStatus expected,
                                                                    io::Duration limit) {
  auto probe = co_await this->probe(url, limit);
  if (!probe) co_return std::unexpected(std::move(probe.error()));
  // An unexpected status counts against this URL alone, and the delay is still returned as a
  // success.
  record_result(url, probe->delay, true, expected.check(probe->status));
  co_return probe->delay;
}

io::Task<OutboundResult<UrlTestOutcome>> ProxyWrapper::url_test_clamped(std::string url, ExpectedStatus expected,
                                                                        io::Duration limit) {
  auto probe = co_await this->probe(url, limit);
  if (!probe) co_return std::unexpected(std::move(probe.error()));
  if (!expected.check(probe->status)) {
    // Stricter than url_test_with(): a wrong status marks the whole outbound down too, yet comes
    // back as an outcome value and not as an error.
    record_result(url, 0, false, false);
    co_return UrlTestOutcome(UrlTestStatusMismatch{probe->status, probe->delay});
  }
  record_result(url, probe->delay, true, true);
  co_return UrlTestOutcome(UrlTestDelay{probe->delay});
}

}  // namespace vexa::adapter
