// Selector choices go to cache.db and come back with the next apply.
#include <gtest/gtest.h>

#include "cachefile/cache_file.hpp"
#include "cachefile/cache_store.hpp"
#include "config/raw_config.hpp"
#include "group/group.hpp"
#include "hub/apply_config.hpp"
#include "rt/rand.hpp"
#include "support/test_runtime.hpp"
#include "tunnel/registry.hpp"

namespace vexa::hub {
namespace {

struct Applier {
  testing::TestRuntime t{2};
  rt::RuntimeServices services{t.runtime_ptr(), std::make_shared<rt::SystemRand>(),
                               std::make_shared<base::SystemWallClock>(), t.strand()};
  void apply(const std::string& yaml) {
    auto raw = config::unmarshal_raw_config(yaml);
    ASSERT_TRUE(raw) << raw.error().message();
    auto r = t.run([&]() -> io::Task<base::Result<>> { co_return co_await apply_config(*raw, services); }());
    ASSERT_TRUE(r) << r.error().message();
  }
};

group::SelectableGroup* group(const std::string& name) {
  auto p = tunnel::lookup_proxy(name);
  return p ? p->adapter()->as_selectable() : nullptr;
}

TEST(Selections, AChoiceIsStoredAndComesBackWithTheNextApply) {
  const std::string doc =
      "proxy-groups:\n  - {name: sel-g, type: select, proxies: [DIRECT, REJECT]}\nrules:\n  - MATCH,sel-g\n";
  Applier a;
  a.apply(doc);
  ASSERT_NE(group("sel-g"), nullptr);
  ASSERT_TRUE(group("sel-g")->set("REJECT"));
  EXPECT_EQ(cachefile::default_cache_store()->selected_map().at("sel-g"), "REJECT");
  cachefile::CacheFile::instance().save_blocking();
  // What a restart reads: the file itself.
  cachefile::CacheFile reread(cachefile::CacheFile::instance().path());
  EXPECT_EQ(cachefile::CacheFileStore(&reread).selected_map().at("sel-g"), "REJECT");

  a.apply(doc);  // new group objects, the remembered member
  EXPECT_EQ(group("sel-g")->selected(), "REJECT");

  // store-selected off: nothing is put back and nothing new is kept.
  a.apply("profile: {store-selected: false}\n" + doc);
  EXPECT_NE(group("sel-g")->selected(), "REJECT");
  ASSERT_TRUE(group("sel-g")->set("DIRECT"));
  a.apply(doc);
  EXPECT_EQ(group("sel-g")->selected(), "REJECT");
}

}  // namespace
}  // namespace vexa::hub
