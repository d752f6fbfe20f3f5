// ProxyProvider: a named source of proxies that groups draw their members
// from. The one built here is the compatible provider, made of a group's own
// `proxies` list; file and downloaded providers implement the same face.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "group/health_check.hpp"
#include "group/proxy.hpp"

namespace vexa::group {

enum class VehicleType : std::uint8_t { File = 0, Http = 1, Compatible = 2, Inline = 3 };

class ProxyProvider {
 public:
  virtual ~ProxyProvider() = default;
  virtual std::string name() const = 0;
  virtual VehicleType vehicle_type() const = 0;
  // The current list, never null; shared, so holders keep what they read.
  virtual ProxyList proxies() const = 0;
  // Changes whenever the proxy list changes.
  virtual std::uint32_t version() const = 0;
  // Marks the provider as in use (lazy health checks probe only then).
  virtual void touch() = 0;
  // One pass of the provider's health check, awaited to its end.
  virtual io::Task<void> health_check() = 0;
  virtual void register_test_url(std::string_view url, ExpectedStatus expected, std::string_view filter,
                                 std::uint32_t interval_s) = 0;
  virtual std::string test_url() const = 0;
  virtual std::shared_ptr<HealthCheck> health_checker() const = 0;
};

using ProxyProviderPtr = std::shared_ptr<ProxyProvider>;

class CompatibleProvider final : public ProxyProvider {
 public:
  // Fails with "provider need one proxy at least" for an empty list.
  static base::Result<std::shared_ptr<CompatibleProvider>> create(std::string name, ProxyList proxies,
                                                                  HealthCheckPtr health_check);

  std::string name() const override { return name_; }
  VehicleType vehicle_type() const override { return VehicleType::Compatible; }
  ProxyList proxies() const override { return proxies_; }
  std::uint32_t version() const override { return 0; }
  void touch() override { health_check_->touch(); }
  io::Task<void> health_check() override { return health_check_->run(); }
  void register_test_url(std::string_view url, ExpectedStatus expected, std::string_view filter,
                         std::uint32_t interval_s) override {
    health_check_->register_url(url, std::move(expected), filter, interval_s);
  }
  std::string test_url() const override { return health_check_->url(); }
  std::shared_ptr<HealthCheck> health_checker() const override { return health_check_; }

  CompatibleProvider(std::string name, ProxyList proxies, HealthCheckPtr health_check)
      : name_(std::move(name)), proxies_(std::move(proxies)), health_check_(std::move(health_check)) {}

 private:
  std::string name_;
  ProxyList proxies_;
  HealthCheckPtr health_check_;
};

}  // namespace vexa::group
