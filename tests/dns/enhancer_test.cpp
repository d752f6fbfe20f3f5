/*
 * Checks how an enhancer's mode decides what is known about an address: whether it is fake, and
 * which host it stands for. The first tests build enhancers directly over in-memory pools. The
 * slot test goes through the process-wide installed enhancer, which the free
 * `io::is_fake_broadcast_ip` reflects, and follows it through install, re-apply, flush and
 * removal. Addresses come from calling `lookup` on the pool itself, so no DNS message is involved.
 */
#include "dns/enhancer.hpp"

#include <gtest/gtest.h>

#include "support/addresses.hpp"

namespace vexa::dns {
namespace {

using testing::ip;

// ASSERT_TRUE needs a void function, so a refused range is only recorded here and the caller gets
// null. The text itself must parse, as its result is dereferenced unchecked.
std::shared_ptr<FakeIpPool> pool_of(std::string_view cidr) {
  auto pool = FakeIpPool::with_memory_store(*routing::parse_ip_prefix(cidr));
  EXPECT_TRUE(pool) << cidr;
  return pool ? *pool : nullptr;
}

DnsEnhancerOptions options(EnhancedMode mode, std::shared_ptr<FakeIpPool> pool = nullptr,
                           std::shared_ptr<FakeIpPool> pool6 = nullptr) {
  DnsEnhancerOptions o;
  o.mode = mode;
  o.fake_ip_pool = std::move(pool);
  o.fake_ip_pool6 = std::move(pool6);
  return o;
}

struct ModeCase {
  const char* name;
  EnhancedMode mode;
  bool enabled;
  bool fake;                 // is_fake_ip of a handed-out pool address
  const char* pool_host;     // host_of the pool address ("" for none)
  const char* mapping_host;  // host_of the mapped address
  bool broadcast;            // is_fake_broadcast_ip(198.18.255.255)
};

TEST(DnsEnhancer, AnswersByMode) {
  const ModeCase cases[] = {
      {"normal", EnhancedMode::Normal, false, false, "", "", false},
      {"fake-ip", EnhancedMode::FakeIp, true, true, "b.c", "m.test", true},
      {"redir-host", EnhancedMode::RedirHost, true, false, "", "m.test", false},
  };
  const auto mapped = ip("10.0.0.1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = pool_of("198.18.0.1/16");
    // Taken from the pool directly, so the address has an owner in all three modes and only the
    // mode can hide it.
    const auto pooled = pool->lookup("b.c");
    DnsEnhancer e(options(c.mode, pool));
    e.record_mapping(mapped, "m.test");

    EXPECT_EQ(e.is_enabled(), c.enabled);
    EXPECT_EQ(e.is_fake_ip(pooled), c.fake);
    EXPECT_EQ(e.is_fake_ip(ip("198.18.0.77")), c.fake);  // in range, never handed out
    EXPECT_FALSE(e.is_fake_ip(mapped));
    EXPECT_EQ(e.host_of(pooled).value_or(""), c.pool_host);
    EXPECT_EQ(e.host_of(mapped).value_or(""), c.mapping_host);
    EXPECT_EQ(e.is_fake_broadcast_ip(ip("198.18.255.255")), c.broadcast);
    EXPECT_FALSE(e.is_fake_broadcast_ip(ip("198.18.0.1")));
    EXPECT_FALSE(e.is_fake_broadcast_ip(ip("198.18.0.4")));

    const io::ReverseLookup r = e.reverse_lookup(pooled);
    EXPECT_EQ(r.enabled, c.enabled);
    EXPECT_EQ(r.fake, c.fake);
    EXPECT_EQ(r.host.value_or(""), c.pool_host);
  }
}

TEST(DnsEnhancer, PoolsAnswerBeforeTheMappingAndTheMappingIsBounded) {
  auto pool = pool_of("198.18.0.1/16");
  auto pool6 = pool_of("fc00::/18");
  const auto a4 = pool->lookup("pool.test");
  const auto a6 = pool6->lookup("pool6.test");
  EXPECT_EQ(a6, ip("fc00::4"));
  DnsEnhancer e(options(EnhancedMode::FakeIp, pool, pool6));
  // Gives the pool's address a second, conflicting name, so the next check shows which source
  // wins.
  e.record_mapping(a4, "mapping.test");
  EXPECT_EQ(e.host_of(a4), "pool.test");
  EXPECT_EQ(e.host_of(a6), "pool6.test");
  EXPECT_TRUE(e.is_fake_ip(ip("fc00::1")));
  // A /18 fixes the first group and the top two bits of the second; setting the 14 bits left there
  // gives 3fff.
  EXPECT_TRUE(e.is_fake_broadcast_ip(ip("fc00:3fff:ffff:ffff:ffff:ffff:ffff:ffff")));
  EXPECT_FALSE(e.host_of(ip("10.0.0.1")));

  // The oldest mapping goes once the mapping is full.
  for (std::uint32_t i = 0; i <= DnsEnhancer::kMappingCapacity; ++i) {
    e.record_mapping(base::IpAddr::v4(10, 1, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)),
                     "n" + std::to_string(i));
  }
  EXPECT_FALSE(e.host_of(ip("10.1.0.0")));
  EXPECT_EQ(e.host_of(ip("10.1.0.1")), "n1");
  EXPECT_EQ(e.host_of(ip("10.1.16.0")), "n4096");
}

TEST(DnsEnhancerSlot, InstallsThePredicateAndCarriesMappingsAcrossReapply) {
  // Relies on an empty slot at the start; the test empties it again before it ends.
  EXPECT_FALSE(io::is_fake_broadcast_ip(ip("198.18.255.255")));
  auto first = std::make_shared<DnsEnhancer>(options(EnhancedMode::FakeIp, pool_of("198.18.0.1/16")));
  copy_fake_ip_mappings(*first);  // nothing installed: nothing to carry
  const auto a = first->fake_ip_pool()->lookup("a.test");
  first->record_mapping(ip("10.0.0.1"), "real.test");
  install_dns_enhancer(first);
  EXPECT_TRUE(io::is_fake_broadcast_ip(ip("198.18.255.255")));
  EXPECT_FALSE(io::is_fake_broadcast_ip(ip("198.18.0.1")));

  // A re-apply on the same range keeps every address and goes on after them.
  auto second = std::make_shared<DnsEnhancer>(options(EnhancedMode::FakeIp, pool_of("198.18.0.1/16")));
  // The copy reads from the installed enhancer, so it has to come before the install that replaces
  // that source.
  copy_fake_ip_mappings(*second);
  install_dns_enhancer(second);
  EXPECT_EQ(second->fake_ip_pool()->lookup("a.test"), a);
  // a.test holds .4, so a carried position gives .5; a pool starting over would give .4.
  EXPECT_EQ(second->fake_ip_pool()->lookup("b.test"), ip("198.18.0.5"));
  EXPECT_EQ(second->host_of(ip("10.0.0.1")), "real.test");

  // A flush empties the installed pool and starts it over.
  ASSERT_TRUE(flush_fake_ip_pools());
  EXPECT_FALSE(second->host_of(a));
  EXPECT_EQ(second->fake_ip_pool()->lookup("c.test"), ip("198.18.0.4"));

  // Redir-host publishes no broadcast address; disabling DNS empties the slots.
  install_dns_enhancer(std::make_shared<DnsEnhancer>(options(EnhancedMode::RedirHost)));
  EXPECT_FALSE(io::is_fake_broadcast_ip(ip("198.18.255.255")));
  install_dns_enhancer(nullptr);
  EXPECT_FALSE(installed_dns_enhancer());
  EXPECT_FALSE(io::is_fake_broadcast_ip(ip("198.18.255.255")));
  auto third = std::make_shared<DnsEnhancer>(options(EnhancedMode::FakeIp, pool_of("198.18.0.1/16")));
  copy_fake_ip_mappings(*third);
  // The slot was empty at the copy, so b.test gets the first address instead of its earlier .5.
  EXPECT_EQ(third->fake_ip_pool()->lookup("b.test"), ip("198.18.0.4"));
}

TEST(NoopDnsEnhancer, KnowsNoAddress) {
  NoopDnsEnhancer e;
  const auto a = ip("198.18.0.9");
  EXPECT_FALSE(e.is_enabled());
  EXPECT_FALSE(e.host_of(a));
  EXPECT_FALSE(e.is_fake_ip(a));
  const io::ReverseLookup r = e.reverse_lookup(a);
  EXPECT_FALSE(r.host || r.enabled || r.fake);
}

}  // namespace
}  // namespace vexa::dns
