// The DNS half of the apply in this process: a fake address handed out
// stays the name's across a re-apply, and `enable: false` stops the server
// and empties every DNS slot.
#include <gtest/gtest.h>
#include <poll.h>

#include <set>

#include "adapter/dns_outbound.hpp"
#include "dns/enhancer.hpp"
#include "dns/handler.hpp"
#include "dns/message.hpp"
#include "hub/applied.hpp"
#include "io/slots.hpp"
#include "support/ports.hpp"
#include "support/test_runtime.hpp"

namespace vexa::hub {
namespace {

// The first A record's address in the server's answer to one UDP question,
// or "no answer".
std::string ask_a(std::uint16_t port, const std::string& name) {
  dns::Message q;
  q.header.id = 0x2468;
  q.header.rd = true;
  q.questions.push_back({name + ".", dns::rr::kA, dns::rr::kClassIN});
  const auto wire = *dns::encode_message(q);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  std::uint8_t buf[1500];
  pollfd p{fd, POLLIN, 0};
  const auto n = ::poll(&p, 1, 5000) == 1 ? ::recv(fd, buf, sizeof buf, 0) : -1;
  ::close(fd);
  if (n <= 0) return "no answer";
  auto m = dns::decode_message(dns::ConstBytes(buf, static_cast<std::size_t>(n)));
  if (!m || m->answers.empty()) return "no answer";
  const auto ip = dns::record_ip(m->answers[0]);
  return ip ? ip->to_string() : "no answer";
}

using test::Applied;

TEST(DnsApply, ReapplyKeepsFakeAddressesAndDisablingEmptiesTheSlots) {
  const auto listen = testing::free_dual_loopback_port();
  const std::string on = "dns:\n"
                         "  enable: true\n"
                         "  listen: 127.0.0.1:" + std::to_string(listen) + "\n"
                         "  enhanced-mode: fake-ip\n"
                         "  fake-ip-range: 198.18.0.1/16\n"
                         "  nameserver: ['rcode://server_failure']\n"
                         "rules:\n  - MATCH,DIRECT\n";
  Applied a;
  ASSERT_TRUE(a.apply(on));
  const std::string first = ask_a(listen, "a.test");
  ASSERT_TRUE(first.starts_with("198.18.")) << first;
  // Another listen text restarts the server: the pool's mappings still carry over.
  const auto moved = testing::free_dual_loopback_port();
  std::set<std::string> handed_out{first};
  for (const std::uint16_t port : {listen, moved}) {
    std::string doc = on;
    doc.replace(doc.find(std::to_string(listen)), std::to_string(listen).size(), std::to_string(port));
    ASSERT_TRUE(a.apply(doc));
    EXPECT_EQ(ask_a(port, "a.test"), first) << port;
    const std::string other = ask_a(port, "b" + std::to_string(port) + ".test");
    EXPECT_TRUE(other.starts_with("198.18.") && handed_out.insert(other).second) << other << " given twice";
  }
  EXPECT_TRUE(testing::can_bind_loopback(listen, SOCK_DGRAM)) << "the old listen is let go";
  ASSERT_TRUE(dns::installed_dns_enhancer());
  ASSERT_TRUE(adapter::global_dns_relay());

  ASSERT_TRUE(a.apply("dns: {enable: false}\nrules:\n  - MATCH,DIRECT\n"));
  EXPECT_EQ(ask_a(moved, "a.test"), "no answer");
  EXPECT_TRUE(testing::can_bind_loopback(moved, SOCK_DGRAM));
  EXPECT_TRUE(testing::can_bind_loopback(moved, SOCK_STREAM));
  EXPECT_FALSE(dns::installed_dns_enhancer());
  EXPECT_FALSE(dns::current_dns_resolver());
  EXPECT_FALSE(io::default_ip_resolver());
  EXPECT_FALSE(io::secondary_ip_resolver());
  EXPECT_FALSE(adapter::global_dns_relay());
}

}  // namespace
}  // namespace vexa::hub
