// The proxy providers whose list comes from a source: a file (`type: file`)
// or a download cached in a file (`type: http`), brought in by a fetcher
// (cached file first, pulls on an interval with backoff, unchanged content
// skipped, downloads saved only once they parse), and the inline provider's
// factory.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cachefile/cache_store.hpp"
#include "config/node.hpp"
#include "fetch/fetcher.hpp"
#include "group/provider.hpp"
#include "hub/provider_proxies.hpp"

namespace vexa::hub {

// Downloads of a proxy provider without a `size-limit` stop at this size.
inline constexpr std::uint64_t kProxyProviderDownloadCap = std::uint64_t{16} * 1024 * 1024;

// The `inline` provider: `payload` parsed at once ("file doesn't have any
// proxy" when empty); its clock is ctx.deps.clock.
base::Result<group::ProxyProviderPtr> make_inline_provider(std::string name, std::vector<config::Node> payload,
                                                           const ProviderParseContext& ctx,
                                                           group::HealthCheckPtr health_check);

using ProxyListFetcher = fetch::Fetcher<const group::ProxyRefs>;

class ExternalProvider final : public group::ProxyProvider {
 public:
  struct Options {
    std::string name;
    // Proxies to start with, until the first load (usually none).
    std::vector<config::Node> payload = {};
    // Its clock and runtime are the provider's too.
    ProviderParseContext ctx = {};
    fetch::VehiclePtr vehicle = {};
    group::HealthCheckPtr health_check = {};
    std::uint64_t interval_s = 0;  // 0: no refresh (a file provider never has one)
    cachefile::CacheStorePtr store = {};
    std::shared_ptr<fetch::PullGate> gate = {};  // none: the process's gate
  };

  // Fails with parse_provider_proxies' error for a refused `payload`. An
  // HTTP vehicle gets the subscription header hook; the vehicle's files
  // become private to the daemon (credentials live in them).
  static base::Result<std::shared_ptr<ExternalProvider>> create(Options options);
  ~ExternalProvider() override;

  std::string name() const override { return set_->name(); }
  group::VehicleType vehicle_type() const override { return vehicle_->vehicle_type(); }
  base::Result<void> initial() override;
  base::Result<void> update() override;
  group::ProxyList proxies() const override { return set_->proxies(); }
  std::size_t count() const override { return set_->count(); }
  void touch() override { set_->health_check()->touch(); }
  io::Task<void> health_check() override { return set_->health_check()->run(); }
  std::uint32_t version() const override { return set_->version(); }
  void register_test_url(std::string_view url, group::ExpectedStatus expected, std::string_view filter,
                         std::uint32_t interval_s) override {
    set_->health_check()->register_url(url, std::move(expected), filter, interval_s);
  }
  std::string test_url() const override { return set_->health_check()->url(); }
  std::optional<std::int64_t> updated_at() const override;
  void close() override;
  std::optional<std::string> path() const override { return vehicle_->path(); }
  std::optional<group::SubscriptionInfo> subscription_info() const override;
  base::Result<void> update_from_content(std::span<const std::uint8_t> content) override;
  std::shared_ptr<group::HealthCheck> health_checker() const override { return set_->health_check(); }

  const ProxyListFetcher& fetcher() const { return *fetcher_; }

  // The subscription counters the provider last heard of, shared with the
  // vehicle's hook.
  struct SubscriptionCell {
    mutable std::mutex mutex;
    std::optional<group::SubscriptionInfo> info;
  };

  struct Private {};
  ExternalProvider(Private, Options options, group::ProxyList first);

 private:
  fetch::VehiclePtr vehicle_;
  std::shared_ptr<group::ProxySet> set_;
  std::shared_ptr<SubscriptionCell> subscription_;
  cachefile::CacheStorePtr store_;
  std::shared_ptr<ProxyListFetcher> fetcher_;
};

}  // namespace vexa::hub
