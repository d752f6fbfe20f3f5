/*
 * Checks how a connection's destination fields are rewritten in place. The first test covers
 * moving address literals from the host into the destination address and reducing IPv4-mapped
 * addresses. The second runs prepare_destination, which recovers a host name from an address
 * through a DNS mapping and then consults a hosts table. That table is process-wide, so the
 * fixture installs it before a test and removes it afterwards.
 */
#include "tunnel/destination.hpp"

#include <gtest/gtest.h>

#include <map>

#include "dns/hosts.hpp"
#include "rt/rand.hpp"
#include "support/addresses.hpp"
#include "tunnel/dns_resolver.hpp"

namespace vexa::tunnel {
namespace {

using base::IpAddr;
using constant::DnsMode;
using constant::Metadata;

using testing::ip;

TEST(UnmapMetadataAddrs, AddressLiteralsMoveOthersStay) {
  struct Case {
    std::string host;
    std::optional<IpAddr> dst;
    std::string want_host;
    std::optional<IpAddr> want_dst;
  };
  const std::vector<Case> cases = {
      {"192.168.1.1", std::nullopt, "", ip("192.168.1.1")},
      {"", ip("::ffff:10.0.0.1"), "", ip("10.0.0.1")},
      {"::1", std::nullopt, "", ip("::1")},
      {"::ffff:1.2.3.4", ip("9.9.9.9"), "", ip("1.2.3.4")},
      {"[::1]", std::nullopt, "[::1]", std::nullopt},
      {"1.2.3.4:80", std::nullopt, "1.2.3.4:80", std::nullopt},
      {"example.com", ip("::ffff:10.0.0.2"), "example.com", ip("10.0.0.2")},
      {"1.2.3.4.", std::nullopt, "1.2.3.4.", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Metadata md;
    md.host = c.host;
    md.destination_ip = c.dst;
    unmap_metadata_addrs(md);
    EXPECT_EQ(md.host, c.want_host);
    EXPECT_EQ(md.destination_ip, c.want_dst);
  }
}

// A mapping that answers from a table: fake addresses in 198.18.0.0/16.
class TableEnhancer final : public io::DnsEnhancer {
 public:
  TableEnhancer(bool enabled, std::map<IpAddr, std::string> hosts) : enabled_(enabled), hosts_(std::move(hosts)) {}
  bool is_enabled() const override { return enabled_; }
  // Answers even when the mapping is disabled, so the "mapping disabled" case passes only if
  // prepare_destination heeds is_enabled itself.
  std::optional<std::string> host_of(const IpAddr& a) const override {
    auto it = hosts_.find(a);
    return it == hosts_.end() ? std::nullopt : std::optional(it->second);
  }
  bool is_fake_ip(const IpAddr& a) const override {
    return enabled_ && a.is_v4() && a.v4_bytes()[0] == 198 && a.v4_bytes()[1] == 18;
  }
  bool is_fake_broadcast_ip(const IpAddr&) const override { return false; }

 private:
  bool enabled_;
  std::map<IpAddr, std::string> hosts_;
};

class PrepareDestination : public ::testing::Test {
 protected:
  PrepareDestination() {
    auto table = std::make_shared<dns::Hosts>();
    table->insert("mapped.test", dns::HostValue::addresses({ip("192.0.2.7")}));
    // The name is present but has no address, so a lookup finds an entry with nothing to put in
    // the destination.
    table->insert("empty.test", dns::HostValue::addresses({}));
    table->insert("alias.test", dns::HostValue::alias("target.test"));
    dns::set_global_hosts(table);
  }
  ~PrepareDestination() override { dns::set_global_hosts(nullptr); }

  // Initialised before the constructor body installs the table and given none itself, so lookups
  // must read the global table when called.
  HostsLookup hosts{std::make_shared<rt::SystemRand>()};
};

TEST_F(PrepareDestination, MappingsHostsAndAliases) {
  const TableEnhancer fake_ip(true, {{ip("198.18.0.5"), "fake.test"},
                                     {ip("10.0.0.8"), "mapped.test"},
                                     {ip("10.0.0.9"), "alias.test"},
                                     {ip("10.0.0.10"), "empty.test"}});
  const TableEnhancer off(false, {{ip("198.18.0.5"), "fake.test"}});
  struct Case {
    const char* name;
    // A reference, so both enhancers must outlive the table of cases.
    const io::DnsEnhancer& dns;
    std::string host;
    std::optional<IpAddr> dst;
    // The returned value: set only for a fake address with no host left, since nothing real can be
    // dialled from it.
    std::optional<IpAddr> want_unmapped;
    std::string want_host;
    std::optional<IpAddr> want_dst;
    DnsMode want_mode;
  };
  const std::vector<Case> cases = {
      {"fake address with its host", fake_ip, "", ip("198.18.0.5"), std::nullopt, "fake.test", std::nullopt,
       DnsMode::FakeIp},
      {"fake address whose mapping was lost", fake_ip, "", ip("198.18.0.6"), ip("198.18.0.6"), "", ip("198.18.0.6"),
       DnsMode::Normal},
      {"mapped address, hosts address", fake_ip, "", ip("10.0.0.8"), std::nullopt, "mapped.test", ip("192.0.2.7"),
       DnsMode::Mapping},
      {"mapped address, hosts alias", fake_ip, "", ip("10.0.0.9"), std::nullopt, "target.test", ip("10.0.0.9"),
       DnsMode::Mapping},
      {"mapped address, hosts entry without an address", fake_ip, "", ip("10.0.0.10"), std::nullopt, "empty.test",
       ip("10.0.0.10"), DnsMode::Mapping},
      {"unknown real address", fake_ip, "", ip("10.0.0.11"), std::nullopt, "", ip("10.0.0.11"), DnsMode::Normal},
      {"mapping disabled", off, "", ip("198.18.0.5"), std::nullopt, "", ip("198.18.0.5"), DnsMode::Normal},
      {"host given: alias replaces it", fake_ip, "alias.test", ip("10.0.0.8"), std::nullopt, "target.test",
       ip("10.0.0.8"), DnsMode::Normal},
      {"host given, address entry: unchanged", fake_ip, "mapped.test", std::nullopt, std::nullopt, "mapped.test",
       std::nullopt, DnsMode::Normal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Metadata md;
    md.host = c.host;
    md.destination_ip = c.dst;
    EXPECT_EQ(prepare_destination(md, c.dns, hosts), c.want_unmapped);
    EXPECT_EQ(md.host, c.want_host);
    EXPECT_EQ(md.destination_ip, c.want_dst);
    EXPECT_EQ(md.dns_mode, c.want_mode);
  }
}

}  // namespace
}  // namespace vexa::tunnel
