// The client-subnet and filter wrappers over a recording inner client.
#include <gtest/gtest.h>

#include "dns/edns0_subnet.hpp"
#include "dns/filter.hpp"
#include "support/hex.hpp"
#include "support/test_runtime.hpp"

namespace vexa::dns {
namespace {

using vexa::testing::hex;

// Records the query it was sent and answers with `answer` (its question
// replaced by the query's).
class RecordingClient final : public DnsClient {
 public:
  io::Task<DnsResult<Message>> exchange(const Message& query) override {
    // Stores a copy, so tests can inspect the query as it reached this client after any wrapper
    // changed it.
    seen.push_back(query);
    // Edits a copy, so `answer` stays as the test set it and can serve further exchanges.
    Message a = answer;
    a.header.id = query.header.id;
    a.questions = query.questions;
    co_return a;
  }
  std::string address() const override { return "udp://127.0.0.1:53"; }
  void reset_connection() override { ++resets; }
  std::vector<Message> seen;
  Message answer;
  int resets = 0;
};

// Sets RD, CD and AD together so that a test can tell which flags a reply carries over from the
// query and which it clears.
Message query_for(std::uint16_t type) {
  Message q;
  q.header.id = 9;
  q.header.rd = true;
  q.header.cd = true;
  q.header.ad = true;
  q.questions.push_back({"a.test.", type, rr::kClassIN});
  return q;
}

class WrapperTest : public ::testing::Test {
 protected:
  DnsResult<Message> run(const DnsClientPtr& c, const Message& q) {
    return t.run([](DnsClientPtr c, const Message& q) -> io::Task<DnsResult<Message>> {
      co_return co_await c->exchange(q);
    }(c, q));
  }
  testing::TestRuntime t{1};
  std::shared_ptr<RecordingClient> inner = std::make_shared<RecordingClient>();
};

TEST(EcsValue, Table) {
  struct Case {
    const char* text;
    std::optional<std::pair<const char*, int>> want;
  };
  const Case cases[] = {
      {"1.2.3.0/24", std::pair{"1.2.3.0", 24}},
      {"1.2.3.4", std::pair{"1.2.3.4", 32}},
      {"2001:db8::", std::pair{"2001:db8::", 128}},
      {"1.2.3.4/+24", std::pair{"1.2.3.4", 24}},
      {"2001:db8::/56", std::pair{"2001:db8::", 56}},
      {"1.2.3.4/33", std::nullopt},
      {"1.2.3.4/", std::nullopt},
      {"1.2.3.4/x", std::nullopt},
      {"1.2.3.4/-1", std::nullopt},
      {"1.2.3.4/+", std::nullopt},
      {"dns.test", std::nullopt},
      {"2001:db8::/129", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_ecs_value(c.text);
    if (!c.want) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->subnet.to_string(), c.want->first) << c.text;
    EXPECT_EQ(got->source_prefix, c.want->second) << c.text;
  }
}

TEST_F(WrapperTest, EcsAddsTheOptionWithoutTouchingTheCallersQuery) {
  const auto client = parse_ecs_params(inner, {{"ecs", "1.2.3.0/24"}});
  // A different pointer means that a wrapper was put around the inner client.
  ASSERT_NE(client, inner);
  EXPECT_EQ(client->address(), inner->address());
  const auto q = query_for(rr::kA);
  ASSERT_TRUE(run(client, q));
  EXPECT_FALSE(find_edns(q));
  const auto edns = find_edns(inner->seen.at(0));
  ASSERT_TRUE(edns);
  // The query had no EDNS record, so the wrapper had to create one, with 512 as its UDP size.
  EXPECT_EQ(edns->udp_size, 512);
  // Only the address bytes covered by the prefix are sent: 24 bits make 3 bytes, and with two for
  // the family and one for each prefix length that gives the 7.
  ASSERT_EQ(edns->options.size(), 1u);
  // The option as it goes on the wire: code 8, length 7, IPv4, /24, scope 0.
  EXPECT_EQ(edns->options[0].data, hex("0001 18 00 010203"));
}

TEST_F(WrapperTest, EcsKeepsOrReplacesAnOptionTheQueryCarries) {
  auto q = query_for(rr::kA);
  Edns mine;
  mine.udp_size = 1232;
  // An unrelated option stands first, to show that it survives with its position unchanged.
  mine.options.push_back({10, hex("0102030405060708")});
  mine.options.push_back(encode_client_subnet({base::IpAddr::v4(9, 9, 9, 0), 24, 0}));
  set_edns(q, mine);
  for (const bool override_existing : {false, true}) {
    SCOPED_TRACE(override_existing);
    // Both rounds share the inner client, so the first round's query must go before at(0) is read
    // again.
    inner->seen.clear();
    NameserverParams params{{"ecs", "1.2.3.0/24"}};
    if (override_existing) params["ecs-override"] = "true";
    ASSERT_TRUE(run(parse_ecs_params(inner, params), q));
    const auto sent = find_edns(inner->seen.at(0));
    // Two options in both rounds: an override replaces the subnet option and does not add a second
    // one.
    ASSERT_EQ(sent->options.size(), 2u);
    EXPECT_EQ(sent->udp_size, 1232);
    EXPECT_EQ(sent->options[0].code, 10);
    const auto subnet = decode_client_subnet(sent->options[1]);
    EXPECT_EQ(subnet->address, override_existing ? base::IpAddr::v4(1, 2, 3, 0) : base::IpAddr::v4(9, 9, 9, 0));
  }
}

TEST_F(WrapperTest, InvalidOrMissingParametersWrapNothing) {
  // The switches work only with the exact value "true", so "True" and "1" do nothing. The type
  // must be given as plain digits: a name or "+65" is ignored, unlike the plus sign in a subnet
  // prefix, and so is 300, although a DNS type field has 16 bits.
  const NameserverParams cases[] = {
      {},
      {{"ecs", ""}},
      {{"ecs", "1.2.3.4/33"}},
      {{"disable-ipv6", "True"}},
      {{"disable-qtype-HTTPS", "true"}},
      {{"disable-qtype-+65", "true"}},
      {{"disable-qtype-300", "true"}},
      {{"disable-qtype-", "true"}},
      {{"disable-qtype-65", "1"}},
  };
  for (const auto& params : cases) {
    // Both parsers hand back the pointer they were given when nothing applies, so equality proves
    // that neither wrapper was added.
    EXPECT_EQ(parse_nameserver_filters(parse_ecs_params(inner, params), params), inner);
  }
}

TEST_F(WrapperTest, FilterAnswersDisabledTypesItselfAndStripsThemFromAnswers) {
  const auto client = parse_nameserver_filters(inner, {{"disable-ipv6", "true"}, {"disable-qtype-65", "true"}});
  ASSERT_NE(client, inner);

  for (const std::uint16_t type : {rr::kAAAA, rr::kHTTPS}) {
    auto q = query_for(type);
    // The second question asks for a type that is not disabled. The reply is still made locally
    // and repeats only the first question.
    q.questions.push_back({"b.test.", rr::kA, rr::kClassIN});
    set_edns(q, Edns{});
    const auto r = run(client, q);
    ASSERT_TRUE(r);
    EXPECT_TRUE(inner->seen.empty());
    EXPECT_EQ(r->header.id, 9);
    EXPECT_TRUE(r->header.qr && r->header.aa && r->header.ra && r->header.rd && r->header.cd);
    // RD and CD are copied from the query, but AD is cleared even though the query set it.
    EXPECT_FALSE(r->header.ad);
    EXPECT_EQ(r->header.rcode, rcode::kNoError);
    EXPECT_EQ(r->questions, std::vector<Question>{q.questions[0]});
    // The query's EDNS record is not echoed, so the additional section is empty as well.
    EXPECT_TRUE(r->answers.empty() && r->authority.empty() && r->additional.empty());
  }

  inner->answer.answers = {make_a("a.test.", 1, base::IpAddr::v4(192, 0, 2, 1)),
                           make_aaaa("a.test.", 1, *base::IpAddr::parse("2001:db8::1")),
                           make_a("a.test.", 1, base::IpAddr::v4(192, 0, 2, 2))};
  inner->answer.additional = {make_aaaa("ns.test.", 1, *base::IpAddr::parse("2001:db8::2"))};
  // Type A is not disabled, so this query reaches the inner client and its answer is filtered on
  // the way back.
  const auto r = run(client, query_for(rr::kA));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->answers.size(), 2u);
  EXPECT_EQ(record_ip(r->answers[1]), base::IpAddr::v4(192, 0, 2, 2));
  // Filtering covers the additional section too, not just the answers.
  EXPECT_TRUE(r->additional.empty());
  // A reset on the wrapper must be passed on to the client it holds.
  client->reset_connection();
  EXPECT_EQ(inner->resets, 1);
}

}  // namespace
}  // namespace vexa::dns
