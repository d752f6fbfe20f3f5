// The handler chain over a scripted resolver.
#include "dns/handler.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "rules/parse.hpp"
#include "support/addresses.hpp"
#include "support/test_runtime.hpp"

namespace vexa::dns {
namespace {

using testing::ip;

// Answers every query with `records` (owner = the question's name) and
// remembers what it was asked; the answer's ID and flags are its own, as a
// resolver's cached answer would be.
class ScriptedResolver final : public DnsExchange {
 public:
  io::Task<DnsResult<Message>> exchange(const Message& query) override {
    asked.push_back(query);
    co_return answer(query);
  }
  // With `at_hand`, the same answer at once in wire form, as a cache hit.
  std::optional<Bytes> exchange_now(const Message& query) override {
    if (!at_hand || query.questions.empty()) return std::nullopt;
    return *encode_message(answer(query));
  }
  Message answer(const Message& query) const {
    Message m;
    m.header.id = 0x7777;
    m.header.qr = true;
    m.header.ra = true;
    m.header.ad = true;
    m.header.cd = false;
    m.header.rd = true;
    m.questions = query.questions;
    // An upstream that answers in other letters than it was asked in.
    if (shout && !m.questions.empty())
      for (char& c : m.questions[0].name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& text : query.questions.empty() ? std::vector<std::string>{} : records) {
      const auto a = ip(text);
      const std::string owner = query.questions.at(0).name;
      m.answers.push_back(a.is_v4() ? make_a(owner, 300, a) : make_aaaa(owner, 300, a));
    }
    return m;
  }
  std::vector<std::string> records{"93.184.216.34"};
  std::vector<Message> asked;
  bool at_hand = false;
  bool shout = false;
};

// A query as a stub resolver sends it: RD, CD and AD set and an EDNS record
// (the fixture's query() is the bare one).
Message edns_query(std::string name, std::uint16_t type, std::uint16_t qclass = rr::kClassIN) {
  Message q;
  q.header.id = 0x1234;
  q.header.rd = true;
  q.header.cd = true;
  q.header.ad = true;
  q.questions.push_back({std::move(name), type, qclass});
  // An EDNS record with an option: made-up answers must not carry it back.
  Edns edns;
  edns.udp_size = 1232;
  edns.options.push_back({10, {1, 2, 3, 4, 5, 6, 7, 8}});
  set_edns(q, edns);
  return q;
}

std::vector<std::string> addresses(const Message& m) {
  std::vector<std::string> out;
  for (const auto& r : m.answers) {
    if (auto a = record_ip(r)) out.push_back(a->to_string());
  }
  return out;
}

DnsEnhancerOptions enhancer_options(EnhancedMode mode) {
  DnsEnhancerOptions o;
  o.mode = mode;
  return o;
}

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto hosts = std::make_shared<Hosts>();
    hosts->insert("h.test", HostValue::addresses({ip("10.1.2.3")}));
    hosts->insert("y.test", HostValue::alias("a.test"));
    set_global_hosts(std::move(hosts));
  }
  void TearDown() override { set_global_hosts(nullptr); }

  std::shared_ptr<DnsEnhancer> fake_ip(std::int32_t ttl = 1, std::shared_ptr<const FakeIpFilter> filter = nullptr) {
    auto o = enhancer_options(EnhancedMode::FakeIp);
    o.fake_ip_pool = *FakeIpPool::with_memory_store(*routing::parse_ip_prefix("198.18.0.1/16"));
    o.fake_ip_ttl = ttl;
    o.fake_ip_filter = std::move(filter);
    return std::make_shared<DnsEnhancer>(std::move(o));
  }

  DnsResult<Message> ask(const DnsHandlerPtr& h, Message q) {
    return t.run([](DnsHandlerPtr h, Message q) -> io::Task<DnsResult<Message>> {
      co_return co_await h->handle(std::move(q));
    }(h, std::move(q)));
  }

  // The made-up form: the query's ID, RD, CD and question; QR, AA, RA;
  // AD clear; nothing of the query's other records.
  static void expect_made_up(const Message& m) {
    EXPECT_EQ(m.header.id, 0x1234);
    EXPECT_TRUE(m.header.qr && m.header.aa && m.header.ra && m.header.rd && m.header.cd);
    EXPECT_FALSE(m.header.ad);
    EXPECT_FALSE(m.header.tc);
    EXPECT_EQ(m.header.rcode, rcode::kNoError);
    EXPECT_EQ(m.questions.size(), 1u);
    EXPECT_TRUE(m.authority.empty());
    EXPECT_TRUE(m.additional.empty());
  }

  testing::TestRuntime t{1};
  std::shared_ptr<ScriptedResolver> resolver = std::make_shared<ScriptedResolver>();
};

TEST_F(HandlerTest, FakeIpAnswersAndPassesByType) {
  auto enhancer = fake_ip(0);
  auto chain = build_dns_handler(resolver, enhancer, false);

  auto a = ask(chain, edns_query("a.test.", rr::kA));
  ASSERT_TRUE(a);
  expect_made_up(*a);
  EXPECT_EQ(addresses(*a), (std::vector<std::string>{"198.18.0.4"}));
  EXPECT_EQ(a->answers.at(0).ttl, 1u);
  EXPECT_EQ(a->answers.at(0).name, "a.test.");
  EXPECT_EQ(addresses(*ask(chain, edns_query("a.test.", rr::kA))), (std::vector<std::string>{"198.18.0.4"}));
  EXPECT_EQ(addresses(*ask(chain, edns_query("b.test.", rr::kA))), (std::vector<std::string>{"198.18.0.5"}));
  // Any class gets the fake answer.
  EXPECT_EQ(addresses(*ask(chain, edns_query("b.test.", rr::kA, 3))), (std::vector<std::string>{"198.18.0.5"}));

  // No IPv6 range, HTTPS and SVCB: an empty NOERROR reply; nothing asked.
  for (std::uint16_t type : {rr::kAAAA, rr::kHTTPS, rr::kSVCB}) {
    auto r = ask(chain, edns_query("a.test.", type));
    ASSERT_TRUE(r);
    expect_made_up(*r);
    EXPECT_TRUE(r->answers.empty());
  }
  EXPECT_TRUE(resolver->asked.empty());

  // Other types go to the resolver, through the mapping handler.
  auto mx = ask(chain, edns_query("a.test.", rr::kMX));
  ASSERT_TRUE(mx);
  EXPECT_EQ(resolver->asked.size(), 1u);
  EXPECT_EQ(mx->header.id, 0x1234);
  EXPECT_TRUE(mx->header.aa);
  EXPECT_EQ(fake_ip(60)->fake_ip_ttl(), 60);
  auto ttl60 = ask(build_dns_handler(resolver, fake_ip(60), false), edns_query("c.test.", rr::kA));
  EXPECT_EQ(ttl60->answers.at(0).ttl, 60u);
}

TEST_F(HandlerTest, FilteredNamesAreResolvedAndMapped) {
  auto filter = std::make_shared<FakeIpFilter>();
  filter->filter_mode = FakeIpFilterMode::Rule;
  for (const char* line : {"DOMAIN-SUFFIX,real.test,real-ip", "MATCH,fake-ip"}) {
    auto rule = rules::parse_rule_line(rules::split_rule_line(line, true), nullptr);
    ASSERT_TRUE(rule);
    filter->rules.push_back(std::move(*rule));
  }
  auto enhancer = fake_ip(1, filter);
  auto chain = build_dns_handler(resolver, enhancer, false);
  auto r = ask(chain, edns_query("x.real.test.", rr::kA));
  ASSERT_TRUE(r);
  EXPECT_EQ(addresses(*r), (std::vector<std::string>{"93.184.216.34"}));
  EXPECT_EQ(enhancer->host_of(ip("93.184.216.34")), "x.real.test");
  EXPECT_EQ(addresses(*ask(chain, edns_query("other.test.", rr::kA))), (std::vector<std::string>{"198.18.0.4"}));
}

TEST_F(HandlerTest, HostsAnswerAliasesAndFallThrough) {
  auto enhancer = std::make_shared<DnsEnhancer>(enhancer_options(EnhancedMode::RedirHost));
  auto chain = build_dns_handler(resolver, enhancer, true);

  auto h = ask(chain, edns_query("h.test.", rr::kA));
  ASSERT_TRUE(h);
  expect_made_up(*h);
  EXPECT_EQ(addresses(*h), (std::vector<std::string>{"10.1.2.3"}));
  EXPECT_EQ(h->answers.at(0).ttl, kHostsAnswerTtl);
  EXPECT_EQ(enhancer->host_of(ip("10.1.2.3")), "h.test");
  // AAAA for a name with IPv4 only: NOERROR without records, not forwarded.
  auto h6 = ask(chain, edns_query("h.test.", rr::kAAAA));
  ASSERT_TRUE(h6);
  EXPECT_TRUE(h6->answers.empty());
  EXPECT_TRUE(resolver->asked.empty());

  // An alias that leaves the table: the target is asked, a CNAME put first.
  auto y = ask(chain, edns_query("y.test.", rr::kA));
  ASSERT_TRUE(y);
  ASSERT_EQ(resolver->asked.size(), 1u);
  EXPECT_EQ(resolver->asked[0].questions.at(0).name, "a.test.");
  EXPECT_EQ(y->header.id, 0x1234);
  EXPECT_EQ(y->questions.at(0).name, "y.test.");
  ASSERT_EQ(y->answers.size(), 2u);
  EXPECT_EQ(y->answers[0].type, rr::kCNAME);
  EXPECT_EQ(y->answers[0].name, "y.test.");
  EXPECT_EQ(record_target(y->answers[0]), "a.test.");
  EXPECT_EQ(y->answers[0].ttl, kHostsAnswerTtl);
  // The CNAME question for the alias is answered from the table.
  auto cname = ask(chain, edns_query("y.test.", rr::kCNAME));
  ASSERT_TRUE(cname);
  expect_made_up(*cname);
  EXPECT_EQ(record_target(cname->answers.at(0)), "a.test.");
  EXPECT_EQ(resolver->asked.size(), 1u);

  // Another class passes the hosts handler.
  auto chaos = ask(chain, edns_query("h.test.", rr::kA, 3));
  ASSERT_TRUE(chaos);
  EXPECT_EQ(resolver->asked.size(), 2u);
}

TEST_F(HandlerTest, MappingSkipsSpecialAddresses) {
  auto enhancer = std::make_shared<DnsEnhancer>(enhancer_options(EnhancedMode::RedirHost));
  resolver->records = {"127.0.0.1", "0.0.0.0", "224.0.0.1", "169.254.1.1",    "255.255.255.255",
                       "::1",       "fe80::1", "ff02::1",   "::ffff:1.2.3.4", "2001:db8::5"};
  auto chain = build_dns_handler(resolver, enhancer, true);
  ASSERT_TRUE(ask(chain, edns_query("m.test.", rr::kA)));
  EXPECT_EQ(enhancer->host_of(ip("1.2.3.4")), "m.test");
  EXPECT_EQ(enhancer->host_of(ip("2001:db8::5")), "m.test");
  for (const char* special :
       {"127.0.0.1", "0.0.0.0", "224.0.0.1", "169.254.1.1", "255.255.255.255", "::1", "fe80::1", "ff02::1"})
    EXPECT_FALSE(enhancer->host_of(ip(special))) << special;
}

TEST_F(HandlerTest, ResolverHandlerAloneAndIpv6Off) {
  auto o = enhancer_options(EnhancedMode::Normal);
  o.use_hosts = false;
  auto chain = build_dns_handler(resolver, std::make_shared<DnsEnhancer>(std::move(o)), false);
  // No hosts handler: h.test goes to the resolver.
  auto h = ask(chain, edns_query("h.test.", rr::kA));
  ASSERT_TRUE(h);
  EXPECT_EQ(resolver->asked.size(), 1u);
  EXPECT_EQ(h->header.id, 0x1234);
  EXPECT_TRUE(h->header.aa && h->header.ra && h->header.rd && h->header.cd);
  EXPECT_TRUE(h->header.ad);  // the resolver's answer keeps its own flags
  // ipv6 off: AAAA gets the empty reply without an upstream query.
  auto six = ask(chain, edns_query("h.test.", rr::kAAAA));
  ASSERT_TRUE(six);
  EXPECT_TRUE(six->answers.empty());
  EXPECT_EQ(resolver->asked.size(), 1u);
  // A query without a question passes to the resolver.
  Message none;
  none.header.id = 5;
  ASSERT_TRUE(ask(chain, none));
  EXPECT_EQ(resolver->asked.size(), 2u);
}

// What a chain answers at once (the server sends it from its receive loop)
// is byte for byte what it answers by waiting; an alias in the hosts table
// has to wait.
TEST_F(HandlerTest, AnswersAtOnceEqualTheWaitingAnswers) {
  resolver->at_hand = true;
  const auto encoded = [](const ReadyAnswer& r) {
    return std::holds_alternative<Bytes>(r) ? std::get<Bytes>(r) : *encode_message(std::get<Message>(r));
  };
  struct Variant {
    const char* what;
    void (*change)(Message&);
  };
  const Variant variants[] = {
      {"as sent", [](Message&) {}},
      {"no RD, no CD", [](Message& q) { q.header.rd = q.header.cd = false; }},
      {"another opcode",
       [](Message& q) {
         q.header.opcode = 2;
         q.header.rd = false;
       }},
      {"two questions", [](Message& q) { q.questions.push_back(q.questions[0]); }},
  };
  for (const bool shout : {false, true}) {
    resolver->shout = shout;
    for (const auto mode : {EnhancedMode::Normal, EnhancedMode::RedirHost, EnhancedMode::FakeIp}) {
      auto chain = build_dns_handler(
          resolver, mode == EnhancedMode::FakeIp ? fake_ip(5) : std::make_shared<DnsEnhancer>(enhancer_options(mode)),
          false);
      for (const auto& [name, type] : std::vector<std::pair<std::string, std::uint16_t>>{{"a.test.", rr::kA},
                                                                                         {"h.test.", rr::kA},
                                                                                         {"a.test.", rr::kAAAA},
                                                                                         {"a.test.", rr::kTXT},
                                                                                         {"a.test.", rr::kHTTPS},
                                                                                         {"y.test.", rr::kA}}) {
        for (const auto& v : variants) {
          Message q = edns_query(name, type);
          v.change(q);
          const auto now = chain->handle_now(q);
          const auto waited = ask(chain, q);
          ASSERT_TRUE(waited);
          const std::string what = name + " type " + std::to_string(type) + ", " + v.what + ", mode " +
                                   std::to_string(static_cast<int>(mode)) + (shout ? ", shouting upstream" : "");
          if (name == "y.test.") {
            EXPECT_FALSE(now) << what;
            continue;
          }
          ASSERT_TRUE(now) << what;
          EXPECT_EQ(encoded(*now), *encode_message(*waited)) << what;
        }
      }
    }
  }

  // A cached answer given at once is remembered for the address as well.
  auto enhancer = std::make_shared<DnsEnhancer>(enhancer_options(EnhancedMode::RedirHost));
  auto chain = build_dns_handler(resolver, enhancer, false);
  ASSERT_TRUE(chain->handle_now(edns_query("m.test.", rr::kA)));
  EXPECT_EQ(enhancer->host_of(ip("93.184.216.34")), "m.test");
}

TEST(DnsHandlerParts, QueryDomainAndIpRequest) {
  Message m;
  EXPECT_EQ(query_domain(m), "");
  m.questions.push_back({"a.test..", rr::kA, rr::kClassIN});
  EXPECT_EQ(query_domain(m), "a.test");
  EXPECT_TRUE(is_ip_request({"a.", rr::kCNAME, rr::kClassIN}));
  EXPECT_FALSE(is_ip_request({"a.", rr::kMX, rr::kClassIN}));
  EXPECT_FALSE(is_ip_request({"a.", rr::kA, 3}));
  // Opcodes other than QUERY keep RD and CD clear.
  m.header.opcode = 2;
  m.header.rd = true;
  EXPECT_FALSE(empty_reply(m).header.rd);
}

}  // namespace
}  // namespace vexa::dns
