/*
 * Probes a list of proxies against test URLs, either when run() is awaited or from a periodic
 * task. start() spawns tick_loop(), which awaits run(); there one caller goes on to probe_all()
 * while the others wait on that pass's latch. Probe results are dropped here, since
 * url_test_with() records them in the proxy. No mutex is held across a co_await. An interval
 * gained through register_url() takes effect at the next start().
 */
#include "group/health_check.hpp"

#include "group/provider.hpp"
#include "outbound/reject.hpp"
#include "group/bounded_run.hpp"
#include "base/text.hpp"

namespace vexa::group {

namespace {

// A `then` ahead of `now` counts as zero elapsed, not as a negative span.
io::Duration since(io::Duration now, io::Duration then) { return now > then ? now - then : io::Duration::zero(); }

struct Probe {
  std::string url;
  ProxyPtr proxy;
  ExpectedStatus expected;
};

}  // namespace

// The text " a ` `b`a" gives {a, b}: the blank piece is dropped and the set folds the repeat.
std::set<std::string> health_filter_patterns(std::string_view filter) {
  std::set<std::string> out;
  filter = base::trim(filter);
  while (!filter.empty()) {
    const auto cut = filter.find('`');
    const auto piece = base::trim(filter.substr(0, cut));
    if (!piece.empty()) out.emplace(piece);
    if (cut == std::string_view::npos) break;
    filter.remove_prefix(cut + 1);
  }
  return out;
}

struct HealthCheck::PassCall {
  CloseLatch done;
};

HealthCheck::HealthCheck(HealthCheckOptions options, io::RuntimePtr runtime)
    : runtime_(std::move(runtime)),
      url_(std::move(options.url)),
      expected_status_(std::move(options.expected_status)),
      timeout_(std::chrono::milliseconds(options.timeout_ms == 0 ? 5000 : options.timeout_ms)),
      lazy_(options.lazy),
      proxies_(std::move(options.proxies)),
      interval_(std::chrono::seconds(options.interval_s)) {
  if (url_.empty()) {
    interval_ = io::Duration::zero();
    expected_status_ = {};
  }
}

io::Duration HealthCheck::interval() const {
  std::lock_guard lock(interval_mutex_);
  return interval_;
}

void HealthCheck::register_url(std::string_view url, ExpectedStatus expected, std::string_view filter,
                               std::uint32_t interval_s) {
  url = base::trim(url);
  if (url.empty() || url == url_) return;
  {
    std::lock_guard lock(interval_mutex_);
    if (interval_ == io::Duration::zero()) interval_ = std::chrono::seconds(interval_s);
  }
  auto patterns = health_filter_patterns(filter);
  std::lock_guard lock(extra_mutex_);
  if (auto it = extra_.find(url); it != extra_.end()) {
    it->second.filters.merge(patterns);
    return;
  }
  extra_.emplace(std::string(url), Extra{std::move(patterns), std::move(expected)});
}

std::optional<io::TaskHandle> HealthCheck::start() {
  if (interval() == io::Duration::zero() || closed_.load()) return std::nullopt;
  // `self` is a parameter, so it lives in the coroutine frame; a capture would die with the
  // temporary closure. The loop has no exit of its own, so the task keeps the checker alive until
  // aborted.
  io::TaskHandle task = runtime_->spawn(
      [](std::shared_ptr<HealthCheck> self) -> io::Task<void> { co_await self->tick_loop(); }(shared_from_this()));
  std::optional<io::TaskHandle> previous;
  {
    std::lock_guard lock(task_mutex_);
    // close() sets closed_ before it takes this mutex, so either this check sees the flag or
    // close() finds the stored task and aborts it.
    if (closed_.load()) {
      task.abort();
      return std::nullopt;
    }
    previous = std::exchange(task_, task);
  }
  if (previous) previous->abort();
  return task;
}

io::Task<void> HealthCheck::tick_loop() {
  io::Duration next = runtime_->now();
  co_await run();
  for (;;) {
    const io::Duration interval = this->interval();
    // Advances from the previous due time, not from the pass's end: with 300 s, ticks fall due at
    // 300, 600 and 900. An overdue tick skips the sleep.
    next += interval;
    const io::Duration now = runtime_->now();
    if (next > now) co_await runtime_->sleep(next - now);
    if (lazy_) {
      const auto touched = last_touch_.load(std::memory_order_relaxed);
      // With an interval of 300 s and a tick at 600 s, a touch at 310 s lets the pass run; one at
      // 290 s is 310 s old and skips it.
      if (touched == kNeverTouched || since(runtime_->now(), io::Duration(touched)) >= interval) continue;
    }
    co_await run();
  }
}

io::Task<void> HealthCheck::run() {
  ProxyList proxies;
  {
    std::lock_guard lock(proxies_mutex_);
    if (!proxies_ || proxies_->empty()) co_return;
  }
  std::shared_ptr<PassCall> call;
  bool runner = false;
  {
    std::lock_guard lock(gate_mutex_);
    // A pass completed at 10.0 s satisfies a call at 10.4 s without probing; a call at 11.0 s goes
    // on.
    if (finished_at_ && since(runtime_->now(), *finished_at_) < kReuseWindow) co_return;
    finished_at_.reset();
    if (running_) {
      call = running_;
    } else {
      call = running_ = std::make_shared<PassCall>();
      runner = true;
    }
  }
  if (!runner) {
    co_await call->done.wait();
    co_return;
  }
  // Whatever ends the pass (its end, or the task's abort), the waiters go on.
  struct Finish {
    HealthCheck* self;
    std::shared_ptr<PassCall> call;
    bool completed = false;
    ~Finish() {
      call->done.close();
      std::lock_guard lock(self->gate_mutex_);
      if (self->running_ == call) {
        self->running_.reset();
        // An aborted pass leaves no finish time, so the reuse window does not hold off the next
        // call.
        if (completed) self->finished_at_ = self->runtime_->now();
      }
    }
  } finish{this, call};
  {
    // Read only once this call is the runner; the pass then keeps this list, whatever
    // set_proxies() does meanwhile.
    std::lock_guard lock(proxies_mutex_);
    proxies = proxies_;
  }
  co_await probe_all(std::move(proxies));
  finish.completed = true;
}

io::Task<void> HealthCheck::probe_all(ProxyList proxies) {
  auto probes = std::make_shared<std::vector<Probe>>();
  auto add = [&](std::string_view url, const ExpectedStatus& expected) {
    url = base::trim(url);
    if (url.empty()) return;
    for (const ProxyPtr& p : *proxies) probes->push_back(Probe{std::string(url), p, expected});
  };
  add(url_, expected_status_);
  {
    std::lock_guard lock(extra_mutex_);
    for (const auto& [url, extra] : extra_)
      if (extra.filters.empty()) add(url, extra.expected_status);
  }
  if (probes->empty()) co_return;
  const io::Duration timeout = timeout_;
  // Named: co_await temporaries.
  IndexedJob job = [probes, timeout](std::size_t i) -> io::Task<void> {
    // The reference stays valid because the closure shares ownership of the vector, which no
    // longer changes once probing starts.
    const Probe& p = (*probes)[i];
    std::string url = p.url;
    ExpectedStatus expected = p.expected;
    (void)co_await p.proxy->url_test_with(std::move(url), std::move(expected), timeout);
  };
  co_await run_bounded(probes->size(), kMaxInFlight, std::move(job));
}

void HealthCheck::touch() {
  const auto now = runtime_->now().count();
  const auto last = last_touch_.load(std::memory_order_relaxed);
  // The sentinel is tested first because subtracting the smallest representable value would
  // overflow.
  if (last == kNeverTouched || now - last >= std::chrono::nanoseconds(std::chrono::milliseconds(100)).count())
    last_touch_.store(now, std::memory_order_relaxed);
}

void HealthCheck::set_proxies(ProxyList proxies) {
  // Declared before the lock, hence destroyed after it: a last reference frees its proxies with
  // the mutex released.
  ProxyList old;
  std::lock_guard lock(proxies_mutex_);
  old = std::exchange(proxies_, std::move(proxies));
}

void HealthCheck::close() {
  closed_.store(true);
  std::optional<io::TaskHandle> task;
  {
    std::lock_guard lock(task_mutex_);
    task = std::exchange(task_, std::nullopt);
  }
  if (task) task->abort();
}

}  // namespace vexa::group
