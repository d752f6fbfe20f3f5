/*
 * Runs Resolver against scripted upstreams whose answers, delays and failures each test chooses. A
 * manual clock decides how old cache entries are, so expiry needs no waiting, while upstream
 * delays and exchange limits pass in real time. Work that goes on after an answer, such as
 * refreshes and retries, is observed by polling call counts or the cache. One test replaces the
 * scripted clients with real UDP sockets.
 */
#include "dns/resolver.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "dns/hosts.hpp"
#include "dns/udp_tcp_client.hpp"
#include "dns_fixture.hpp"
#include "scripted_upstream.hpp"
#include "support/error_text.hpp"
#include "support/eventually.hpp"
#include "support/test_runtime.hpp"

namespace vexa::dns {
namespace {

using namespace std::chrono_literals;
using test::answers;
using test::failing;
using test::ip;
using test::query;
using test::rcode_only;
using test::ScriptedClient;

using testing::error_text;
using testing::eventually;

// The number returned is an index into the resolver's policy groups: 1 for the chosen suffix, 0
// for .empty.test, and nothing when no policy applies.
struct SuffixPolicy final : PolicyMatcher {
  explicit SuffixPolicy(std::string suffix) : suffix(std::move(suffix)) {}
  std::optional<std::size_t> lookup(std::string_view domain) const override {
    if (domain.ends_with(suffix)) return 1;  // group 0 is left empty: passed over
    if (domain.ends_with(".empty.test")) return 0;
    return std::nullopt;
  }
  std::string suffix;
};
// Used as a fallback domain filter: a matching name is answered by the fallback group.
struct SuffixFilter final : routing::DomainMatcher {
  explicit SuffixFilter(std::string s) : suffix(std::move(s)) {}
  bool matches(std::string_view d) const override { return d.ends_with(suffix); }
  std::string suffix;
};
struct PrefixIpFilter final : routing::IpMatcher {
  bool matches(const base::IpAddr& a) const override { return a.is_v4() && a.v4_bytes()[0] == 10; }
};

class ResolverTest : public ::testing::Test {
 protected:
  testing::TestRuntime rt{2};
  // Initialized from rt, so it has to stay declared after it.
  io::RuntimePtr runtime = rt.runtime_ptr();
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();

  std::shared_ptr<ScriptedClient> client(ScriptedClient::Script s, std::chrono::milliseconds delay = {}) {
    return std::make_shared<ScriptedClient>(runtime, std::move(s), delay);
  }
  ResolverPtr make(ResolverConfig config) { return Resolver::create(std::move(config), runtime, clock); }
  // Blocks until the exchange is done, which keeps a temporary query alive for as long as it is
  // needed.
  DnsResult<Message> ask(const ResolverPtr& r, const Message& q) { return rt.run(r->exchange(q)); }
};

TEST_F(ResolverTest, EqualQuestionsShareOneUpstreamExchangeAndTheCache) {
  // The 200 ms keep the first exchange open while the other 49 equal questions arrive and join it.
  auto up = client(answers({{"192.0.2.1", 300}}), 200ms);
  auto resolver = make({.main = {up}});
  std::vector<std::future<DnsResult<Message>>> waiting;
  const std::vector<Message> queries(50, query("a.test."));  // outlive the exchanges
  for (const Message& q : queries)
    waiting.push_back(boost::asio::co_spawn(rt.strand(), resolver->exchange(q), boost::asio::use_future));
  for (auto& f : waiting) {
    auto r = f.get();
    ASSERT_TRUE(r) << error_text(r.error());
    ASSERT_EQ(r->answers.size(), 1u);
  }
  EXPECT_EQ(up->calls.load(), 1);

  // The entry is now 100 seconds old, so its TTL of 300 is handed out as 200.
  clock->advance(100);
  auto hit = ask(resolver, query("a.test."));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->answers[0].ttl, 200u);
  EXPECT_EQ(up->calls.load(), 1) << "a fresh entry is answered from the cache";

  // Expired: answered at once with TTL 1, refreshed behind the answer.
  clock->advance(201);
  hit = ask(resolver, query("a.test."));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->answers[0].ttl, 1u);
  EXPECT_TRUE(eventually([&] { return up->calls.load() == 2; }, 10s));
  // The call count shows only that the refresh was started. The new entry is there once a TTL of
  // 300 is seen, since the manual clock stands still meanwhile.
  EXPECT_TRUE(eventually(
      [&] {
        auto again = ask(resolver, query("a.test."));
        return again && again->answers[0].ttl == 300u;
      },
      10s));
}

TEST_F(ResolverTest, AnswersAtHandComeFromTheCacheAlone) {
  auto up = client(answers({{"192.0.2.1", 300}}));
  auto resolver = make({.main = {up}});
  // A miss returns nothing and also starts no exchange, as the call count of 0 shows.
  EXPECT_FALSE(resolver->exchange_now(query("a.test."))) << "a miss has to wait";
  EXPECT_EQ(up->calls.load(), 0);
  ASSERT_TRUE(ask(resolver, query("a.test.")));
  clock->advance(100);
  auto hit = resolver->exchange_now(query("a.test.", rr::kA, 99));
  ASSERT_TRUE(hit);
  // exchange_now returns wire bytes, hence the decoding; 300 less 100 seconds leaves 200.
  EXPECT_EQ(decode_message(*hit)->answers.at(0).ttl, 200u);
  EXPECT_EQ(up->calls.load(), 1);
  // 301 seconds in all, one past the TTL, so the stale entry is served with TTL 1.
  clock->advance(201);
  hit = resolver->exchange_now(query("a.test."));
  ASSERT_TRUE(hit);
  EXPECT_EQ(decode_message(*hit)->answers.at(0).ttl, 1u);
  EXPECT_TRUE(eventually([&] { return up->calls.load() == 2; }, 10s)) << "a stale hit starts its refresh";
}

TEST_F(ResolverTest, ALoneFailureIsRetriedInTheBackground) {
  // Only the first call fails. The counter is atomic because the script runs on the runtime and
  // not in the test body.
  std::atomic<int> n{0};
  auto up = client([&](const Message& q) -> DnsResult<Message> {
    if (n.fetch_add(1) == 0) return fail_with(base::BaseError::message("boom"));
    return test::answer_with(q, {{"192.0.2.1", 60}});
  });
  auto resolver = make({.main = {up}});
  auto first = ask(resolver, query("a.test."));
  ASSERT_FALSE(first);
  // The caller gets the failure at once and does not wait for the retry that succeeds later.
  EXPECT_EQ(error_text(first.error()), "all DNS requests failed, first error: boom");
  ASSERT_TRUE(eventually([&] { return resolver->cache().size() == 1; }, 10s)) << "the retry's answer is cached";
  EXPECT_EQ(up->calls.load(), 2);
}

TEST_F(ResolverTest, RaceRules) {
  struct Case {
    const char* name;
    std::vector<std::pair<ScriptedClient::Script, std::chrono::milliseconds>> ups;
    const char* want_ip;  // "" for an error
    const char* want_error;
  };
  // An upstream's error and a SERVFAIL or REFUSED reply both count as failures, and the message
  // names the earliest one: "first" at 0 ms comes before the refusal at 100 ms. NXDOMAIN has
  // neither an address nor an error to expect, because it wins as a reply without records.
  const Case cases[] = {
      {"servfail never wins while another can answer",
       {{rcode_only(rcode::kServFail), 0ms}, {answers({{"192.0.2.2", 60}}), 100ms}},
       "192.0.2.2",
       ""},
      {"the first answer wins",
       {{answers({{"192.0.2.3", 60}}), 50ms}, {answers({{"192.0.2.4", 60}}), 1500ms}},
       "192.0.2.3",
       ""},
      {"NXDOMAIN is an answer", {{rcode_only(rcode::kNxDomain), 0ms}}, "", ""},
      {"every one failed",
       {{failing("first"), 0ms}, {rcode_only(rcode::kRefused), 100ms}},
       "",
       "all DNS requests failed, first error: first"},
      {"refused",
       {{rcode_only(rcode::kRefused), 0ms}},
       "",
       "all DNS requests failed, first error: server failure: Refused"},
      {"no upstream", {}, "", "all DNS requests failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DnsClientPtr> group;
    for (const auto& [script, delay] : c.ups) group.push_back(client(script, delay));
    // Calls the race directly, so neither the cache nor the policies take part.
    auto outcome = rt.run(batch_exchange(runtime, group, query("r.test.")));
    // True when the expected error text is not empty.
    if (*c.want_error) {
      EXPECT_FALSE(outcome.message);
      EXPECT_EQ(error_text(outcome.error), c.want_error);
      continue;
    }
    ASSERT_TRUE(outcome.message) << error_text(outcome.error);
    const auto got = collect_answer_ips(outcome.message->answers);
    if (*c.want_ip) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].to_string(), c.want_ip);
    }
  }
}

TEST_F(ResolverTest, SilentUpstreamsTimeOut) {
  // Far longer than the resolver is willing to wait.
  auto up = client(answers({{"192.0.2.1", 60}}), 60s);
  auto resolver = make({.main = {up}});
  const auto start = std::chrono::steady_clock::now();
  auto r = ask(resolver, query("slow.test."));
  ASSERT_FALSE(r);
  const std::string t = error_text(r.error());
  // Either text is accepted. The lower bound on the elapsed time shows that the exchange waited
  // for a limit and did not fail at once.
  EXPECT_TRUE(t == "dns exchange timeout" || t == "all DNS requests failed") << t;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms);
}

TEST_F(ResolverTest, PoliciesAndTheFallbackPickTheGroup) {
  auto main = client(answers({{"192.0.2.1", 60}}));
  auto fallback = client(answers({{"198.51.100.1", 60}}));
  auto policy = client(answers({{"203.0.113.1", 60}}));
  auto filtered_main = client(answers({{"10.0.0.1", 60}}));
  auto empty_main = client(rcode_only(rcode::kNoError));
  // The IP filter is always installed and the domain filter only on request. Group 0 is empty and
  // group 1 holds the policy client, matching the indexes SuffixPolicy returns.
  auto build = [&](DnsClientPtr m, bool domain_filter) {
    ResolverConfig c;
    c.main = {m};
    c.fallback = {fallback};
    if (domain_filter) c.fallback_domain_filters.push_back(std::make_shared<SuffixFilter>(".f.test"));
    c.fallback_ip_filters.push_back(std::make_shared<PrefixIpFilter>());
    c.policy.matchers.push_back(std::make_shared<SuffixPolicy>(".p.test"));
    c.policy.groups = {{}, {policy}};
    return make(std::move(c));
  };
  struct Case {
    const char* name;
    DnsClientPtr main;
    bool domain_filter;
    Message q;
    const char* want;
  };
  // The filters only matter for address questions: an MX query without a policy goes to main. The
  // name "y.p.test.." must lose its trailing dots before the matcher sees it, since the suffix
  // ends without one. The last two cases reach the fallback because main gave a 10.x address or
  // none at all.
  const Case cases[] = {
      {"policy, MX", main, true, query("x.p.test.", rr::kMX), "203.0.113.1"},
      {"no policy, MX goes to main, never the fallback", main, true, query("x.other.", rr::kMX), "192.0.2.1"},
      {"policy, A", main, true, query("y.p.test..", rr::kA), "203.0.113.1"},
      {"a policy group without clients is passed over", main, false, query("x.empty.test.", rr::kA), "192.0.2.1"},
      {"fallback domain filter", main, true, query("x.f.test.", rr::kA), "198.51.100.1"},
      {"clean main answer", main, false, query("x.f.test.", rr::kA), "192.0.2.1"},
      {"filtered address", filtered_main, false, query("z.test.", rr::kA), "198.51.100.1"},
      {"no address", empty_main, false, query("z.test.", rr::kA), "198.51.100.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new resolver with an empty cache; otherwise the second z.test. question
    // could be answered from the first.
    auto r = ask(build(c.main, c.domain_filter), c.q);
    ASSERT_TRUE(r) << error_text(r.error());
    const auto got = collect_answer_ips(r->answers);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].to_string(), c.want);
  }

  // Without a fallback group the main result stands, error included.
  auto lone = make({.main = {client(failing("down"))}});
  auto r = ask(lone, query("q.test."));
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "all DNS requests failed, first error: down");
}

// A main group that stays silent must not keep the fallback from being
// heard: it is asked after the fallback delay, within the exchange limit,
// and the first outcome that settles the question is taken.
TEST_F(ResolverTest, ASilentMainGroupGivesWayToTheFallback) {
  // Real sockets first: a UDP main nameserver that never answers and a UDP
  // fallback that does.
  {
    // Takes the query and sends nothing back, so only a time limit can end the wait.
    test::ScriptedUpstream silent([](const test::ScriptedUpstream::Udp&, const Bytes&) {});
    test::ScriptedUpstream working([](const test::ScriptedUpstream::Udp& u, const Bytes& wire) {
      u.send(test::encode(test::answer_a(*decode_message(wire), ip("198.51.100.7"))));
    });
    auto dialer = std::make_shared<rt::RuntimeDialer>(runtime, rt::RuntimeDialerOptions{});
    const auto udp = [&](const test::ScriptedUpstream& up) {
      return std::make_shared<UdpTcpClient>("127.0.0.1", std::to_string(up.port()), dialer, false);
    };
    auto resolver = make({.main = {udp(silent)}, .fallback = {udp(working)}});
    const auto start = std::chrono::steady_clock::now();
    auto r = ask(resolver, query("quiet.test."));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << error_text(r.error());
    EXPECT_EQ(collect_answer_ips(r->answers), std::vector<base::IpAddr>{ip("198.51.100.7")});
    // The 100 ms are slack for timer precision at the lower bound.
    EXPECT_GE(took, kFallbackDelay - 100ms) << "the main group had its delay";
    EXPECT_LT(took, kExchangeLimit);
    // The main server was sent the query exactly once during that time.
    EXPECT_EQ(silent.udp_queries(), 1);
  }

  constexpr auto kSilent = 60s;
  struct Case {
    const char* name;
    ScriptedClient::Script main;
    std::chrono::milliseconds main_after;
    ScriptedClient::Script fallback;
    std::chrono::milliseconds fallback_after;  // once asked
    const char* want;                          // an address, or the error
    int fallback_calls;
  };
  // The delays are tuned to kFallbackDelay. For main to win the second case, the delay plus 1500
  // ms must exceed 2500 ms, and for main to be late in the fourth it must be under 2200 ms. A
  // delay outside 1000 to 2200 ms therefore calls for new numbers here.
  const Case cases[] = {
      {"a main answer within the delay: the fallback is never asked", answers({{"192.0.2.1", 60}}), 100ms,
       answers({{"198.51.100.1", 60}}), 0ms, "192.0.2.1", 0},
      {"a main answer after the delay but before the fallback's", answers({{"192.0.2.1", 60}}), 2500ms,
       answers({{"198.51.100.1", 60}}), 1500ms, "192.0.2.1", 1},
      {"a fallback answer before the late main one", answers({{"192.0.2.1", 60}}), 4000ms,
       answers({{"198.51.100.1", 60}}), 300ms, "198.51.100.1", 1},
      {"a late main answer with a filtered address waits for the fallback", answers({{"10.0.0.1", 60}}), 2200ms,
       answers({{"198.51.100.1", 60}}), 800ms, "198.51.100.1", 1},
      {"a failed fallback leaves the question to the late main answer", answers({{"192.0.2.1", 60}}), 3000ms,
       failing("fallback down"), 0ms, "192.0.2.1", 1},
      {"both fail: the fallback's error", failing("main down"), 2500ms, failing("fallback down"), 0ms,
       "all DNS requests failed, first error: fallback down", 1},
      {"both silent: the exchange limit", answers({{"192.0.2.1", 60}}), kSilent, answers({{"198.51.100.1", 60}}),
       kSilent, "dns exchange timeout", 1},
  };
  // All at once: each case waits seconds on its own.
  struct Running {
    // Kept so that its calls can be counted after the result is in; the resolver beside it stays
    // alive while its exchange runs.
    std::shared_ptr<ScriptedClient> fallback;
    ResolverPtr resolver;
    std::future<DnsResult<Message>> result;
  };
  const Message q = query("late.test.");  // outlives the exchanges
  std::vector<Running> running;
  const auto start = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    auto fallback = client(c.fallback, c.fallback_after);
    // A resolver for each case, because they all ask the same question and would otherwise share
    // one exchange and one cache.
    ResolverConfig config{.main = {client(c.main, c.main_after)}, .fallback = {fallback}};
    config.fallback_ip_filters.push_back(std::make_shared<PrefixIpFilter>());
    auto resolver = make(std::move(config));
    auto result = boost::asio::co_spawn(rt.strand(), resolver->exchange(q), boost::asio::use_future);
    running.push_back({std::move(fallback), std::move(resolver), std::move(result)});
  }
  // The entries of running were added in the order of the cases, so one index serves both.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto r = running[i].result.get();
    // Measured from the common start: the cases run side by side, so even the last must finish
    // within one exchange limit plus slack.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kExchangeLimit + 2s);
    EXPECT_EQ(running[i].fallback->calls.load(), c.fallback_calls);
    // If an error comes where an address was wanted, the comparison fails and shows the error's
    // text.
    if (!r) {
      EXPECT_EQ(error_text(r.error()), c.want);
      continue;
    }
    const auto got = collect_answer_ips(r->answers);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].to_string(), c.want);
  }
}

TEST_F(ResolverTest, LookupsAndTheTunnelResolver) {
  auto v4 = client([](const Message& q) -> DnsResult<Message> {
    if (q.questions[0].qtype == rr::kAAAA) return test::answer_with(q, {{"::ffff:192.0.2.7", 60}, {"2001:db8::1", 60}});
    if (q.questions[0].name == "none.test.") return test::reply(q);
    if (!q.header.rd) return test::reply(q, rcode::kRefused);  // lookups ask for recursion
    return test::answer_with(q, {{"192.0.2.1", 60}});
  });
  auto resolver = make({.main = {v4}});
  // A literal is returned as it is: the upstream would have said 192.0.2.1.
  auto lit = rt.run(resolver->lookup_ip("10.0.0.1"));
  ASSERT_TRUE(lit);
  EXPECT_EQ(*lit, std::vector<base::IpAddr>{ip("10.0.0.1")});
  // A literal of the other family is an error, not a reason to ask upstream.
  auto wrong = rt.run(resolver->lookup_ip_of_type("10.0.0.1", rr::kAAAA));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(error_text(wrong.error()), "ip version error");
  auto none = rt.run(resolver->lookup_ip_of_type("none.test", rr::kA));
  ASSERT_FALSE(none);
  EXPECT_EQ(error_text(none.error()), "couldn't find ip");
  auto both = rt.run(resolver->lookup_ip("a.test"));
  ASSERT_TRUE(both) << error_text(both.error());
  EXPECT_EQ(*both, (std::vector<base::IpAddr>{ip("192.0.2.1"), ip("192.0.2.7"), ip("2001:db8::1")}));

  // An AAAA answer later than the IPv6 wait is left out, and still cached.
  auto slow6 = client([](const Message& q) -> DnsResult<Message> {
    return q.questions[0].qtype == rr::kAAAA ? test::answer_with(q, {{"2001:db8::2", 60}})
                                             : test::answer_with(q, {{"192.0.2.9", 60}});
  });
  // Well past the 1 ms that the resolver below waits for IPv6.
  slow6->aaaa_delay = 300ms;
  auto late = make({.ipv6_timeout = 1ms, .main = {slow6}});
  auto a_only = rt.run(late->lookup_ip("b.test"));
  ASSERT_TRUE(a_only);
  EXPECT_EQ(*a_only, std::vector<base::IpAddr>{ip("192.0.2.9")});
  // Two entries, one for A and one for AAAA: the slow exchange goes on after the lookup has
  // returned.
  EXPECT_TRUE(eventually([&] { return late->cache().size() == 2; }, 10s));

  // The tunnel's resolver prefers IPv4 and falls back to IPv6.
  auto six = client([](const Message& q) -> DnsResult<Message> {
    if (q.questions[0].name == "mixed.test.") {
      return q.questions[0].qtype == rr::kA ? test::answer_with(q, {{"192.0.2.1", 60}})
                                            : test::answer_with(q, {{"2001:db8::1", 60}});
    }
    return q.questions[0].qtype == rr::kAAAA ? test::answer_with(q, {{"2001:db8::1", 60}}) : test::reply(q);
  });
  // Each family has a single address here, so the random source cannot change the result. The 2000
  // ms leave ample time for the AAAA answer.
  ResolverIpResolver tunnel(make({.ipv6_timeout = 2000ms, .main = {six}}), std::make_shared<rt::SystemRand>());
  EXPECT_EQ(rt.run(tunnel.lookup_ip("mixed.test")), ip("192.0.2.1"));
  EXPECT_EQ(rt.run(tunnel.lookup_ip("v6only.test")), ip("2001:db8::1"));

  // The hosts table answers before any upstream.
  auto hosts = std::make_shared<Hosts>();
  hosts->insert("h.test", HostValue::addresses({ip("10.1.2.3")}));
  set_global_hosts(hosts);
  // Comparing the count before and after shows that the name was answered without a new upstream
  // call.
  const int before = six->calls.load();
  EXPECT_EQ(rt.run(tunnel.lookup_ip("h.test")), ip("10.1.2.3"));
  EXPECT_EQ(six->calls.load(), before);
  // The table is global, so it is removed again for the tests that follow. The checks above are
  // non-fatal and cannot skip this line.
  set_global_hosts(nullptr);
}

}  // namespace
}  // namespace vexa::dns
