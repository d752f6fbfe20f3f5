// ProxyProvider: a named source of proxies that groups draw their members
// from. Three kinds implement it: the compatible provider, made of a group's
// own `proxies` list; the inline provider, whose list is written in the
// configuration; and the external providers of the hub, whose list comes
// from a file or a download and is refreshed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/unix_time.hpp"
#include "fetch/vehicle_type.hpp"
#include "group/health_check.hpp"
#include "group/proxy.hpp"
#include "group/subscription_info.hpp"

namespace vexa::group {

using fetch::VehicleType;

// Every proxy provider is of the kind Proxy (rule providers are Rule).
enum class ProviderType : std::uint8_t { Proxy = 0, Rule = 1 };

class ProxyProvider {
 public:
  virtual ~ProxyProvider() = default;
  virtual std::string name() const = 0;
  virtual VehicleType vehicle_type() const = 0;
  ProviderType provider_type() const { return ProviderType::Proxy; }
  // The first load. Blocking (files, downloads): run it where blocking is
  // allowed, as initial_on_pool does.
  virtual base::Result<void> initial() = 0;
  // A load now. Blocking, as initial().
  virtual base::Result<void> update() = 0;
  // The current list, never null; shared, so holders keep what they read.
  virtual ProxyList proxies() const = 0;
  virtual std::size_t count() const = 0;
  // Marks the provider as in use (lazy health checks probe only then).
  virtual void touch() = 0;
  // One pass of the provider's health check, awaited to its end.
  virtual io::Task<void> health_check() = 0;
  // Changes whenever the proxy list changes.
  virtual std::uint32_t version() const = 0;
  virtual void register_test_url(std::string_view url, ExpectedStatus expected, std::string_view filter,
                                 std::uint32_t interval_s) = 0;
  virtual std::string test_url() const = 0;
  // Unix seconds of the last load; none before one.
  virtual std::optional<std::int64_t> updated_at() const = 0;
  // Stops the health check and any background work; twice is harmless.
  virtual void close() = 0;
  // The file the content lives in; none for configured lists.
  virtual std::optional<std::string> path() const = 0;
  virtual std::optional<SubscriptionInfo> subscription_info() const = 0;
  // Applies `content` as if it had been read from the source. Blocking.
  virtual base::Result<void> update_from_content(std::span<const std::uint8_t> content) = 0;
  virtual std::shared_ptr<HealthCheck> health_checker() const = 0;
};

using ProxyProviderPtr = std::shared_ptr<ProxyProvider>;

// initial() and update() on the runtime's blocking pool, awaited, so that a
// large list parses off the workers. The job holds the provider: an abort
// of the waiting task leaves it to finish.
io::Task<base::Result<void>> initial_on_pool(ProxyProviderPtr provider, io::Runtime& runtime);
io::Task<base::Result<void>> update_on_pool(ProxyProviderPtr provider, io::Runtime& runtime);

// The error of update_from_content on providers that have no source.
inline constexpr std::string_view kNotExternalProvider = "not external provider";

// The list a provider keeps and the health check that probes it; replace()
// hands a new list to both and moves the version on.
class ProxySet {
 public:
  ProxySet(std::string name, HealthCheckPtr health_check, ProxyList proxies);

  const std::string& name() const { return name_; }
  const HealthCheckPtr& health_check() const { return health_check_; }
  ProxyList proxies() const;
  std::size_t count() const;
  std::uint32_t version() const { return version_.load(std::memory_order_acquire); }
  void replace(ProxyList proxies);

 private:
  std::string name_;
  HealthCheckPtr health_check_;
  mutable std::mutex mutex_;
  ProxyList proxies_;
  std::atomic<std::uint32_t> version_{0};
};

class CompatibleProvider final : public ProxyProvider {
 public:
  // Fails with "provider need one proxy at least" for an empty list.
  static base::Result<std::shared_ptr<CompatibleProvider>> create(std::string name, ProxyList proxies,
                                                                  HealthCheckPtr health_check);

  std::string name() const override { return name_; }
  VehicleType vehicle_type() const override { return VehicleType::Compatible; }
  base::Result<void> initial() override;
  base::Result<void> update() override { return {}; }
  ProxyList proxies() const override { return proxies_; }
  std::size_t count() const override { return proxies_->size(); }
  std::uint32_t version() const override { return 0; }
  void touch() override { health_check_->touch(); }
  io::Task<void> health_check() override { return health_check_->run(); }
  void register_test_url(std::string_view url, ExpectedStatus expected, std::string_view filter,
                         std::uint32_t interval_s) override {
    health_check_->register_url(url, std::move(expected), filter, interval_s);
  }
  std::string test_url() const override { return health_check_->url(); }
  std::optional<std::int64_t> updated_at() const override { return std::nullopt; }
  void close() override { health_check_->close(); }
  std::optional<std::string> path() const override { return std::nullopt; }
  std::optional<SubscriptionInfo> subscription_info() const override { return std::nullopt; }
  base::Result<void> update_from_content(std::span<const std::uint8_t>) override;
  std::shared_ptr<HealthCheck> health_checker() const override { return health_check_; }

  CompatibleProvider(std::string name, ProxyList proxies, HealthCheckPtr health_check)
      : name_(std::move(name)), proxies_(std::move(proxies)), health_check_(std::move(health_check)) {}

 private:
  std::string name_;
  ProxyList proxies_;
  HealthCheckPtr health_check_;
};

// A provider of type `inline`: the proxies of its `payload`, parsed once
// (hub::make_inline_provider). update() only moves the update time.
class InlineProvider final : public ProxyProvider {
 public:
  // Hands `proxies` to the health check as well.
  InlineProvider(std::string name, ProxyList proxies, HealthCheckPtr health_check,
                 std::shared_ptr<const base::WallClock> clock);

  std::string name() const override { return set_.name(); }
  VehicleType vehicle_type() const override { return VehicleType::Inline; }
  base::Result<void> initial() override;
  base::Result<void> update() override;
  ProxyList proxies() const override { return set_.proxies(); }
  std::size_t count() const override { return set_.count(); }
  void touch() override { set_.health_check()->touch(); }
  io::Task<void> health_check() override { return set_.health_check()->run(); }
  std::uint32_t version() const override { return set_.version(); }
  void register_test_url(std::string_view url, ExpectedStatus expected, std::string_view filter,
                         std::uint32_t interval_s) override {
    set_.health_check()->register_url(url, std::move(expected), filter, interval_s);
  }
  std::string test_url() const override { return set_.health_check()->url(); }
  std::optional<std::int64_t> updated_at() const override { return updated_at_.load(); }
  void close() override { set_.health_check()->close(); }
  std::optional<std::string> path() const override { return std::nullopt; }
  std::optional<SubscriptionInfo> subscription_info() const override { return std::nullopt; }
  base::Result<void> update_from_content(std::span<const std::uint8_t>) override;
  std::shared_ptr<HealthCheck> health_checker() const override { return set_.health_check(); }

 private:
  std::shared_ptr<const base::WallClock> clock_;
  std::atomic<std::int64_t> updated_at_;
  ProxySet set_;
};

}  // namespace vexa::group
