#include "io/slots.hpp"

#include <gtest/gtest.h>

#include "support/test_runtime.hpp"

namespace vexa::io {
namespace {

class FixedResolver final : public IpResolver {
 public:
  explicit FixedResolver(base::IpAddr ip) : ip_(ip) {}
  Task<std::optional<base::IpAddr>> lookup_ip(std::string) override { co_return ip_; }

 private:
  base::IpAddr ip_;
};

class OneFakeBroadcast final : public DnsEnhancer {
 public:
  bool is_enabled() const override { return true; }
  std::optional<std::string> host_of(const base::IpAddr&) const override { return std::nullopt; }
  bool is_fake_ip(const base::IpAddr&) const override { return false; }
  bool is_fake_broadcast_ip(const base::IpAddr& ip) const override { return ip == base::IpAddr::v4(198, 18, 255, 255); }
};

struct NamedProvider final : RuleProviderHandle {};

// The slots are process-wide, so one test walks them from their empty start
// through replacement and back.
TEST(Slots, StartEmptyAndAreReplacedWhole) {
  const auto fake = base::IpAddr::v4(198, 18, 255, 255);
  EXPECT_EQ(default_ip_resolver(), nullptr);
  EXPECT_EQ(secondary_ip_resolver(), nullptr);
  EXPECT_FALSE(is_fake_broadcast_ip(fake));
  EXPECT_EQ(rule_provider_by_name("ads"), nullptr);
  EXPECT_EQ(vexa_salt(), "");

  // A configuration with DNS: both resolver slots filled independently.
  auto main = std::make_shared<FixedResolver>(base::IpAddr::v4(1, 1, 1, 1));
  auto direct = std::make_shared<FixedResolver>(base::IpAddr::v4(2, 2, 2, 2));
  install_dns_enhancer(std::make_shared<OneFakeBroadcast>());
  set_default_ip_resolver(main);
  set_secondary_ip_resolver(direct);
  EXPECT_EQ(default_ip_resolver(), main);
  EXPECT_EQ(secondary_ip_resolver(), direct);
  EXPECT_TRUE(is_fake_broadcast_ip(fake));
  EXPECT_FALSE(is_fake_broadcast_ip(base::IpAddr::v4(198, 18, 0, 1)));

  // A handle taken before the next apply stays usable after it.
  auto held = default_ip_resolver();
  main.reset();
  set_default_ip_resolver(nullptr);
  set_secondary_ip_resolver(nullptr);
  install_dns_enhancer(nullptr);
  EXPECT_EQ(default_ip_resolver(), nullptr);
  EXPECT_EQ(secondary_ip_resolver(), nullptr);
  EXPECT_FALSE(is_fake_broadcast_ip(fake));
  testing::TestRuntime t;
  EXPECT_EQ(t.run(held->lookup_ip("example.com")), base::IpAddr::v4(1, 1, 1, 1));

  auto ads = std::make_shared<NamedProvider>();
  set_rule_providers({{"ads", ads}, {"cn", std::make_shared<NamedProvider>()}});
  EXPECT_EQ(rule_provider_by_name("ads"), ads);
  EXPECT_EQ(rule_provider_by_name("ADS"), nullptr);  // names are case-sensitive
  EXPECT_EQ(rule_provider_by_name("ad"), nullptr);
  set_rule_providers({{"cn", std::make_shared<NamedProvider>()}});
  EXPECT_EQ(rule_provider_by_name("ads"), nullptr);
  EXPECT_NE(rule_provider_by_name("cn"), nullptr);

  set_vexa_salt("盐");
  EXPECT_EQ(vexa_salt(), "盐");

  // Back to the start, for a repeated run in the same process.
  set_vexa_salt("");
  set_rule_providers({});
}

}  // namespace
}  // namespace vexa::io
