// Member lists over a build's pool: an element is a reference to a cell held
// once, and what a list refers to lives as long as the list, no longer.
#include "group/proxy_list.hpp"

#include <gtest/gtest.h>

#include "group_test_support.hpp"
#include "support/test_runtime.hpp"

namespace vexa::group {
namespace {

TEST(ProxyPool, ListsReferToThePoolAndHoldTheirOtherMembers) {
  testing::TestRuntime t;
  std::vector<std::weak_ptr<Proxy>> watched;
  ProxyList first;
  ProxyList second;
  {
    auto a = test::make_member("a", t.runtime_ptr()).proxy;
    auto b = test::make_member("b", t.runtime_ptr()).proxy;
    // Built after the pool, as a group is: only the lists hold it.
    auto g = test::make_member("g", t.runtime_ptr()).proxy;
    watched = {a, b, g};
    const ProxyPool pool({a, b});
    first = pool.list({b, g, a});
    second = pool.list({a, b});
  }
  std::vector<std::string> names;
  for (const ProxyPtr& p : *first) names.push_back(p->name());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "g", "a"}));
  EXPECT_EQ(&(*first)[2], &(*second)[0]) << "one cell per proxy, whatever the list";
  EXPECT_NE(first->cells(), second->cells());
  first.reset();
  EXPECT_TRUE(watched[2].expired()) << "a member outside the pool goes with its list";
  EXPECT_FALSE(watched[0].expired()) << "the pool lives while a list refers to it";
  second.reset();
  EXPECT_TRUE(watched[0].expired());
  EXPECT_TRUE(watched[1].expired());
}

}  // namespace
}  // namespace vexa::group
