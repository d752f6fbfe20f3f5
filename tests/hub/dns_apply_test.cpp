// The DNS half of the apply in this process: a fake address handed out
// stays the name's across a re-apply, and `enable: false` stops the server
// and empties every DNS slot.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "cachefile/cache_file.hpp"
#include "dns/enhancer.hpp"
#include "dns/handler.hpp"
#include "hub/applied.hpp"
#include "io/slots.hpp"
#include "outbound/dns/dns_outbound.hpp"
#include "support/dns_ask.hpp"
#include "support/ports.hpp"
#include "support/test_runtime.hpp"

namespace vexa::hub {
namespace {

using testing::ask_a;
using test::Applied;

TEST(DnsApply, ReapplyKeepsFakeAddressesAndDisablingEmptiesTheSlots) {
  const auto listen = testing::free_dual_loopback_port();
  const std::string on =
      "dns:\n"
      "  enable: true\n"
      "  listen: 127.0.0.1:" +
      std::to_string(listen) +
      "\n"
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
  ASSERT_TRUE(outbound::dns::global_dns_relay());

  ASSERT_TRUE(a.apply("dns: {enable: false}\nrules:\n  - MATCH,DIRECT\n"));
  EXPECT_EQ(ask_a(moved, "a.test"), "no answer");
  EXPECT_TRUE(testing::can_bind_loopback(moved, SOCK_DGRAM));
  EXPECT_TRUE(testing::can_bind_loopback(moved, SOCK_STREAM));
  EXPECT_FALSE(dns::installed_dns_enhancer());
  EXPECT_FALSE(dns::current_dns_resolver());
  EXPECT_FALSE(io::default_ip_resolver());
  EXPECT_FALSE(io::secondary_ip_resolver());
  EXPECT_FALSE(outbound::dns::global_dns_relay());
}

// With `store-fake-ip` the pools live in cache.db. A reload keeps every
// address handed out, and a refused one (refused after the DNS half was
// built, with the same range or another) writes nothing to the table.
TEST(DnsApply, StoredFakeAddressesSurviveGoodAndRefusedReloads) {
  const auto listen = testing::free_dual_loopback_port();
  auto doc = [&](const std::string& range, const std::string& tail = {}) {
    return "dns:\n"
           "  enable: true\n"
           "  listen: 127.0.0.1:" +
           std::to_string(listen) +
           "\n"
           "  enhanced-mode: fake-ip\n"
           "  fake-ip-range: " +
           range +
           "\n"
           "  nameserver: ['rcode://server_failure']\n"
           "profile: {store-fake-ip: true}\n" +
           tail + "rules:\n  - MATCH,DIRECT\n";
  };
  const std::string refused = "lan-allowed-ips: [not-a-prefix]\n";
  Applied a;
  ASSERT_TRUE(a.apply(doc("198.18.0.1/16")));
  std::map<std::string, std::string> held;
  std::set<std::string> given;
  auto hand_out = [&](const std::string& host) {
    const std::string addr = ask_a(listen, host);
    EXPECT_TRUE(addr.starts_with("198.18.") && given.insert(addr).second) << host << ": " << addr;
    held[host] = addr;
  };
  for (const char* host : {"a.test", "b.test", "c.test", "d.test", "e.test"}) hand_out(host);
  auto table = [] {
    return cachefile::CacheFile::instance().read([](const cachefile::CacheData& d) { return d.fakeip.size(); });
  };

  const struct {
    const char* name;
    std::string document;
    bool applies;
  } reloads[] = {
      {"the same document", doc("198.18.0.1/16"), true},
      {"refused, same range", doc("198.18.0.1/16", refused), false},
      {"refused, another range", doc("10.64.0.1/16", refused), false},
  };
  for (const auto& r : reloads) {
    SCOPED_TRACE(r.name);
    const std::size_t before = table();
    EXPECT_EQ(a.apply(r.document).has_value(), r.applies);
    if (!r.applies) {
      EXPECT_EQ(table(), before) << "a refused reload wrote to the table";
    }
    for (const auto& [host, addr] : held) EXPECT_EQ(ask_a(listen, host), addr) << host;
    hand_out(std::string("after-") + (r.applies ? "good" : "refused") + std::to_string(given.size()) + ".test");
  }

  // Another range cannot keep addresses outside it: the names start over in
  // the new range, each on an address of its own.
  ASSERT_TRUE(a.apply(doc("10.64.0.1/16")));
  std::set<std::string> moved;
  for (const auto& [host, addr] : held) {
    const std::string now = ask_a(listen, host);
    EXPECT_TRUE(now.starts_with("10.64.") && moved.insert(now).second) << host << ": " << now;
  }
  // The server goes before this test's runtime does.
  ASSERT_TRUE(a.apply("dns: {enable: false}\nrules:\n  - MATCH,DIRECT\n"));
}

}  // namespace
}  // namespace vexa::hub
