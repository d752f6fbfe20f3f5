// GET /dns/query through the resolver an apply publishes, with a scripted
// upstream on loopback answering by name.
#include "controller_fixture.hpp"
#include "dns/scripted_upstream.hpp"

namespace vexa::controller::test {
namespace {

using dns::Message;
using dns::test::ScriptedUpstream;

// TXT rdata is a length byte followed by the text, so the `hi "there"` used below becomes the byte
// 10 and ten characters. One such string holds at most 255 bytes; a longer text would have its
// length cut by the cast.
dns::Record txt_record(std::string name, std::string_view text) {
  dns::Record r{std::move(name), dns::rr::kTXT, dns::rr::kClassIN, 300, {}};
  r.rdata.push_back(static_cast<std::uint8_t>(text.size()));
  r.rdata.insert(r.rdata.end(), text.begin(), text.end());
  return r;
}

// The rdata is two names in wire form, then five 32-bit numbers, in the order the expected JSON
// prints them.
dns::Record soa_record(std::string name) {
  dns::Record r{std::move(name), dns::rr::kSOA, dns::rr::kClassIN, 900, {}};
  for (const char* n : {"ns.test.", "admin.test."}) {
    const auto wire = dns::name_to_wire(n);
    r.rdata.insert(r.rdata.end(), wire->begin(), wire->end());
  }
  // Most significant byte first, as DNS requires: 3600 is 0x0E10 and goes out as 00 00 0E 10.
  for (std::uint32_t v : {7u, 3600u, 600u, 86400u, 300u})
    for (int shift = 24; shift >= 0; shift -= 8) r.rdata.push_back(static_cast<std::uint8_t>(v >> shift));
  return r;
}

// a.test: one A record; nx.test: NXDOMAIN with the zone's SOA; fail.test:
// SERVFAIL; txt.test: a TXT record; anything else: no records.
Message scripted_answer(const Message& q) {
  // A query without a question gets the empty name, which matches no case below and so yields an
  // empty NOERROR reply.
  const std::string name = q.questions.empty() ? "" : q.questions[0].name;
  Message m = dns::make_reply(q, dns::rcode::kNoError);
  m.header.ra = true;
  if (name == "a.test.") m.answers.push_back(dns::make_a(name, 60, *base::IpAddr::parse("192.0.2.1")));
  if (name == "txt.test.") m.answers.push_back(txt_record(name, "hi \"there\""));
  if (name == "nx.test.") {
    m.header.rcode = dns::rcode::kNxDomain;
    // The SOA belongs to the zone, not to the name asked for, hence `test.` in the expected
    // Authority section.
    m.authority.push_back(soa_record("test."));
  }
  if (name == "fail.test.") m.header.rcode = dns::rcode::kServFail;
  return m;
}

class DnsQueryTest : public ConfiguredTest {
 protected:
  void SetUp() override {
    // A datagram that does not decode gets no reply. The questions are stored before the answer is
    // sent, so a test whose request was answered by the upstream finds them in asked().
    upstream_ = std::make_unique<ScriptedUpstream>([this](const ScriptedUpstream::Udp& u, const dns::Bytes& b) {
      const auto q = dns::decode_message(b);
      if (!q) return;
      {
        std::lock_guard lock(mutex_);
        asked_ = q->questions;
      }
      u.send(dns::test::encode(scripted_answer(*q)));
    });
    // The upstream must already exist here, because its address is written into the configuration.
    apply("dns:\n  enable: true\n  nameserver: ['" + upstream_->host_port() + "']\nrules:\n  - MATCH,DIRECT\n");
    port_ = start();
  }
  // DNS is switched off while the upstream still lives, and the upstream goes last. It is reset
  // explicitly because its handler uses mutex_ and asked_, which implicit destruction would end
  // before upstream_.
  void TearDown() override {
    apply("rules:\n  - MATCH,DIRECT\n");
    ConfiguredTest::TearDown();
    upstream_.reset();
  }
  std::vector<dns::Question> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  std::unique_ptr<ScriptedUpstream> upstream_;
  std::mutex mutex_;
  // Holds the latest decoded query only, as each one overwrites the last; guarded by mutex_.
  std::vector<dns::Question> asked_;
};

TEST_F(DnsQueryTest, AnswersInTheirJsonShape) {
  struct Case {
    std::string target;
    int status;
    std::string body;  // without its line feed
  };
  // NXDOMAIN is still HTTP 200, with Status 3 in the document, while SERVFAIL becomes a 500. An
  // empty `type=` counts as A. TXT data is quoted once as DNS text and again as a JSON string,
  // hence the doubled escapes.
  const std::vector<Case> cases = {
      {"/dns/query?name=a.test", 200,
       R"({"AD":false,"Answer":[{"TTL":60,"data":"192.0.2.1","name":"a.test.","type":1}],"CD":false,)"
       R"("Question":[{"Name":"a.test.","Qtype":1,"Qclass":1}],"RA":true,"RD":true,"Status":0,"TC":false})"},
      // No parameters: the root, type A; no records, so no section keys.
      {"/dns/query", 200,
       R"({"AD":false,"CD":false,"Question":[{"Name":".","Qtype":1,"Qclass":1}],"RA":true,"RD":true,"Status":0,"TC":false})"},
      {"/dns/query?name=nx.test&type=", 200,
       R"({"AD":false,"Authority":[{"TTL":900,"data":"ns.test. admin.test. 7 3600 600 86400 300","name":"test.","type":6}],)"
       R"("CD":false,"Question":[{"Name":"nx.test.","Qtype":1,"Qclass":1}],"RA":true,"RD":true,"Status":3,"TC":false})"},
      {"/dns/query?name=txt.test.&type=TXT", 200,
       R"({"AD":false,"Answer":[{"TTL":300,"data":"\"hi \\\"there\\\"\"","name":"txt.test.","type":16}],"CD":false,)"
       R"("Question":[{"Name":"txt.test.","Qtype":16,"Qclass":1}],"RA":true,"RD":true,"Status":0,"TC":false})"},
      {"/dns/query?name=fail.test", 500,
       R"({"message":"all DNS requests failed, first error: server failure: ServFail"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, c.body + "\n");
  }
}

TEST_F(DnsQueryTest, TypeTextsAndNames) {
  // Type names are matched by case: `mx` is refused here, `MX` accepted below. Numeric forms are
  // refused too.
  for (const std::string bad : {"a", "Aaaa", "mx", "IXFR", "OPT", "TYPE65", "12"}) {
    SCOPED_TRACE(bad);
    const auto r = get("/dns/query?name=q.test&type=" + bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"message\":\"invalid query type\"}\n");
  }
  struct Case {
    std::string query;
    std::string name;  // the question the upstream sees
    std::uint16_t type;
  };
  // Every case asks a different name, so the cache cannot answer for the upstream and leave
  // asked() with an older question. The malformed `bad..name` is asked as the root.
  const std::vector<Case> cases = {
      {"name=star.test&type=*", "star.test.", 255},  {"name=any.test&type=ANY", "any.test.", 255},
      {"name=mx.test&type=MX", "mx.test.", 15},      {"name=aname.test&type=ANAME", "aname.test.", 65305},
      {"name=caa.test.&type=CAA", "caa.test.", 257}, {"name=bad..name", ".", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto r = get("/dns/query?" + c.query);
    EXPECT_EQ(r.status, 200) << r.body;
    const auto q = asked();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].name, c.name);
    EXPECT_EQ(q[0].qtype, c.type);
    EXPECT_EQ(q[0].qclass, dns::rr::kClassIN);
    // The comma closes the number: without it, type 1 would also match a Qtype of 15.
    EXPECT_NE(r.body.find("\"Qtype\":" + std::to_string(c.type) + ","), std::string::npos) << r.body;
  }
}

TEST_F(DnsQueryTest, RepeatedQuestionComesFromTheCacheAndDnsOffRefusesFirst) {
  // Counted from here, so that only queries made by the two requests below matter.
  const int before = upstream_->udp_queries();
  EXPECT_EQ(get("/dns/query?name=a.test").status, 200);
  EXPECT_EQ(get("/dns/query?name=a.test.").status, 200);
  EXPECT_EQ(upstream_->udp_queries(), before + 1) << "the second ask is the same question, from the cache";

  // Without DNS the resolver check comes before the parameters.
  apply("rules:\n  - MATCH,DIRECT\n");
  // The bad type shows the order: were parameters checked first, this would be a 400.
  const auto off = get("/dns/query?name=a.test&type=bogus");
  EXPECT_EQ(off.status, 500);
  EXPECT_EQ(off.body, "{\"message\":\"DNS section is disabled\"}\n");
}

}  // namespace
}  // namespace vexa::controller::test
