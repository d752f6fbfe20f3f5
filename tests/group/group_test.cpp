// The group kinds over fake members: which member each kind takes for
// given alive and delay states, what a dial appends to the chain list, the
// selection views, the failure accounting and the member list's filters.
#include "group/group.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "group/group_kinds.hpp"
#include "group_test_support.hpp"
#include "io/child_task.hpp"
#include "support/test_runtime.hpp"

namespace vexa::group {
namespace {

using test::ListProvider;
using test::Member;
using vexa::testing::TestRuntime;

// Member states are recorded under this URL and the groups are created with the same one, so a
// choice sees the delays a test has set.
constexpr const char* kUrl = "http://127.0.0.1:9/t";

class GroupTest : public ::testing::Test {
 protected:
  // Members named by the letters of `names`, in one compatible provider.
  std::vector<Member> members(const std::string& names) {
    std::vector<Member> out;
    for (char c : names) out.push_back(test::make_member(std::string(1, c), t_.runtime_ptr()));
    return out;
  }
  // The type matters to filtering: a group's filter leaves a Compatible provider's list whole, so
  // tests that want members filtered out pass File.
  std::shared_ptr<ListProvider> provider(const std::vector<Member>& ms, VehicleType type = VehicleType::Compatible) {
    std::vector<ProxyPtr> list;
    for (const auto& m : ms) list.push_back(m.proxy);
    return std::make_shared<ListProvider>("p", list, type, t_.runtime_ptr());
  }
  GroupBaseOptions base(std::vector<ProxyProviderPtr> providers) {
    return GroupBaseOptions{.name = "g", .providers = std::move(providers)};
  }
  // Like the helpers below, this takes the result of create as a success, so give it only options
  // that create accepts. Tests of refused options call create themselves and look at the error.
  std::shared_ptr<Selector> selector(const std::vector<Member>& ms, std::string url = kUrl) {
    return *Selector::create(base({provider(ms)}), false, std::move(url), test::group_compatible(t_.runtime_ptr()),
                             t_.runtime_ptr());
  }
  std::shared_ptr<Fallback> fallback(const std::vector<Member>& ms) {
    return *Fallback::create(base({provider(ms)}), false, kUrl, "*", test::group_compatible(t_.runtime_ptr()),
                             t_.runtime_ptr());
  }
  std::shared_ptr<URLTest> url_test(const std::vector<Member>& ms, std::uint16_t tolerance) {
    return *URLTest::create(base({provider(ms)}), false, kUrl, "*", tolerance, test::group_compatible(t_.runtime_ptr()),
                            t_.runtime_ptr());
  }
  std::shared_ptr<LoadBalance> load_balance(const std::vector<Member>& ms, std::string_view strategy) {
    return *LoadBalance::create(base({provider(ms)}), false, kUrl, "*", strategy,
                                test::group_compatible(t_.runtime_ptr()), t_.runtime_ptr());
  }
  // Delay 0 marks the member dead for the test URL.
  static void state(const Member& m, std::uint16_t delay) { m.proxy->record_result(kUrl, delay, delay != 0, true); }

  TestRuntime t_{2};
};

// The choice is a touched one, so on a round-robin group each call also advances to the next
// member.
std::string chosen(const Group& g) { return g.choose(Metadata{}, true)->name(); }

// A url-test group keeps its choice for a while whatever the list does.
void url_test_cache_reset(const Group& g) {
  // For the other kinds the cast gives null and nothing happens, so a loop over all kinds can call
  // this without asking which one it has.
  if (const auto* u = dynamic_cast<const URLTest*>(&g)) u->reset_cache();
}

TEST_F(GroupTest, SelectorFollowsSetAndDialsThroughTheSelectedMember) {
  auto ms = members("abc");
  auto g = selector(ms);
  EXPECT_EQ(chosen(*g), "a") << "COMPATIBLE names no member: the first";
  std::vector<std::pair<std::string, std::string>> seen;
  g->set_selection_observer(
      [&](const std::string& group, const std::string& member) { seen.emplace_back(group, member); });
  // An unknown name is refused and leaves the selection as it was.
  EXPECT_EQ(g->set("x").error().message(), "proxy not exist");
  EXPECT_EQ(g->selected(), "COMPATIBLE");
  ASSERT_TRUE(g->set("b").has_value());
  g->force_set("c");  // restoring a stored choice is not reported back
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"g", "b"}}));
  EXPECT_EQ(chosen(*g), "c");
  // force_set stores the name without looking it up. While no member bears it, the choice falls
  // back to the first one.
  g->force_set("nope");
  EXPECT_EQ(chosen(*g), "a");
  ASSERT_TRUE(g->set("b").has_value());

  auto conn = t_.run(g->dial_context(Metadata{}));
  ASSERT_TRUE(conn.has_value()) << conn.error()->message();
  // The member's own entry comes first and the group's second, the order in which the dial returns
  // through them.
  EXPECT_EQ((*conn)->chains(), (std::vector<std::string>{"b", "g"}));
  EXPECT_EQ(ms[1].outbound->dials.load(), 1);

  const auto info = g->group_info();
  EXPECT_EQ(info->all, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(info->now, "b");
  EXPECT_EQ(info->test_url, kUrl);
  EXPECT_EQ(selector(ms, default_test_url())->group_info()->test_url, "") << "the default URL is not shown";
}

// Each case gives the dead members and a forced selection, then the expected choice and what is
// left of the selection after it.
TEST_F(GroupTest, FallbackTakesTheFirstAliveOrTheLiveSelection) {
  struct Case {
    std::string dead;      // member letters that are dead
    std::string selected;  // "" none
    std::string want;
    std::string selection_after;
  };
  // A dead selection is dropped: with c dead and selected, the choice is a and the stored name
  // becomes empty. A live one is kept and wins over list order. An unknown name such as z is
  // passed over but stays stored. With all three dead the first member is still returned, so a
  // choice always yields something.
  const std::vector<Case> cases = {
      {"a", "", "b", ""},    {"c", "c", "a", ""},  {"ac", "a", "b", ""},
      {"abc", "c", "a", ""}, {"a", "b", "b", "b"}, {"", "z", "a", "z"},
  };
  for (const auto& c : cases) {
    auto ms = members("abc");
    for (const auto& m : ms) state(m, c.dead.find(m.outbound->name()) == std::string::npos ? 50 : 0);
    auto g = fallback(ms);
    if (!c.selected.empty()) g->force_set(c.selected);
    // The choice has to come before the look at selected(), whose expected value is the one left
    // after choosing.
    EXPECT_EQ(chosen(*g), c.want) << c.dead << "/" << c.selected;
    EXPECT_EQ(g->selected(), c.selection_after) << c.dead << "/" << c.selected;
  }
}

TEST_F(GroupTest, FallbackSetOfADeadMemberStartsOneTest) {
  auto ms = members("ab");
  state(ms[1], 0);
  auto g = fallback(ms);
  // Member a has no recorded result and counts as alive, so selecting it starts no test.
  ASSERT_TRUE(g->set("a").has_value());
  ASSERT_TRUE(g->set("b").has_value());
  // The background test dials the member once (and fails: no server).
  for (int i = 0; i < 200 && ms[1].outbound->dials.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above waits up to 200 * 10 ms for the background dial. Only the dead member may have
  // been dialed, and once.
  EXPECT_EQ(ms[0].outbound->dials.load(), 0);
  EXPECT_EQ(ms[1].outbound->dials.load(), 1);
}

TEST_F(GroupTest, UrlTestKeepsItsFastestUntilAnotherWinsByTheTolerance) {
  struct Case {
    std::vector<std::uint16_t> before;  // delays of x, y, z for the first choice (0 dead)
    std::vector<std::uint16_t> after;   // then
    std::uint16_t tolerance;
    std::string first;
    std::string second;
  };
  // The group leaves its current member only if the new delay plus the tolerance is below the
  // current delay: 60 + 30 = 90 beats 100, while 60 + 50 = 110 does not. In the case with
  // tolerance 65535 the sum 1 + 65535 does not fit 16 bits. Wrapped to 0 it would beat 100, so the
  // expected "y" also guards the width of that addition.
  const std::vector<Case> cases = {
      {{0, 80, 90}, {0, 80, 90}, 0, "y", "y"},
      {{200, 10, 90}, {200, 10, 90}, 0, "y", "y"},
      {{300, 100, 200}, {300, 100, 60}, 50, "y", "y"},  // 60 + 50 is not below 100
      {{300, 100, 200}, {300, 100, 60}, 30, "y", "z"},
      // The fastest listed first still holds by the tolerance.
      {{10, 200, 300}, {100, 60, 300}, 50, "x", "x"},
      {{10, 200, 300}, {100, 40, 300}, 50, "x", "y"},
      // A huge tolerance never leaves an alive member.
      {{300, 100, 200}, {300, 100, 1}, 65535, "y", "y"},
      // A dead fastest is left whatever the tolerance.
      {{300, 100, 200}, {300, 0, 200}, 65535, "y", "z"},
  };
  for (const auto& c : cases) {
    auto ms = members("xyz");
    for (std::size_t i = 0; i < 3; ++i) state(ms[i], c.before[i]);
    auto g = url_test(ms, c.tolerance);
    EXPECT_EQ(chosen(*g), c.first);
    // The new delays are recorded at once, but the group goes on answering from its cached choice
    // until the cache is dropped. That is why the same question is asked before and after
    // reset_cache.
    for (std::size_t i = 0; i < 3; ++i) state(ms[i], c.after[i]);
    EXPECT_EQ(chosen(*g), c.first) << "cached for 10 s";
    g->reset_cache();
    EXPECT_EQ(chosen(*g), c.second) << c.tolerance;
  }
}

TEST_F(GroupTest, UrlTestSelectionWinsWhileAlive) {
  auto ms = members("xyz");
  // The delays are 100, 70 and 40, so z is the fastest and a choice of x can only come from the
  // selection.
  for (std::size_t i = 0; i < 3; ++i) state(ms[i], static_cast<std::uint16_t>(100 - 30 * i));
  auto g = url_test(ms, 0);
  EXPECT_EQ(chosen(*g), "z");
  ASSERT_TRUE(g->set("x").has_value()) << "set drops the cached choice";
  EXPECT_EQ(chosen(*g), "x");
  // The selected member dies, and once the cache is dropped the group returns to the fastest live
  // one.
  state(ms[0], 0);
  g->reset_cache();
  EXPECT_EQ(chosen(*g), "z");
  g->force_set("");
  EXPECT_EQ(g->selected(), "");
}

TEST_F(GroupTest, UrlTestChoicesOnOneWorkerNeverWaitForEachOther) {
  // With a single worker, a choice that blocked its thread until another one finished would leave
  // no thread to finish it, and the test would hang.
  TestRuntime one{1};
  auto ms = members("ab");
  state(ms[0], 90);
  state(ms[1], 20);
  auto g = *URLTest::create(base({provider(ms)}), false, kUrl, "*", 0, test::group_compatible(one.runtime_ptr()),
                            one.runtime_ptr());
  const int done = one.run([](std::shared_ptr<URLTest> g) -> io::Task<int> {
    std::vector<std::unique_ptr<io::ChildTask<bool>>> dials;
    const auto ex = co_await boost::asio::this_coro::executor;
    // All the dials are started before the first join, so they are in flight together. The group
    // is passed to the inner lambda as a parameter because parameters are copied into the
    // coroutine's frame; a capture would live in the lambda object, which is gone before the dial
    // ends.
    for (int i = 0; i < 50; ++i)
      dials.push_back(std::make_unique<io::ChildTask<bool>>(ex, [](std::shared_ptr<URLTest> g) -> io::Task<bool> {
        Metadata m;  // named: co_await temporaries
        auto c = co_await g->dial_context(std::move(m));
        co_return c.has_value() && (*c)->chains().front() == "b";
      }(g)));
    int ok = 0;
    for (auto& d : dials) {
      // Each child is joined before its result is taken. A dial counts only if it succeeded
      // through b, the faster member at 20 against 90.
      co_await d->join();
      ok += d->take_result() ? 1 : 0;
    }
    co_return ok;
  }(g));
  EXPECT_EQ(done, 50);
}

TEST_F(GroupTest, RoundRobinPassesOverDeadMembers) {
  struct Case {
    std::string dead;
    std::string want;  // six touched choices
  };
  // A dead member's turn goes to the next live one, so with b dead the sequence alternates between
  // a and c. With every member dead there is nothing to rotate over and the first is returned each
  // time.
  const std::vector<Case> cases = {{"", "abcabc"}, {"b", "acacac"}, {"abc", "aaaaaa"}};
  for (const auto& c : cases) {
    auto ms = members("abc");
    for (const auto& m : ms) state(m, c.dead.find(m.outbound->name()) == std::string::npos ? 50 : 0);
    auto g = load_balance(ms, "round-robin");
    std::string got;
    for (int i = 0; i < 6; ++i) {
      // The untouched choice is made first and must name the same member as the touched one after
      // it, so looking at the group does not use up a turn.
      EXPECT_EQ(g->choose(Metadata{}, false)->name(), std::string(1, c.want[static_cast<std::size_t>(i)]))
          << "an untouched choice does not advance";
      got += chosen(*g);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(GroupTest, ConsistentHashingKeysByRegistrableDomain) {
  auto ms = members("abcdefgh");
  auto g = load_balance(ms, "consistent-hashing");
  auto meta = [](std::string host) {
    Metadata m;
    m.host = std::move(host);
    m.destination_port = 443;
    return m;
  };
  // Host → key, with and without a destination IP to fall back on.
  struct KeyCase {
    const char* host;
    const char* with_ip;
    const char* without_ip;
  };
  // The key is the public suffix plus one label: co.uk is a suffix, so a.b.co.uk gives b.co.uk,
  // and github.io counts as one too, so each user's site has its own key. A trailing dot stays in
  // the key, and an IP literal is its own key.
  const KeyCase keys[] = {
      {"example.com", "example.com", "example.com"},
      {"a.b.example.com", "example.com", "example.com"},
      {"a.b.co.uk", "b.co.uk", "b.co.uk"},
      {"www.user.github.io", "user.github.io", "user.github.io"},
      {"host.example.org.", "example.org.", "example.org."},
      {"www.xn--85x722f.xn--55qx5d.cn", "xn--85x722f.xn--55qx5d.cn", "xn--85x722f.xn--55qx5d.cn"},
      {"10.1.2.3", "10.1.2.3", "10.1.2.3"},
      {"2001:db8::1", "2001:db8::1", "2001:db8::1"},
      // No registrable part: the destination IP, else nothing.
      {"co.uk", "192.0.2.7", ""},
      {"github.io", "192.0.2.7", ""},
      {"localhost", "192.0.2.7", ""},
      {"a..example.com", "192.0.2.7", ""},
      {"", "192.0.2.7", ""},
  };
  for (const auto& c : keys) {
    Metadata m = meta(c.host);
    // The same metadata is asked twice, first with no destination IP and then with one, so the two
    // columns differ only where the host gives no key.
    EXPECT_EQ(lb_destination_key(m), c.without_ip) << c.host;
    m.destination_ip = base::IpAddr::v4(192, 0, 2, 7);
    EXPECT_EQ(lb_destination_key(m), c.with_ip) << c.host;
  }
  // Hosts under one registrable domain share a key and therefore land on the same member. The
  // comparison is of pointers, so it must be the very same proxy.
  EXPECT_EQ(g->choose(meta("x.example.com"), true), g->choose(meta("y.example.com"), true));
  EXPECT_EQ(g->choose(meta("www.a.b.co.uk"), true), g->choose(meta("b.co.uk"), true));
  // The hashed member dead: another alive one, the first member when none.
  const ProxyPtr first_pick = g->choose(meta("example.com"), true);
  for (const auto& m : ms)
    if (m.proxy == first_pick) state(m, 0);
  EXPECT_NE(g->choose(meta("example.com"), true), first_pick);
  for (const auto& m : ms) state(m, 0);
  EXPECT_EQ(g->choose(meta("example.com"), true)->name(), "a");
}

TEST_F(GroupTest, JumpHashStaysInRangeAndMovesKeysOnlyToTheNewBucket) {
  // The keys include both ends of the 64-bit range.
  for (std::uint64_t key : {0ULL, 1ULL, 0xDEADBEEFULL, ~0ULL}) {
    EXPECT_EQ(jump_hash(key, 1), 0);
    for (std::int64_t n = 1; n < 40; ++n) {
      const auto a = jump_hash(key, n);
      const auto b = jump_hash(key, n + 1);
      EXPECT_TRUE(a >= 0 && a < n);
      // Growing from n to n + 1 buckets may leave a key where it was or move it to the new bucket
      // n, never from one old bucket to another. From 1 to 2, for instance, a key stays in 0 or
      // goes to 1. This is what keeps most keys on their member when the list grows.
      EXPECT_TRUE(b == a || b == n) << key << " " << n;
    }
  }
}

TEST_F(GroupTest, StickySessionsKeepTheMemberPerSourceAndDomain) {
  auto ms = members("abcdefgh");
  auto g = load_balance(ms, "sticky-sessions");
  Metadata m;
  m.source_ip = base::IpAddr::v4(10, 0, 0, 1);
  m.host = "www.example.com";
  const ProxyPtr first = g->choose(m, true);
  // Another host of the same domain and the same source, so the session is the same and must stay
  // on its member.
  m.host = "img.example.com";
  for (int i = 0; i < 20; ++i) EXPECT_EQ(g->choose(m, true), first);
  // Only the member the session is bound to dies, which forces a new draw for the same session.
  for (const auto& mem : ms)
    if (mem.proxy == first) state(mem, 0);
  const ProxyPtr moved = g->choose(m, true);
  if (moved->name() != "a") {  // four unlucky draws fall back to the first member
    EXPECT_NE(moved, first);
    EXPECT_EQ(g->choose(m, true), moved) << "the new member is stored";
  }
}

TEST_F(GroupTest, LoadBalanceAnswersUdpAndInfoWithoutAsking) {
  auto ms = members("ab");
  // No member carries UDP, yet the group says it does: it answers without asking them. It also
  // reports no current member, since that can differ from one choice to the next.
  for (auto& m : ms) m.outbound->udp = false;
  auto g = load_balance(ms, "round-robin");
  EXPECT_TRUE(g->support_udp());
  EXPECT_FALSE(g->group_info()->now.has_value());
  EXPECT_EQ(LoadBalance::create(base({provider(ms)}), false, kUrl, "*", "random",
                                test::group_compatible(t_.runtime_ptr()), t_.runtime_ptr())
                .error()
                .message(),
            "unsupported strategy: random");
}

TEST_F(GroupTest, MembersFollowFiltersPatternMajor) {
  auto ms = members("");
  for (const char* n : {"hk-1", "us-1", "hk-2", "jp-1"}) ms.push_back(test::make_member(n, t_.runtime_ptr()));
  auto file = provider(ms, VehicleType::File);
  auto names = [&](GroupBaseOptions o) {
    auto g = *Selector::create(std::move(o), false, kUrl, test::group_compatible(t_.runtime_ptr()), t_.runtime_ptr());
    std::vector<std::string> out;
    for (const auto& p : g->get_proxies(false)) out.push_back(p->name());
    return out;
  };
  GroupBaseOptions o = base({file});
  // The backtick separates patterns, and the result is ordered by pattern first and by provider
  // order within each: us-1, then hk-1 and hk-2, although hk-1 comes first in the provider.
  o.filter = "us`hk";
  EXPECT_EQ(names(o), (std::vector<std::string>{"us-1", "hk-1", "hk-2"}));
  // Exclusion works on what the filter let through, so hk-2 goes and the order of the rest stays.
  o.exclude_filter = "2$";
  EXPECT_EQ(names(o), (std::vector<std::string>{"us-1", "hk-1"}));
  o = base({file});
  // A group is never left without members: when the filters drop everybody, the compatible proxy
  // is the only one listed.
  o.filter = "nothing";
  EXPECT_EQ(names(o), (std::vector<std::string>{"COMPATIBLE"}));
  o = base({file});
  // Types are separated by a bar. The fake members are all Socks5, so this one empties the list as
  // well.
  o.exclude_type = "SOCKS5|ss";
  EXPECT_EQ(names(o), (std::vector<std::string>{"COMPATIBLE"}));
  o = base({file});
  o.filter = "(";
  // Searching backwards from position 0 finds the text only at the very start, so the fixed prefix
  // is checked and the regex library's own wording after it is left open.
  EXPECT_EQ(Selector::create(o, false, kUrl, nullptr, t_.runtime_ptr())
                .error()
                .message()
                .rfind("group filter compile error: (: ", 0),
            0u);
}

// A provider taken whole lends the group its own list; anything that
// drops or adds a member gives the group a list of its own.
TEST_F(GroupTest, MembersShareTheProvidersListOnlyWhenTakenWhole) {
  auto ms = members("abc");
  auto own = provider(ms);
  auto file = provider(members("xy"), VehicleType::File);
  struct Case {
    const char* what;
    std::vector<ProxyProviderPtr> providers;
    const char* filter;
    const char* exclude_filter;
    const char* exclude_type;
    bool shared;
    std::vector<std::string> names;
  };
  // In the exclude-type case the pattern matches no member and the names are unchanged, yet the
  // list is not shared: setting the option is enough to make the group build its own.
  const Case cases[] = {
      {"whole", {own}, "", "", "", true, {"a", "b", "c"}},
      {"a filter leaves the group's own proxies whole", {own}, "b", "", "", true, {"a", "b", "c"}},
      {"exclude-filter", {own}, "", "b", "", false, {"a", "c"}},
      {"exclude-type", {own}, "", "", "http", false, {"a", "b", "c"}},
      {"two providers", {own, file}, "", "", "", false, {"a", "b", "c", "x", "y"}},
      {"a filtered provider", {file}, "y", "", "", false, {"y"}},
  };
  for (const auto& c : cases) {
    GroupBaseOptions o = base(c.providers);
    o.filter = c.filter;
    o.exclude_filter = c.exclude_filter;
    o.exclude_type = c.exclude_type;
    auto g = *Selector::create(std::move(o), false, kUrl, test::group_compatible(t_.runtime_ptr()), t_.runtime_ptr());
    const auto& list = g->members(false);
    std::vector<std::string> names;
    for (const auto& p : list) names.push_back(p->name());
    EXPECT_EQ(names, c.names) << c.what;
    // Sharing is tested by address. Equal contents would not do, because a copied list has the
    // same names.
    EXPECT_EQ(&list == c.providers.front()->proxies().get(), c.shared) << c.what;
  }
}

TEST_F(GroupTest, MemberListIsCachedByProviderVersion) {
  auto ms = members("ab");
  auto p = provider(ms);
  auto g = *Selector::create(base({p}), false, kUrl, test::group_compatible(t_.runtime_ptr()), t_.runtime_ptr());
  (void)g->get_proxies(true);
  (void)g->get_proxies(true);
  // Both calls pass the touch on to the provider, but the list is fetched once, because the
  // version has not changed in between.
  EXPECT_EQ(p->fetches.load(), 1);
  EXPECT_EQ(p->touches.load(), 2);
  // replace raises the version, which makes the group drop its cached list and fetch the new one.
  p->replace({ms[1].proxy});
  EXPECT_EQ(g->get_proxies(false).size(), 1u);
}

TEST_F(GroupTest, AChoiceOutlivesTheMemberListItCameFrom) {
  // Every kind hands out an element of its member list. The first list is
  // also held by the provider's checker, so the test moves to a second list
  // whose only owners are the provider and the group, takes a choice from
  // it, and replaces it again: the choice must still be the live member.
  using Make = std::function<std::shared_ptr<Group>(ProxyProviderPtr)>;
  const auto compatible = test::group_compatible(t_.runtime_ptr());
  auto rt = t_.runtime_ptr();
  const std::vector<std::pair<std::string, Make>> kinds = {
      {"select", [&](ProxyProviderPtr p) { return *Selector::create(base({p}), false, kUrl, compatible, rt); }},
      {"fallback", [&](ProxyProviderPtr p) { return *Fallback::create(base({p}), false, kUrl, "*", compatible, rt); }},
      {"url-test",
       [&](ProxyProviderPtr p) { return *URLTest::create(base({p}), false, kUrl, "*", 0, compatible, rt); }},
      {"consistent-hashing",
       [&](ProxyProviderPtr p) {
         return *LoadBalance::create(base({p}), false, kUrl, "*", "consistent-hashing", compatible, rt);
       }},
      {"round-robin",
       [&](ProxyProviderPtr p) {
         return *LoadBalance::create(base({p}), false, kUrl, "*", "round-robin", compatible, rt);
       }},
      {"sticky-sessions",
       [&](ProxyProviderPtr p) {
         return *LoadBalance::create(base({p}), false, kUrl, "*", "sticky-sessions", compatible, rt);
       }},
  };
  for (const auto& [kind, make] : kinds) {
    auto first = members("a");
    auto p = provider(first);
    auto g = make(p);
    EXPECT_EQ(chosen(*g), "a") << kind;
    // A weak pointer watches the member without owning it, so it tells whether the provider or the
    // group still does.
    std::weak_ptr<ProxyWrapper> x;
    {
      // The inner block ends the test's own ownership of x once the provider has it.
      auto second = members("x");
      x = second[0].proxy;
      p->replace({second[0].proxy});
    }
    // Without this a url-test group would go on answering "a" from its cache.
    url_test_cache_reset(*g);
    // This is a reference on purpose: a copy would itself keep x alive and prove nothing about the
    // group.
    const ProxyPtr& held = g->choose(Metadata{}, true);
    ASSERT_EQ(held->name(), "x") << kind;
    p->replace({members("y")[0].proxy});
    url_test_cache_reset(*g);
    EXPECT_EQ(chosen(*g), "y") << kind;
    EXPECT_FALSE(x.expired()) << kind << ": the replaced list lives as long as the group";
    EXPECT_EQ(held.get(), x.lock().get()) << kind;
    EXPECT_EQ(held->name(), "x") << kind;
    // held points into a list the group owns, so it must not be read after this line.
    g.reset();
    p.reset();
    EXPECT_TRUE(x.expired()) << kind << ": the group keeps nothing past its end";
  }
}

TEST_F(GroupTest, ChoicesOnManyThreadsSeeEverySetWhole) {
  // Choices read the selection without a lock while sets change it: each
  // answer is one of the members ever set, never the first member a name
  // that was not (yet) found would give, and the last set holds once the
  // setter is done.
  auto ms = members("xab");
  // Everyone is alive, so the fallback group has no cause to drop its selection.
  for (const auto& m : ms) state(m, 50);
  const std::vector<std::pair<std::string, std::shared_ptr<Group>>> kinds = {{"select", selector(ms)},
                                                                             {"fallback", fallback(ms)}};
  for (const auto& [kind, g] : kinds) {
    SelectableGroup& s = *g->as_selectable();
    // A selection has to be in place before the choosers start, or their first answers could
    // rightly be x.
    ASSERT_TRUE(s.set("a").has_value());
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> choosers;
    for (int i = 0; i < 4; ++i)
      choosers.emplace_back([&, g = g.get()] {
        while (!stop.load()) {
          const std::string name = g->choose(Metadata{}, true)->name();
          if (name != "a" && name != "b") ++wrong;
        }
      });
    bool all_set = true;
    // The set stands to the left of the && so that it runs even after an earlier one has failed.
    // The last round, i = 4999, sets "a", and the set of "b" after the loop is thus a real change.
    for (int i = 0; i < 5000; ++i) all_set = s.set(i % 2 ? "a" : "b").has_value() && all_set;
    all_set = s.set("b").has_value() && all_set;
    // Checked while the choosers are still running and again after they have been joined.
    EXPECT_EQ(chosen(*g), "b") << kind;
    stop = true;
    for (auto& c : choosers) c.join();
    EXPECT_TRUE(all_set) << kind;
    EXPECT_EQ(wrong.load(), 0) << kind;
    EXPECT_EQ(chosen(*g), "b") << kind;
  }
}

TEST_F(GroupTest, FailureCountStartsAHealthCheckAtTheFifthWithinTheWindow) {
  using std::chrono::seconds;
  struct Case {
    std::vector<int> at;  // seconds of the failures
    std::vector<bool> want;
  };
  // In the third case the failure at 6 s is too late for the count begun at 0. It ends that count
  // and is not counted itself, so the fifth failure of the new count, after 7, 8, 9 and 10, is the
  // one at 11.
  const std::vector<Case> cases = {
      {{0, 1, 2, 3, 4}, {false, false, false, false, true}},
      {{0, 6, 7}, {false, false, false}},
      {{0, 6, 7, 8, 9, 10, 11}, {false, false, false, false, false, false, true}},
  };
  for (const auto& c : cases) {
    GroupFailureState s;
    for (std::size_t i = 0; i < c.at.size(); ++i)
      EXPECT_EQ(count_dial_failure(s, false, seconds(c.at[i])), c.want[i]) << i;
  }
  GroupFailureState s;
  // With the flag set, a single failure starts the check at once and leaves no count behind.
  EXPECT_TRUE(count_dial_failure(s, true, seconds(0)));
  EXPECT_EQ(s.failed_times, 0u);
}

TEST_F(GroupTest, FailureRuleSkipsHealthlessErrorsAndStartsAtRefusal) {
  EXPECT_TRUE(is_not_support_error(base::BaseError::not_support()));
  // The not-supported error is also recognised when it is only the cause inside another error.
  EXPECT_TRUE(is_not_support_error(
      base::BaseError::extended("x", std::make_shared<base::BaseError>(base::BaseError::not_support()))));
  // A plain message is judged by its text.
  EXPECT_TRUE(is_not_support_error(base::BaseError::message("udp: no support here")));
  EXPECT_FALSE(is_not_support_error(base::BaseError::message("i/o timeout")));

  auto ms = members("a");
  // The refusal in this text makes the first failure enough, where other failures must add up to
  // five.
  ms[0].outbound->fail_text = "127.0.0.1:1 connect error: Connection refused (os error 111)";
  auto p = provider(ms);
  auto g = *Fallback::create(base({p}), false, kUrl, "*", test::group_compatible(t_.runtime_ptr()), t_.runtime_ptr());
  auto r = t_.run(g->dial_context(Metadata{}));
  EXPECT_EQ(r.error()->message(), ms[0].outbound->fail_text);
  // The check runs in the background after the dial has returned, so it is waited for, up to 2 s.
  for (int i = 0; i < 200 && p->checks.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(p->checks.load(), 1) << "refused starts the check at once";

  // A Selector never counts; a Direct member never counts.
  auto sel = *Selector::create(base({p}), false, kUrl, test::group_compatible(t_.runtime_ptr()), t_.runtime_ptr());
  // Six failures are more than the five that would start a check, and the refusal alone would
  // start one too.
  for (int i = 0; i < 6; ++i) (void)t_.run(sel->dial_context(Metadata{}));
  auto direct = test::make_member("d", t_.runtime_ptr(), AdapterType::Direct);
  direct.outbound->fail_text = "connection refused";
  auto dp = provider({direct});
  auto fb = *Fallback::create(base({dp}), false, kUrl, "*", test::group_compatible(t_.runtime_ptr()), t_.runtime_ptr());
  (void)t_.run(fb->dial_context(Metadata{}));
  // A check that must not happen cannot be waited for, so a wrongly started one gets 100 ms to
  // show itself before the counts are read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(p->checks.load(), 1);
  EXPECT_EQ(dp->checks.load(), 0);
}

TEST_F(GroupTest, SupportUdpFollowsTheMemberUnlessDisabled) {
  auto ms = members("ab");
  // Member a is the default choice and has no UDP, while b has it, so the group's answer changes
  // with the selection.
  ms[0].outbound->udp = false;
  EXPECT_FALSE(selector(ms)->support_udp());
  auto g = selector(ms);
  ASSERT_TRUE(g->set("b").has_value());
  EXPECT_TRUE(g->support_udp());
  // The second argument switches UDP off for the group, which wins over the selected member's yes.
  auto off =
      *Selector::create(base({provider(ms)}), true, kUrl, test::group_compatible(t_.runtime_ptr()), t_.runtime_ptr());
  ASSERT_TRUE(off->set("b").has_value());
  EXPECT_FALSE(off->support_udp());
}

}  // namespace
}  // namespace vexa::group
