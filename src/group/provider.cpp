/*
 * Keeps the proxy lists of the compatible and inline providers and moves blocking provider calls
 * to the runtime's pool. Both providers leave probing to a HealthCheck, whose periodic task is
 * started by initial(). ProxySet pairs a replaceable list with a version counter and passes each
 * new list on to the checker.
 */
#include "group/provider.hpp"

#include <functional>
#include <utility>

namespace vexa::group {

namespace {

base::Result<void> not_external() { return base::fail(base::BaseError::message(std::string(kNotExternalProvider))); }

// One blocking call of the provider on the pool; the job owns the provider
// and its result slot, so an abort of the waiting task leaves it to finish.
io::Task<base::Result<void>> provider_call_on_pool(ProxyProviderPtr provider, io::Runtime& runtime,
                                                   base::Result<void> (ProxyProvider::*call)()) {
  auto outcome = std::make_shared<base::Result<void>>();
  std::move_only_function<void()> job = [provider = std::move(provider), outcome, call] {
    *outcome = ((*provider).*call)();
  };
  // The job has written `outcome` by the time this resumes, so the read below needs no lock.
  co_await runtime.spawn_blocking(std::move(job));
  co_return std::move(*outcome);
}

}  // namespace

// Not a coroutine itself, it only builds the task. `runtime` is held by reference and must outlive
// that task.
io::Task<base::Result<void>> initial_on_pool(ProxyProviderPtr provider, io::Runtime& runtime) {
  return provider_call_on_pool(std::move(provider), runtime, &ProxyProvider::initial);
}

io::Task<base::Result<void>> update_on_pool(ProxyProviderPtr provider, io::Runtime& runtime) {
  return provider_call_on_pool(std::move(provider), runtime, &ProxyProvider::update);
}

// A null list becomes an empty one, here and in replace(), so count() can dereference without a
// check.
ProxySet::ProxySet(std::string name, HealthCheckPtr health_check, ProxyList proxies)
    : name_(std::move(name)),
      health_check_(std::move(health_check)),
      proxies_(proxies ? std::move(proxies) : make_proxy_list({})) {}

ProxyList ProxySet::proxies() const {
  std::lock_guard lock(mutex_);
  return proxies_;
}

std::size_t ProxySet::count() const {
  std::lock_guard lock(mutex_);
  return proxies_->size();
}

void ProxySet::replace(ProxyList proxies) {
  if (!proxies) proxies = make_proxy_list({});
  ProxyList old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(proxies_, proxies);
    // Bumped under the mutex, so a reader that sees the new version gets the new list, or a later
    // one, from proxies().
    version_.fetch_add(1, std::memory_order_acq_rel);
  }
  health_check_->set_proxies(std::move(proxies));
}

base::Result<std::shared_ptr<CompatibleProvider>> CompatibleProvider::create(std::string name, ProxyList proxies,
                                                                             HealthCheckPtr health_check) {
  if (!proxies || proxies->empty()) return base::fail(base::BaseError::message("provider need one proxy at least"));
  // The list is not passed on to the checker, which must already have been built with it.
  return std::make_shared<CompatibleProvider>(std::move(name), std::move(proxies), std::move(health_check));
}

// Succeeds even when no task starts; the handle can be dropped because the checker keeps its own.
base::Result<void> CompatibleProvider::initial() {
  (void)health_check_->start();
  return {};
}

base::Result<void> CompatibleProvider::update_from_content(std::span<const std::uint8_t>) { return not_external(); }

InlineProvider::InlineProvider(std::string name, ProxyList proxies, HealthCheckPtr health_check,
                               std::shared_ptr<const base::WallClock> clock)
    : clock_(std::move(clock)),
      updated_at_(clock_->unix_time_now()),
      set_(std::move(name), std::move(health_check), std::move(proxies)) {
  // Reads the list back from set_, because the parameter has been moved from and set_ never holds
  // null.
  set_.health_check()->set_proxies(set_.proxies());
}

base::Result<void> InlineProvider::initial() {
  (void)set_.health_check()->start();
  return {};
}

base::Result<void> InlineProvider::update() {
  updated_at_.store(clock_->unix_time_now());
  return {};
}

base::Result<void> InlineProvider::update_from_content(std::span<const std::uint8_t>) { return not_external(); }

}  // namespace vexa::group
