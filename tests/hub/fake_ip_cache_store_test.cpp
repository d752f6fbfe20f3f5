#include "hub/fake_ip_cache_store.hpp"

#include <gtest/gtest.h>

#include "cachefile/cache_file.hpp"
#include "dns/fake_ip_pool.hpp"
#include "support/process.hpp"

namespace vexa::hub {
namespace {

using vexa::testing::TempDir;

std::shared_ptr<dns::FakeIpPool> pool_over(cachefile::CacheFile& file, std::string_view range, bool ipv6) {
  auto store = std::make_unique<FakeIpCacheStore>(std::make_shared<cachefile::CacheFileStore>(&file), ipv6);
  return *dns::FakeIpPool::with_persistent_store(*routing::parse_ip_prefix(range), std::move(store));
}

TEST(FakeIpCacheStore, MappingsAndPositionSurviveARestart) {
  TempDir home;
  const std::string path = home.file("cache.db");
  base::IpAddr a, b;
  {
    cachefile::CacheFile file(path);
    auto pool = pool_over(file, "198.18.0.1/16", false);
    a = pool->lookup("a.example");
    b = pool->lookup("b.example");
    EXPECT_NE(a, b);
    EXPECT_EQ(pool->look_back(a), "a.example");
    pool->store_state();
    file.save_blocking();
  }
  cachefile::CacheFile file(path);
  // The IPv4 pool's table only: an IPv6 pool over the same file sees none.
  EXPECT_EQ(file.read([](const cachefile::CacheData& d) { return d.fakeip6.size(); }), 0u);
  auto pool = pool_over(file, "198.18.0.1/16", false);
  EXPECT_EQ(pool->lookup("a.example"), a);
  EXPECT_EQ(pool->look_back(b), "b.example");
  EXPECT_EQ(pool->offset(), b) << "allocation resumes after the saved position";
  const auto c = pool->lookup("c.example");
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);

  // A flush empties the table and restarts the pool.
  ASSERT_TRUE(pool->flush());
  EXPECT_FALSE(pool->look_back(a));
  EXPECT_EQ(file.read([](const cachefile::CacheData& d) { return d.fakeip.size(); }), 0u);
}

// The offset is written with the mappings, not only at a clean stop: a
// start after a crash hands a new name none of the addresses still held,
// also when an earlier clean stop left an older offset in the file.
TEST(FakeIpCacheStore, NoAddressIsHandedOutTwiceAfterACrash) {
  TempDir home;
  const std::string path = home.file("cache.db");
  std::vector<std::pair<std::string, base::IpAddr>> held;
  auto hand_out = [&](dns::FakeIpPool& pool, const std::string& host) { held.emplace_back(host, pool.lookup(host)); };
  {
    cachefile::CacheFile file(path);
    auto pool = pool_over(file, "198.18.0.1/16", false);
    hand_out(*pool, "a.example");
    pool->store_state();  // a clean stop
    file.save_blocking();
  }
  {
    cachefile::CacheFile file(path);
    auto pool = pool_over(file, "198.18.0.1/16", false);
    hand_out(*pool, "b.example");
    hand_out(*pool, "c.example");
    file.save_blocking();  // the last write before the crash: no stop follows
  }
  cachefile::CacheFile file(path);
  auto pool = pool_over(file, "198.18.0.1/16", false);
  const base::IpAddr fresh = pool->lookup("d.example");
  for (const auto& [host, addr] : held) {
    SCOPED_TRACE(host);
    EXPECT_NE(fresh, addr);
    EXPECT_EQ(pool->look_back(addr), host);
    EXPECT_EQ(pool->lookup(host), addr);
  }
}

// A pool over another range flushes the table only once it is used: one
// built and dropped (a refused reload's) leaves the running pool's table.
TEST(FakeIpCacheStore, StateOfAnotherRangeIsFlushedOnFirstUse) {
  TempDir home;
  cachefile::CacheFile file(home.file("cache.db"));
  auto table_size = [&] { return file.read([](const cachefile::CacheData& d) { return d.fakeip.size(); }); };
  auto pool = pool_over(file, "198.18.0.1/16", false);
  const base::IpAddr a = pool->lookup("a.example");
  const std::size_t before = table_size();
  (void)pool_over(file, "10.64.0.1/16", false);
  EXPECT_EQ(table_size(), before);
  EXPECT_EQ(pool->look_back(a), "a.example");
  EXPECT_EQ(pool->lookup("a.example"), a);

  auto other = pool_over(file, "10.64.0.1/16", false);
  EXPECT_FALSE(other->look_back(a));
  EXPECT_TRUE(other->contains(other->lookup("a.example")));
}

}  // namespace
}  // namespace vexa::hub
