#include "dns/hosts.hpp"

#include <gtest/gtest.h>

#include <set>

#include "rt/rand.hpp"
#include "tunnel/dns_resolver.hpp"

namespace vexa::dns {
namespace {

base::IpAddr ip(std::string_view text) { return *base::IpAddr::parse(text); }

Hosts sample_table() {
  Hosts h;
  h.insert("a.test", HostValue::addresses({ip("1.2.3.4")}));
  h.insert("x.test", HostValue::alias("a.test"));
  h.insert("y.test", HostValue::alias("nowhere.test"));
  h.insert("Mixed.Test", HostValue::addresses({ip("5.6.7.8")}));
  h.insert("c1.test", HostValue::alias("c2.test"));
  h.insert("c2.test", HostValue::alias("c1.test"));
  return h;
}

struct LookupCase {
  const char* name;
  bool want_domain;
  bool found;
  bool is_domain;  // kind of the answered value
  const char* target;  // alias target, or the first address
  bool exact;
};

TEST(Hosts, LookupFollowsAliasesAndReportsTheKindAskedFor) {
  const Hosts h = sample_table();
  const LookupCase cases[] = {
      {"a.test", false, true, false, "1.2.3.4", true},
      {"a.test", true, true, false, "1.2.3.4", false},  // CNAME question on addresses
      {"x.test", false, true, false, "1.2.3.4", true},  // alias followed
      {"x.test", true, true, true, "a.test", true},     // first alias met
      {"y.test", false, true, true, "nowhere.test", false},
      {"MIXED.test", false, true, false, "5.6.7.8", true},
      {"missing.test", false, false, false, "", false},
      {".a.test", false, false, false, "", false},
      {"a.test.", false, false, false, "", false},
      {"", false, false, false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.want_domain ? " CNAME" : " A"));
    auto answer = h.lookup(c.name, c.want_domain);
    ASSERT_EQ(answer.has_value(), c.found);
    if (!c.found) continue;
    EXPECT_EQ(answer->value.is_domain, c.is_domain);
    EXPECT_EQ(answer->exact, c.exact);
    if (c.is_domain) {
      EXPECT_EQ(answer->value.domain, c.target);
    } else {
      ASSERT_EQ(answer->value.ips.size(), 1u);
      EXPECT_EQ(answer->value.ips[0].to_string(), c.target);
    }
  }
  // An alias cycle in a hand-built table ends the walk on an alias.
  auto cycle = h.lookup("c1.test", false);
  ASSERT_TRUE(cycle);
  EXPECT_TRUE(cycle->value.is_domain);
  EXPECT_FALSE(cycle->exact);
}

TEST(Hosts, GlobalTableIsEmptyUntilPublished) {
  EXPECT_TRUE(global_hosts()->empty());
  EXPECT_NE(global_hosts(), global_hosts());  // each call builds its own empty table
  auto table = std::make_shared<Hosts>(sample_table());
  set_global_hosts(table);
  EXPECT_EQ(global_hosts(), table);
  set_global_hosts(nullptr);
  EXPECT_TRUE(global_hosts()->empty());
}

TEST(HostsLookup, PicksOneAddressAtRandomAndNoneForAliasesOrEmptyLists) {
  auto table = std::make_shared<Hosts>();
  table->insert("three.test", HostValue::addresses({ip("10.0.0.1"), ip("10.0.0.2"), ip("::1")}));
  table->insert("alias.test", HostValue::alias("three.test"));
  table->insert("empty.test", HostValue::addresses({}));
  set_global_hosts(table);
  const tunnel::HostsLookup hosts(std::make_shared<rt::SystemRand>());

  std::set<std::string> seen;
  for (int i = 0; i < 300 && seen.size() < 3; ++i) {
    auto e = hosts.lookup("three.test", false);
    ASSERT_TRUE(e && e->use && !e->alias && e->address);
    seen.insert(e->address->to_string());
  }
  EXPECT_EQ(seen, (std::set<std::string>{"10.0.0.1", "10.0.0.2", "::1"}));

  // An alias asked as an alias: its target name, no address.
  auto alias = hosts.lookup("alias.test", true);
  ASSERT_TRUE(alias);
  EXPECT_TRUE(alias->use);
  EXPECT_TRUE(alias->alias);
  EXPECT_EQ(alias->name, "three.test");
  EXPECT_FALSE(alias->address);
  // Asked for addresses, the alias is followed.
  auto followed = hosts.lookup("alias.test", false);
  ASSERT_TRUE(followed && followed->use && followed->address);

  // An empty list is an answer of the right kind that carries no address:
  // callers keep the destination they have.
  auto empty = hosts.lookup("empty.test", false);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->use);
  EXPECT_FALSE(empty->address);

  EXPECT_FALSE(hosts.lookup("other.test", false));
  set_global_hosts(nullptr);
  EXPECT_FALSE(hosts.lookup("three.test", false));
}

}  // namespace
}  // namespace vexa::dns
