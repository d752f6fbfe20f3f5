/*
 * Pins how build_tun_settings turns a raw tun section into checked settings. One test walks a
 * table of edge values and matches a refusal by its full message, which fixes both the limit and
 * which check speaks first. The other test starts from an untouched RawTun and pins the defaults,
 * then changes the address list and the GSO size to show when a default gives way.
 */
#include "tun/settings.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace vexa::tun {
namespace {

// edit runs on a fresh RawTun, so a row sets just the fields it is about and the rest keep their
// defaults.
struct SettingsCheckCase {
  const char* name;
  std::function<void(config::RawTun&)> edit;
  bool ipv6 = false;
  const char* error;  // null: passes
};

TEST(TunSettingsChecks, RefusesOutOfRangeValuesInOrder) {
  const SettingsCheckCase cases[] = {
      {"fd max", [](auto& r) { r.file_descriptor = 2147483647; }, false, nullptr},
      {"fd over", [](auto& r) { r.file_descriptor = 2147483648LL; }, false, "tun.file-descriptor must be 0..=i32::MAX"},
      {"fd negative", [](auto& r) { r.file_descriptor = -1; }, false, "tun.file-descriptor must be 0..=i32::MAX"},
      {"fd before index",
       [](auto& r) {
         // Both fields are out of range, and the expected text names the descriptor, so its check
         // must run before the index check.
         r.file_descriptor = -1;
         r.iproute2_table_index = -1;
       },
       false, "tun.file-descriptor must be 0..=i32::MAX"},
      {"table max", [](auto& r) { r.iproute2_table_index = 4294967295LL; }, false, nullptr},
      {"table over", [](auto& r) { r.iproute2_table_index = 4294967296LL; }, false,
       "tun.iproute2-table-index must be 0..=u32::MAX"},
      {"rule negative", [](auto& r) { r.iproute2_rule_index = -1; }, false,
       "tun.iproute2-rule-index must be 0..=u32::MAX"},
      {"mtu fits u32", [](auto& r) { r.mtu = 4294967285u; }, false, nullptr},
      {"mtu overflows", [](auto& r) { r.mtu = 4294967286u; }, false, "tun.mtu plus virtio header overflows u32"},
      {"gso edge fits",
       [](auto& r) {
         // The edge is inclusive: MTU 65526 plus a 10-byte header is exactly the 65536 of
         // gso_max_size.
         r.gso = true;
         r.gso_max_size = 65536;
         r.mtu = 65526;
       },
       false, nullptr},
      {"gso smaller than mtu",
       [](auto& r) {
         // gso_max_size stays at its default 65536, and 65527 + 10 = 65537 no longer fits.
         r.gso = true;
         r.mtu = 65527;
       },
       false, "tun.gso-max-size is smaller than effective MTU plus virtio header"},
      {"gso over limit",
       [](auto& r) {
         // The 65536 limit binds only while gso is on; the last row passes 100000 with gso off.
         r.gso = true;
         r.gso_max_size = 65537;
       },
       false, "tun.gso-max-size exceeds the Linux virtio/GSO limit 65536"},
      {"gso defaults", [](auto& r) { r.gso = true; }, false, nullptr},
      {"no gso big size", [](auto& r) { r.gso_max_size = 100000; }, false, nullptr},
  };
  for (const auto& c : cases) {
    config::RawTun raw;
    c.edit(raw);
    auto built = build_tun_settings(raw, c.ipv6);
    if (c.error) {
      // ASSERT stops the test here because error() may not be read from a result that holds a
      // value.
      ASSERT_FALSE(built) << c.name;
      EXPECT_EQ(built.error().message(), c.error) << c.name;
    } else {
      EXPECT_TRUE(built) << c.name << ": " << (built ? "" : built.error().message());
    }
  }
}

TEST(TunSettingsChecks, EmptySectionGivesTheDefaults) {
  config::RawTun raw;
  auto with_v6 = build_tun_settings(raw, true);
  auto without_v6 = build_tun_settings(raw, false);
  ASSERT_TRUE(with_v6 && without_v6);
  EXPECT_EQ(with_v6->stack, config::TunStack::Gvisor);
  EXPECT_EQ(with_v6->device, "");
  EXPECT_EQ(with_v6->inet4_address, "198.18.0.1/30");
  EXPECT_EQ(with_v6->inet6_address, "fdfe:dcba:9876::1/126");
  EXPECT_EQ(without_v6->inet6_address, "");
  // An unset MTU stays 0 in the settings; effective_mtu() is what turns it into 9000.
  EXPECT_EQ(with_v6->mtu, 0u);
  EXPECT_EQ(with_v6->effective_mtu(), 9000u);
  EXPECT_EQ(with_v6->gso_max_size, 65536u);
  EXPECT_TRUE(with_v6->auto_route && with_v6->auto_detect_interface && with_v6->recvmsgx);
  EXPECT_FALSE(with_v6->gso || with_v6->strict_route || with_v6->auto_redirect || with_v6->sendmsgx);

  // Of several IPv6 addresses the first is used, and a configured address replaces the default.
  raw.inet6_address = {"fd00::1/64", "fd01::1/64"};
  raw.gso_max_size = 100000;
  auto two = build_tun_settings(raw, true);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->inet6_address, "fd00::1/64");
  EXPECT_EQ(two->gso_max_size, 100000u);
  // An emptied list counts as unset, so the default address returns.
  raw.inet6_address.clear();
  EXPECT_EQ(build_tun_settings(raw, true)->inet6_address, "fdfe:dcba:9876::1/126");
}

}  // namespace
}  // namespace vexa::tun
