/*
 * Runs URL tests through a wrapped outbound and keeps their results, overall and per URL. Each
 * test goes through probe(), which records a failure itself, while the calling method records an
 * answer after checking its status. Readers take the per-URL flag and delay without a lock, from a
 * linked list that record_result() extends under per_url_mutex_.
 */
#include "group/proxy.hpp"

#include <algorithm>

#include "group/url_test.hpp"

namespace vexa::group {

namespace {

void push_bounded(std::vector<DelayRecord>& history, DelayRecord record) {
  // Room for all ten at the first record: no growth steps after it.
  if (history.empty()) history.reserve(kMaxDelayRecords);
  // The oldest record sits at the front; the eleventh push drops it.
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
      probe_tls_(std::move(probe_tls)) {}

const ProxyWrapper::UrlRecord* ProxyWrapper::find_url(std::string_view url) const {
  // The acquire load pairs with the release store in record_result(), so a record reached here has
  // its URL, link and first result in place.
  for (const UrlRecord* r = per_url_.load(std::memory_order_acquire); r != nullptr; r = r->next.get())
    if (r->url == url) return r;
  return nullptr;
}

bool ProxyWrapper::alive_for(std::string_view url) const {
  if (const UrlRecord* r = find_url(url)) return (r->quick.load(std::memory_order_acquire) & kQuickAlive) != 0;
  return alive_.load();
}

std::vector<DelayRecord> ProxyWrapper::delay_history() const {
  std::lock_guard lock(history_mutex_);
  return history_;
}

std::map<std::string, UrlTestState> ProxyWrapper::extra() const {
  // The histories are plain vectors, so this walk needs the mutex that the lock-free readers
  // avoid.
  std::lock_guard lock(per_url_mutex_);
  std::map<std::string, UrlTestState> out;
  for (const UrlRecord* r = per_url_owner_.get(); r != nullptr; r = r->next.get()) out.emplace(r->url, r->state);
  return out;
}

std::uint16_t ProxyWrapper::last_delay_for(std::string_view url) const {
  const UrlRecord* r = find_url(url);
  // The cast keeps the low 16 bits and sheds the alive flag: 0x10000 | 120 reads as 120.
  return r == nullptr ? kNoDelay : static_cast<std::uint16_t>(r->quick.load(std::memory_order_acquire));
}

void ProxyWrapper::record_result(std::string_view url, std::uint16_t measured, bool ok, bool status_ok) {
  // A delay of 0 in the history means the probe failed; an answer within
  // the first millisecond (a proxy on the same host or LAN) is kept as 1,
  // else the fastest member would read as dead and come last in a url-test.
  const std::uint16_t delay = std::max<std::uint16_t>(measured, 1);
  const auto time = clock_->unix_time_now();
  alive_.store(ok);
  {
    std::lock_guard lock(history_mutex_);
    push_bounded(history_, DelayRecord{time, ok ? delay : std::uint16_t{0}});
  }
  // An answer after 120 ms with ok but not status_ok leaves the proxy alive with 120 overall, but
  // dead with 0 for this URL.
  const bool url_ok = ok && status_ok;
  std::lock_guard lock(per_url_mutex_);
  UrlRecord* r = per_url_owner_.get();
  while (r != nullptr && r->url != url) r = r->next.get();
  const bool fresh = r == nullptr;
  auto made = fresh ? std::make_unique<UrlRecord>() : nullptr;
  if (fresh) {
    r = made.get();
    r->url = std::string(url);
  }
  r->state.alive = url_ok;
  push_bounded(r->state.history, DelayRecord{time, url_ok ? delay : std::uint16_t{0}});
  const std::uint16_t newest = r->state.history.back().delay;
  const std::uint16_t answer = !url_ok || newest == 0 ? kNoDelay : newest;
  // Flag and delay go out in one store, so a single load never mixes two tests.
  r->quick.store((url_ok ? kQuickAlive : 0u) | answer, std::memory_order_release);
  if (fresh) {
    // The record is complete before it is published, and moving its owner does not move the
    // record, so `r` stays valid.
    made->next = std::move(per_url_owner_);
    per_url_owner_ = std::move(made);
    per_url_.store(r, std::memory_order_release);
  }
}

io::Task<OutboundResult<std::uint16_t>> ProxyWrapper::url_test(std::string url, ExpectedStatus expected) {
  return url_test_with(std::move(url), std::move(expected), kMaxUrlTestLimit);
}

io::Task<OutboundResult<ProbeResult>> ProxyWrapper::probe(const std::string& url, io::Duration limit) {
  std::string probe_url = url;  // named: co_await temporaries
  auto probe = co_await url_test_probe(*adapter_, std::move(probe_url), std::min(limit, kMaxUrlTestLimit),
                                       unified_delay_, runtime_, probe_tls_);
  // An answer is left to the callers to record, since they hold the accepted statuses.
  if (!probe) record_result(url, 0, false, false);
  co_return probe;
}

io::Task<OutboundResult<std::uint16_t>> ProxyWrapper::url_test_with(std::string url, ExpectedStatus expected,
                                                                    io::Duration limit) {
  auto probe = co_await this->probe(url, limit);
  if (!probe) co_return std::unexpected(std::move(probe.error()));
  // A status that is not accepted still returns the measured delay as a success; only the URL's
  // own record shows the failure.
  record_result(url, probe->delay, true, expected.check(probe->status));
  co_return probe->delay;
}

io::Task<OutboundResult<UrlTestOutcome>> ProxyWrapper::url_test_clamped(std::string url, ExpectedStatus expected,
                                                                        io::Duration limit) {
  auto probe = co_await this->probe(url, limit);
  if (!probe) co_return std::unexpected(std::move(probe.error()));
  if (!expected.check(probe->status)) {
    // Unlike in url_test_with(), the mismatch counts as a failure overall too: a 404 after 80 ms,
    // with only 200 accepted, marks the proxy dead and records 0, while the outcome still carries
    // 404 and 80.
    record_result(url, 0, false, false);
    co_return UrlTestOutcome(UrlTestStatusMismatch{probe->status, probe->delay});
  }
  record_result(url, probe->delay, true, true);
  co_return UrlTestOutcome(UrlTestDelay{probe->delay});
}

}  // namespace vexa::group
