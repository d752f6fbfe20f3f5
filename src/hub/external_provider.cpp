/*
 * Runs proxy providers whose list arrives through a vehicle, and makes the inline kind. The
 * constructor wires the path: the fetcher takes bytes from the vehicle, the parser turns them into
 * a proxy list, and the update callback puts that list into a ProxySet, which the getters read.
 * Subscription counters take a side path from the response headers into a cell guarded by a mutex
 * and into the cache store, from which initial() restores them.
 */
#include "hub/external_provider.hpp"

#include "hub/provider_payload.hpp"

namespace vexa::hub {

namespace {

// Failed is the one kind reported as an error; every other outcome counts as success.
base::Result<void> outcome_result(fetch::ApplyOutcome outcome) {
  if (outcome.kind == fetch::ApplyKind::Failed) return base::fail(base::BaseError::message(std::move(outcome.error)));
  return {};
}

// Keeps the counters of every answer that carries them, and their text for
// the next start. The text is written only when it changed: a refresh a
// minute would otherwise rewrite the cache file on the router's flash each
// time.
fetch::HttpVehicle::ResponseHook subscription_hook(std::string name, cachefile::CacheStorePtr store,
                                                   std::shared_ptr<ExternalProvider::SubscriptionCell> cell) {
  // The hook owns the store and the cell through shared pointers and does not refer to the
  // provider, so it stays valid for as long as the vehicle keeps it.
  return [name = std::move(name), store = std::move(store), cell = std::move(cell)](const fetch::HeaderList& headers) {
    for (const auto& [key, value] : headers) {
      // The first subscription header decides: if it is empty, the hook returns and the earlier
      // counters stay, even if another one follows.
      if (!group::is_subscription_header(key)) continue;
      if (value.empty()) return;
      if (store->get_subscription_info(name) != value) store->set_subscription_info(name, value);
      const group::SubscriptionInfo info = group::parse_subscription_userinfo(value);
      // Store access and parsing are done before the lock is taken, so readers wait only for the
      // assignment.
      std::lock_guard lock(cell->mutex);
      cell->info = info;
      return;
    }
  };
}

std::shared_ptr<const base::WallClock> clock_of(const ProviderParseContext& ctx) {
  if (ctx.deps.clock) return ctx.deps.clock;
  return std::make_shared<base::SystemWallClock>();
}

}  // namespace

base::Result<group::ProxyProviderPtr> make_inline_provider(std::string name, std::vector<config::Node> payload,
                                                           const ProviderParseContext& ctx,
                                                           group::HealthCheckPtr health_check) {
  auto proxies = parse_provider_proxies(ctx, std::move(payload));
  if (!proxies) return std::unexpected(std::move(proxies.error()));
  return std::make_shared<group::InlineProvider>(std::move(name), group::make_proxy_list(std::move(*proxies)),
                                                 std::move(health_check), clock_of(ctx));
}

// The starting payload is parsed here because a constructor could not return the error. With a
// payload, options.health_check must not be null. It gets the list now, before the constructor
// moves it into the ProxySet.
base::Result<std::shared_ptr<ExternalProvider>> ExternalProvider::create(Options options) {
  group::ProxyList first;
  if (!options.payload.empty()) {
    auto proxies = parse_provider_proxies(options.ctx, std::move(options.payload));
    if (!proxies) return std::unexpected(std::move(proxies.error()));
    first = group::make_proxy_list(std::move(*proxies));
    options.health_check->set_proxies(first);
  }
  return std::make_shared<ExternalProvider>(Private{}, std::move(options), std::move(first));
}

// The name is copied into the set, not moved, because the hook below still needs it.
ExternalProvider::ExternalProvider(Private, Options o, group::ProxyList first)
    : vehicle_(std::move(o.vehicle)),
      set_(std::make_shared<group::ProxySet>(o.name, std::move(o.health_check), std::move(first))),
      subscription_(std::make_shared<SubscriptionCell>()),
      store_(o.store ? std::move(o.store) : cachefile::default_cache_store()) {
  vehicle_->set_file_modes(fetch::kPrivateFileModes);
  if (auto* http = vehicle_->as_http()) http->set_response_hook(subscription_hook(o.name, store_, subscription_));
  // What a download says is not the user's word: it may name no local file.
  auto ctx = std::make_shared<ProviderParseContext>(std::move(o.ctx));
  ctx->options.downloaded = vehicle_->vehicle_type() == group::VehicleType::Http;
  // These two settings change only the copy used for fetched content; a starting payload was
  // already parsed in create() with the caller's options.
  ctx->options.dialer_override = nullptr;
  auto clock = clock_of(*ctx);
  io::RuntimePtr runtime = ctx->deps.runtime;
  // Sharing ownership of the context keeps it alive as long as the parser exists. A parse error is
  // cut down to its text, the error type the fetcher expects.
  ProxyListFetcher::Parser parser = [ctx](std::span<const std::uint8_t> content,
                                          bool) -> std::expected<ProxyListFetcher::Value, std::string> {
    auto proxies = parse_provider_payload(*ctx, content);
    if (!proxies) return std::unexpected(proxies.error().message());
    return group::make_proxy_list(std::move(*proxies));
  };
  // The update callback captures the set and not the provider. A shared pointer to the provider
  // would form a cycle with fetcher_, and the destructor that stops the pulls would never run.
  fetcher_ = ProxyListFetcher::create({
      .interval = o.interval_s,
      .vehicle = vehicle_,
      .parser = std::move(parser),
      .on_update = [set = set_](group::ProxyList proxies) { set->replace(std::move(proxies)); },
      .runtime = std::move(runtime),
      .clock =
          [clock] {
            const std::int64_t now = clock->unix_time_now();
            // A clock before 1970 is reported as 0, since casting -1 to unsigned would give
            // 18446744073709551615.
            return now > 0 ? static_cast<std::uint64_t>(now) : std::uint64_t{0};
          },
      .gate = std::move(o.gate),
  });
}

// Nothing else stops the background pulls: a provider that a reload
// dropped without closing would otherwise pull for the life of the process.
ExternalProvider::~ExternalProvider() { fetcher_->close(); }

// The health check is started before the first load, so a failed load returns with it already
// started, and close() is what closes it.
base::Result<void> ExternalProvider::initial() {
  (void)set_->health_check()->start();
  if (auto failed = fetcher_->initial()) return base::fail(base::BaseError::message(std::move(*failed)));
  // Read after the load, so a header the hook stored during it is what comes back here, not the
  // text from the previous run.
  if (const std::string stored = store_->get_subscription_info(set_->name()); !stored.empty()) {
    const group::SubscriptionInfo info = group::parse_subscription_userinfo(stored);
    std::lock_guard lock(subscription_->mutex);
    subscription_->info = info;
  }
  return {};
}

base::Result<void> ExternalProvider::update() { return outcome_result(fetcher_->pull()); }

base::Result<void> ExternalProvider::update_from_content(std::span<const std::uint8_t> content) {
  return outcome_result(fetcher_->update_from_content(content));
}

std::optional<std::int64_t> ExternalProvider::updated_at() const {
  const std::uint64_t at = fetcher_->updated_at();
  // Zero is the fetcher's mark for no update time, so it must not be shown as a date in 1970.
  if (at == 0) return std::nullopt;
  return static_cast<std::int64_t>(at);
}

// The destructor closes the fetcher again, so its close() has to accept a second call.
void ExternalProvider::close() {
  set_->health_check()->close();
  fetcher_->close();
}

std::optional<group::SubscriptionInfo> ExternalProvider::subscription_info() const {
  // Returns a copy made under the lock, because the hook may replace the counters during a pull.
  std::lock_guard lock(subscription_->mutex);
  return subscription_->info;
}

}  // namespace vexa::hub
