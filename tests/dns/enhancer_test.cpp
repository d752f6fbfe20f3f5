#include "dns/enhancer.hpp"

#include <gtest/gtest.h>

namespace vexa::dns {
namespace {

base::IpAddr ip(std::string_view text) { return *base::IpAddr::parse(text); }

TEST(MemoryFakeIpPool, ParsesPrefixesAndTestsTheRange) {
  struct Case {
    const char* cidr;
    const char* inside;
    const char* outside;
    const char* broadcast;
  };
  const Case good[] = {
      {"198.18.0.1/16", "198.18.0.9", "198.19.0.1", "198.18.255.255"},
      {"10.1.2.3/32", "10.1.2.3", "10.1.2.4", "10.1.2.3"},
      {"0.0.0.0/0", "255.1.1.1", "::1", "255.255.255.255"},
      {"fdfe:dcba:9876::1/64", "fdfe:dcba:9876::ffff", "fdfe:dcba:9877::1", "fdfe:dcba:9876:0:ffff:ffff:ffff:ffff"},
      {"fc00::/7", "fdff::1", "fe00::1", "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.cidr);
    auto pool = MemoryFakeIpPool::parse(c.cidr);
    ASSERT_TRUE(pool);
    EXPECT_TRUE(pool->contains(ip(c.inside)));
    EXPECT_FALSE(pool->contains(ip(c.outside)));
    EXPECT_EQ(pool->broadcast().to_string(), c.broadcast);
  }
  // The families never mix: a mapped IPv6 form is not inside an IPv4 pool.
  EXPECT_FALSE(MemoryFakeIpPool::parse("198.18.0.1/16")->contains(ip("::ffff:198.18.0.9")));
  for (const char* bad : {"198.18.0.1", "198.18.0.1/33", "::/129", "x/8", "1.2.3.4/", "1.2.3.4/-1", "1.2.3.4/8x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(MemoryFakeIpPool::parse(bad));
  }
}

struct ModeCase {
  const char* name;
  EnhancedMode mode;
  bool enabled;
  bool fake;                   // is_fake_ip of a recorded pool address
  const char* pool_host;       // host_of the recorded pool address ("" for none)
  const char* mapping_host;    // host_of the mapped address
  bool broadcast;              // is_fake_broadcast_ip(198.18.255.255)
};

TEST(DnsEnhancer, AnswersByMode) {
  const ModeCase cases[] = {
      {"normal", EnhancedMode::Normal, false, false, "", "", false},
      {"fake-ip", EnhancedMode::FakeIp, true, true, "b.c", "m.test", true},
      {"redir-host", EnhancedMode::RedirHost, true, false, "", "m.test", false},
  };
  const auto pooled = ip("198.18.0.9");
  const auto mapped = ip("10.0.0.1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = MemoryFakeIpPool::parse("198.18.0.1/16");
    pool->record(pooled, "b.c");
    DnsEnhancer e({c.mode, pool, nullptr, nullptr});
    e.record_mapping(mapped, "m.test");

    EXPECT_EQ(e.is_enabled(), c.enabled);
    EXPECT_EQ(e.is_fake_ip(pooled), c.fake);
    EXPECT_EQ(e.is_fake_ip(ip("198.18.0.77")), c.fake);  // in range, never handed out
    EXPECT_FALSE(e.is_fake_ip(mapped));
    EXPECT_EQ(e.host_of(pooled).value_or(""), c.pool_host);
    EXPECT_EQ(e.host_of(mapped).value_or(""), c.mapping_host);
    EXPECT_EQ(e.is_fake_broadcast_ip(ip("198.18.255.255")), c.broadcast);
    EXPECT_FALSE(e.is_fake_broadcast_ip(ip("198.18.0.1")));

    const io::ReverseLookup r = e.reverse_lookup(pooled);
    EXPECT_EQ(r.enabled, c.enabled);
    EXPECT_EQ(r.fake, c.fake);
    EXPECT_EQ(r.host.value_or(""), c.pool_host);
  }
}

TEST(DnsEnhancer, PoolsAnswerBeforeTheMappingAndTheMappingIsBounded) {
  auto pool = MemoryFakeIpPool::parse("198.18.0.1/16");
  auto pool6 = MemoryFakeIpPool::parse("fc00::/18");
  pool->record(ip("198.18.0.9"), "pool.test");
  pool6->record(ip("fc00::9"), "pool6.test");
  pool6->record(ip("10.0.0.1"), "outside.test");  // out of range: ignored
  DnsEnhancer e({EnhancedMode::FakeIp, pool, pool6, nullptr});
  e.record_mapping(ip("198.18.0.9"), "mapping.test");
  EXPECT_EQ(e.host_of(ip("198.18.0.9")), "pool.test");
  EXPECT_EQ(e.host_of(ip("fc00::9")), "pool6.test");
  EXPECT_TRUE(e.is_fake_ip(ip("fc00::1")));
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

TEST(NoopDnsEnhancer, KnowsNoAddressAndPublishesAsDisabled) {
  NoopDnsEnhancer e;
  const auto a = ip("198.18.0.9");
  EXPECT_FALSE(e.is_enabled());
  EXPECT_FALSE(e.host_of(a));
  EXPECT_FALSE(e.is_fake_ip(a));
  const io::ReverseLookup r = e.reverse_lookup(a);
  EXPECT_FALSE(r.host || r.enabled || r.fake);

  // The broadcast predicate reads the published enhancer.
  auto fake = std::make_shared<DnsEnhancer>(
      DnsEnhancerOptions{EnhancedMode::FakeIp, MemoryFakeIpPool::parse("198.18.0.1/16"), nullptr, nullptr});
  io::install_dns_enhancer(fake);
  EXPECT_TRUE(io::is_fake_broadcast_ip(ip("198.18.255.255")));
  io::install_dns_enhancer(std::make_shared<NoopDnsEnhancer>());
  EXPECT_FALSE(io::is_fake_broadcast_ip(ip("198.18.255.255")));
  io::install_dns_enhancer(nullptr);
}

}  // namespace
}  // namespace vexa::dns
