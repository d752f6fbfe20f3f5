// The plain nameserver client against Debian's unbound on 127.0.0.1: UDP,
// TCP, and a UDP answer too large for 512 bytes that unbound truncates, so
// the client asks again over TCP.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dns/udp_tcp_client.hpp"
#include "support/test_runtime.hpp"
#include "support/unbound_peer.hpp"

namespace vexa::dns {
namespace {

// At no less than 16 bytes a record, 60 answers take 960 bytes, well past 512. The number also
// ends the address 10.0.0.N, so it has to stay within 255.
constexpr int kBigCount = 60;

// A static local-zone makes unbound answer NXDOMAIN for a name under test. that has no data here,
// which the nope.test. query relies on.
std::string unbound_zone() {
  std::string lines =
      "  local-zone: \"test.\" static\n"
      "  local-data: \"a.test. 60 IN A 192.0.2.7\"\n";
  for (int i = 1; i <= kBigCount; ++i) {
    lines += "  local-data: \"big.test. 60 IN A 10.0.0." + std::to_string(i) + "\"\n";
  }
  return lines;
}

class UnboundUpstreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unbound = testing::UnboundPeer::start(unbound_zone());
    if (!unbound) GTEST_SKIP() << "unbound is not installed";
    // Up to 100 tries with 100 ms between them; a query that times out can add its own 2 seconds.
    for (int i = 0; i < 100 && !ask(false, "a.test."); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The loop also ends when its tries run out, so one more query decides.
    ASSERT_TRUE(ask(false, "a.test.")) << "unbound did not come up: " << unbound->error_log();
  }

  DnsResult<Message> ask(bool tcp, std::string name) {
    auto dialer = std::make_shared<rt::RuntimeDialer>(t.runtime_ptr(), rt::RuntimeDialerOptions{});
    auto client = std::make_shared<UdpTcpClient>("127.0.0.1", std::to_string(unbound->port), dialer, tcp,
                                                 std::chrono::seconds(2));
    Message q;
    q.header.id = 0x1357;
    q.header.rd = true;
    q.questions.push_back({std::move(name), rr::kA, rr::kClassIN});
    // Client and query come in as parameters because parameters live in the coroutine frame, while
    // captures would live in this temporary lambda.
    return t.run([](std::shared_ptr<UdpTcpClient> c, Message q) -> io::Task<DnsResult<Message>> {
      co_return co_await c->exchange(q);
    }(client, q));
  }

  testing::TestRuntime t;
  std::unique_ptr<testing::UnboundPeer> unbound;
};

TEST_F(UnboundUpstreamTest, AnswersOverUdpAndTcp) {
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    const auto r = ask(tcp, "a.test.");
    ASSERT_TRUE(r) << r.error()->message();
    EXPECT_EQ(r->header.id, 0x1357);
    EXPECT_EQ(r->header.rcode, rcode::kNoError);
    ASSERT_EQ(r->answers.size(), 1u);
    EXPECT_EQ(record_ip(r->answers[0]), base::IpAddr::v4(192, 0, 2, 7));
    EXPECT_EQ(r->answers[0].ttl, 60u);
    // NXDOMAIN is still a completed exchange: the result holds a message and the rcode carries the
    // refusal.
    const auto missing = ask(tcp, "nope.test.");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->header.rcode, rcode::kNxDomain);
  }
}

TEST_F(UnboundUpstreamTest, TruncatedUdpAnswerIsAskedAgainOverTcp) {
  const auto r = ask(false, "big.test.");
  ASSERT_TRUE(r) << r.error()->message();
  // A clear tc bit shows that the truncated UDP reply was not the one returned.
  EXPECT_FALSE(r->header.tc);
  EXPECT_EQ(r->answers.size(), static_cast<std::size_t>(kBigCount));
}

}  // namespace
}  // namespace vexa::dns
