#include <gtest/gtest.h>

#include "dns/fake_ip_memory_store.hpp"
#include "dns/fake_ip_pool.hpp"
#include "support/addresses.hpp"

namespace vexa::dns {
namespace {

using testing::ip;
routing::IpPrefix prefix(std::string_view text) { return *routing::parse_ip_prefix(text); }

std::shared_ptr<FakeIpPool> memory_pool(std::string_view cidr) {
  auto pool = FakeIpPool::with_memory_store(prefix(cidr));
  EXPECT_TRUE(pool) << cidr;
  return pool ? *pool : nullptr;
}

TEST(FakeIpPool, RangeSetUpAndRefusedRanges) {
  struct Case {
    const char* cidr;
    const char* gateway;
    const char* first;
    const char* broadcast;
    std::uint32_t capacity;
  };
  const Case cases[] = {
      {"198.18.0.1/16", "198.18.0.1", "198.18.0.4", "198.18.255.255", 65531},
      {"10.0.0.9/29", "10.0.0.9", "10.0.0.12", "10.0.0.15", 3},
      {"10.0.0.0/8", "10.0.0.1", "10.0.0.4", "10.255.255.255", FakeIpPool::kMaxMemoryEntries},
      {"fc00::1/64", "fc00::1", "fc00::4", "fc00::ffff:ffff:ffff:ffff", FakeIpPool::kMaxMemoryEntries},
      {"fc00::/125", "fc00::1", "fc00::4", "fc00::7", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cidr);
    auto pool = memory_pool(c.cidr);
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->gateway(), ip(c.gateway));
    EXPECT_EQ(pool->first(), ip(c.first));
    EXPECT_EQ(pool->broadcast(), ip(c.broadcast));
    EXPECT_EQ(pool->memory_capacity(), c.capacity);
    EXPECT_EQ(pool->lookup("a.test"), ip(c.first));
  }
  for (const char* bad : {"198.18.0.1/30", "198.18.0.1/31", "198.18.0.1/32", "fc00::/126", "fc00::1/128"}) {
    SCOPED_TRACE(bad);
    auto pool = FakeIpPool::with_memory_store(prefix(bad));
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().message(), "ipnet don't have valid ip");
  }
  auto pool = memory_pool("198.18.0.1/16");
  EXPECT_TRUE(pool->contains(ip("198.18.200.1")));
  EXPECT_FALSE(pool->contains(ip("198.19.0.1")));
  EXPECT_FALSE(pool->contains(ip("::ffff:198.18.0.9")));  // families never mix
}

TEST(FakeIpPool, SlashSixteenHandsOutEveryAddressThenWraps) {
  auto pool = memory_pool("198.18.0.1/16");
  auto host = [](std::uint32_t i) { return "h" + std::to_string(i) + ".test"; };
  base::IpAddr last;
  for (std::uint32_t i = 1; i <= 65531; ++i) last = pool->lookup(host(i));
  EXPECT_EQ(last, ip("198.18.255.254"));
  EXPECT_FALSE(pool->cycled());
  // Nothing was evicted: the maps hold the whole range.
  EXPECT_EQ(pool->look_back(ip("198.18.0.4")), host(1));
  EXPECT_EQ(pool->lookup(host(1)), ip("198.18.0.4"));

  // The next new name takes the first address from its old host.
  EXPECT_EQ(pool->lookup("new.test"), ip("198.18.0.4"));
  EXPECT_TRUE(pool->cycled());
  EXPECT_EQ(pool->look_back(ip("198.18.0.4")), "new.test");
  // The old host gets a fresh address, and takes it from its owner in turn.
  EXPECT_EQ(pool->lookup(host(1)), ip("198.18.0.5"));
  EXPECT_EQ(pool->look_back(ip("198.18.0.5")), host(1));
  EXPECT_EQ(pool->lookup(host(2)), ip("198.18.0.6"));
}

TEST(FakeIpPool, NamesCompareLowerCasedAndRepeatsDoNotAdvance) {
  auto pool = memory_pool("198.18.0.1/29");
  EXPECT_EQ(pool->lookup("Mixed.TEST"), ip("198.18.0.4"));
  EXPECT_EQ(pool->lookup("mixed.test"), ip("198.18.0.4"));
  EXPECT_EQ(pool->look_back(ip("198.18.0.4")), "mixed.test");
  EXPECT_EQ(pool->lookup("ÄRGER.test"), ip("198.18.0.5"));
  EXPECT_EQ(pool->look_back(ip("198.18.0.5")), "ärger.test");
  EXPECT_EQ(pool->offset(), ip("198.18.0.5"));
  // A /29 hands out three addresses, then wraps.
  EXPECT_EQ(pool->lookup("c.test"), ip("198.18.0.6"));
  EXPECT_EQ(pool->lookup("d.test"), ip("198.18.0.4"));
  EXPECT_FALSE(pool->look_back(ip("198.18.0.7")));  // the broadcast is never handed out

  ASSERT_TRUE(pool->flush());
  EXPECT_FALSE(pool->cycled());
  EXPECT_FALSE(pool->look_back(ip("198.18.0.4")));
  EXPECT_EQ(pool->lookup("e.test"), ip("198.18.0.4"));
}

TEST(FakeIpPool, IPv6RangeAllocatesInSequence) {
  auto pool = memory_pool("fdfe:dcba:9876::1/64");
  EXPECT_EQ(pool->lookup("a.test"), ip("fdfe:dcba:9876::4"));
  EXPECT_EQ(pool->lookup("b.test"), ip("fdfe:dcba:9876::5"));
  EXPECT_EQ(pool->look_back(ip("fdfe:dcba:9876::5")), "b.test");
  EXPECT_FALSE(pool->look_back(ip("198.18.0.4")));
}

// A memory store stands in for the cache file below: it keeps the reserved
// state keys among its host records as the persistent store does. Building
// the pool writes nothing to the store, whatever it finds there (a refused
// reload's pool shares the running pool's cache file); a flush the state
// calls for comes with the pool's first use.
TEST(FakeIpPool, PersistentStoreStateIsRestoredOrFlushed) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string_view, const char*>> records;
    const char* next;  // the next new name's address
    bool cycle;
    bool kept;  // the last record's mapping survives the first use
  };
  const Case cases[] = {
      {"saved offset", {{kFakeIpOffsetKey, "198.18.0.9"}, {"old.test", "198.18.0.4"}}, "198.18.0.10", false, true},
      {"saved cycle",
       {{kFakeIpOffsetKey, "198.18.0.9"}, {kFakeIpCycleKey, "198.18.0.9"}, {"old.test", "198.18.0.4"}},
       "198.18.0.10",
       true,
       true},
      // A file an older build left at a crash: its offset is from the last
      // clean stop, the names after it came later and are still held.
      {"offset behind later mappings",
       {{kFakeIpOffsetKey, "198.18.0.5"},
        {"a.test", "198.18.0.4"},
        {"b.test", "198.18.0.5"},
        {"c.test", "198.18.0.6"},
        {"old.test", "198.18.0.7"}},
       "198.18.0.8",
       false,
       true},
      {"offset of another range",
       {{kFakeIpOffsetKey, "10.0.0.9"}, {"old.test", "198.18.0.4"}},
       "198.18.0.4",
       false,
       false},
      {"mappings without state", {{"old.test", "198.18.0.4"}}, "198.18.0.4", false, false},
      {"first address unmapped", {{"old.test", "198.18.0.7"}}, "198.18.0.4", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_unique<FakeIpMemoryStore>(0);
    for (const auto& [host, addr] : c.records) {
      store->put_by_host(host, ip(addr));
      store->put_by_ip(ip(addr), std::string(host));
    }
    FakeIpMemoryStore* records = store.get();
    const std::size_t hosts = records->host_count();
    auto pool = FakeIpPool::with_persistent_store(prefix("198.18.0.1/16"), std::move(store));
    ASSERT_TRUE(pool);
    EXPECT_EQ(records->host_count(), hosts) << "building the pool wrote to its store";
    EXPECT_EQ(records->get_by_ip(ip(c.records.back().second)), c.records.back().first);
    EXPECT_EQ((*pool)->cycled(), c.cycle);
    EXPECT_EQ((*pool)->look_back(ip(c.records.back().second)).has_value(), c.kept);
    EXPECT_EQ((*pool)->lookup("new.test"), ip(c.next));
  }
}

// A pool dropped unused (a refused reload's) leaves its store as it was.
TEST(FakeIpPool, AnUnusedPoolNeverRunsItsPendingFlush) {
  auto store = std::make_unique<FakeIpMemoryStore>(0);
  store->put_by_host(kFakeIpOffsetKey, ip("10.0.0.9"));
  store->put_by_host("old.test", ip("10.0.0.4"));
  store->put_by_ip(ip("10.0.0.4"), "old.test");
  FakeIpMemoryStore* records = store.get();
  auto pool = FakeIpPool::with_persistent_store(prefix("198.18.0.1/16"), std::move(store));
  ASSERT_TRUE(pool);
  EXPECT_TRUE((*pool)->same_range(prefix("198.18.7.7/16")));
  EXPECT_FALSE((*pool)->same_range(prefix("198.18.0.1/15")));
  EXPECT_FALSE((*pool)->same_range(prefix("198.19.0.1/16")));
  EXPECT_EQ(records->get_by_host("old.test"), ip("10.0.0.4"));
  EXPECT_EQ(records->get_by_host(kFakeIpOffsetKey), ip("10.0.0.9"));
  // A flush asked for outright ends the pending one as well.
  ASSERT_TRUE((*pool)->flush());
  EXPECT_EQ((*pool)->lookup("a.test"), ip("198.18.0.4"));
  EXPECT_EQ((*pool)->lookup("b.test"), ip("198.18.0.5"));
  EXPECT_EQ((*pool)->look_back(ip("198.18.0.4")), "a.test") << "a second flush ran";
}

TEST(FakeIpPool, CopyCarriesMappingsAndThePositionOnTheSameRangeOnly) {
  auto old_pool = memory_pool("198.18.0.1/16");
  old_pool->lookup("a.test");
  old_pool->lookup("b.test");
  auto same = memory_pool("198.18.0.1/16");
  old_pool->copy_to(*same);
  EXPECT_EQ(same->lookup("a.test"), ip("198.18.0.4"));
  EXPECT_EQ(same->lookup("c.test"), ip("198.18.0.6"));

  auto other = memory_pool("198.18.0.1/24");
  old_pool->copy_to(*other);
  EXPECT_EQ(other->look_back(ip("198.18.0.5")), "b.test");
  // Its position starts over; the copied owner loses the address.
  EXPECT_EQ(other->lookup("c.test"), ip("198.18.0.4"));
  EXPECT_FALSE(other->lookup("a.test") == ip("198.18.0.4"));
}

TEST(FakeIpMemoryStore, MapsEvictOnTheirOwnAndReadsRefreshBoth) {
  FakeIpMemoryStore store(2);
  auto put = [&](const char* host, const char* addr) {
    store.put_by_ip(ip(addr), host);
    store.put_by_host(host, ip(addr));
  };
  put("a", "10.0.0.1");
  put("b", "10.0.0.2");
  EXPECT_EQ(store.get_by_host("a"), ip("10.0.0.1"));  // a is now the most recent in both
  put("c", "10.0.0.3");                               // evicts b from both maps
  EXPECT_FALSE(store.get_by_host("b"));
  EXPECT_FALSE(store.exist(ip("10.0.0.2")));
  EXPECT_EQ(store.get_by_ip(ip("10.0.0.1")), "a");
  EXPECT_EQ(store.host_count(), 2u);
  EXPECT_EQ(store.address_count(), 2u);

  // The host map alone evicts: the address keeps naming its host.
  store.put_by_host("d", ip("10.0.0.4"));  // evicts the least recent host, c
  EXPECT_FALSE(store.get_by_host("c"));
  EXPECT_EQ(store.get_by_ip(ip("10.0.0.3")), "c");
  // Replacing an entry evicts nothing.
  store.put_by_host("d", ip("10.0.0.5"));
  EXPECT_EQ(store.host_count(), 2u);
  EXPECT_EQ(store.get_by_host("d"), ip("10.0.0.5"));

  // del_by_ip drops the address and the host it names.
  store.del_by_ip(ip("10.0.0.1"));
  EXPECT_FALSE(store.exist(ip("10.0.0.1")));
  EXPECT_FALSE(store.get_by_host("a"));

  // copy_to replaces both maps of the target, past its bound.
  FakeIpMemoryStore small(1);
  small.put_by_host("x", ip("10.9.9.9"));
  store.copy_to(small);
  EXPECT_FALSE(small.get_by_host("x"));
  EXPECT_EQ(small.host_count(), store.host_count());
  EXPECT_EQ(small.get_by_host("d"), ip("10.0.0.5"));
  EXPECT_EQ(small.get_by_ip(ip("10.0.0.3")), "c");
  ASSERT_TRUE(small.flush_fake_ip());
  EXPECT_EQ(small.host_count() + small.address_count(), 0u);
}

TEST(FakeIpMemoryStore, ManyEntriesSurviveRehashAndReuse) {
  FakeIpMemoryStore store(1000);
  for (std::uint32_t i = 0; i < 5000; ++i) {
    const auto addr = base::IpAddr::v4(10, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i));
    const std::string host = "a-rather-long-host-name-" + std::to_string(i) + ".test";
    store.put_by_ip(addr, host);
    store.put_by_host(host, addr);
  }
  EXPECT_EQ(store.host_count(), 1000u);
  EXPECT_EQ(store.address_count(), 1000u);
  for (std::uint32_t i = 4000; i < 5000; ++i) {
    const auto addr = base::IpAddr::v4(10, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i));
    ASSERT_EQ(store.get_by_ip(addr), "a-rather-long-host-name-" + std::to_string(i) + ".test");
  }
  EXPECT_FALSE(store.get_by_host("a-rather-long-host-name-3999.test"));
}

}  // namespace
}  // namespace vexa::dns
