// GEOIP, IP-ASN and GEOSITE rules of an applied configuration reading the
// geodata files of a fresh home directory: MaxMind databases made by
// Debian's writer, GeoSite.dat by our encoder. Each rule is followed by
// MATCH,REJECT, so a connection reaches nginx only when the rule matched.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "config/raw_config.hpp"
#include "constant/path.hpp"
#include "geodata/dat.hpp"
#include "geodata/perl_writer.hpp"
#include "hub/apply_config.hpp"
#include "hub/geo_source.hpp"
#include "rt/rand.hpp"
#include "statistic/tracker.hpp"
#include "support/http_exchange.hpp"
#include "support/nginx_peer.hpp"
#include "support/process.hpp"
#include "support/test_inbound.hpp"
#include "support/test_runtime.hpp"
#include "tunnel/engine.hpp"

namespace vexa::hub {
namespace {

struct Seen {
  bool reached = false;  // nginx answered
  std::optional<std::vector<std::string>> geoip;
  std::string asn;
};

// One HTTP/1.1 request kept alive, so that the connection's record can be
// read from the tracker after the answer has come.
Seen probe(std::uint16_t port) {
  Seen seen;
  const int fd = testing::connect_loopback(port, 15);
  if (fd < 0) return seen;
  const std::string request = "GET / HTTP/1.1\r\nHost: geo.test\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buf[512];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  seen.reached = n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 200");
  if (seen.reached) {
    for (const auto& t : statistic::TrackerManager::global()->all_trackers()) {
      seen.geoip = t->info()->metadata.rare().destination_geo_ip;
      seen.asn = t->info()->metadata.rare().destination_ip_asn;
    }
  }
  ::close(fd);
  return seen;
}

TEST(GeodataDemo, GeoRulesRouteByTheFilesOfHome) {
  if (auto missing = geodata::test::perl_writer_missing()) GTEST_SKIP() << *missing;
  auto nginx = testing::NginxPeer::start();
  if (!nginx) GTEST_SKIP() << "nginx is not installed or did not start";
  testing::TempDir dir;
  const std::string home = dir.path();
  // The files of this home, not of the process's own: the process-wide
  // home is fixed once and other tests of this binary need theirs.
  geodata::GeoData data{constant::Path(home, {}, false)};
  rules::set_geo_source(std::make_shared<GeoDataSource>(data));

  ASSERT_EQ(geodata::test::write_mmdb(home + "/Country.mmdb", 6, 24, "GeoLite2-Country",
                                      "$tree->insert_network('127.0.0.0/8', {country => {iso_code => 'DE'}});\n"),
            "");
  ASSERT_EQ(geodata::test::write_mmdb(home + "/ASN.mmdb", 6, 28, "GeoLite2-ASN",
                                      "$tree->insert_network('127.0.0.0/8', {autonomous_system_number => 13335,"
                                      " autonomous_system_organization => 'Example Org'});\n"),
            "");
  const auto site = geodata::encode_geosite_list(
      std::vector<geodata::GeoSiteEntry>{{"test", {{geodata::DomainKind::from_number(3), "localhost", {}}}}});
  std::ofstream(home + "/GeoSite.dat", std::ios::binary)
      .write(reinterpret_cast<const char*>(site.data()), static_cast<std::streamsize>(site.size()));
  // For geodata mode: "de" holds loopback here too, "nl" does not.
  const auto geoip = geodata::encode_geoip_list(
      std::vector<geodata::GeoIpEntry>{{"DE", {{{127, 0, 0, 0}, 8}}}, {"nl", {{{10, 0, 0, 0}, 8}}}});
  std::ofstream(home + "/GeoIP.dat", std::ios::binary)
      .write(reinterpret_cast<const char*>(geoip.data()), static_cast<std::streamsize>(geoip.size()));

  testing::TestRuntime t{2};
  const rt::RuntimeServices services{t.runtime_ptr(), std::make_shared<rt::SystemRand>(),
                                     std::make_shared<base::SystemWallClock>(), t.strand()};
  using Codes = std::optional<std::vector<std::string>>;
  const struct {
    const char* rule;
    const char* host;
    bool reached;
    Codes geoip;
    const char* asn;
    bool geodata_mode = false;  // GeoIP.dat instead of the country database
  } cases[] = {
      {"GEOIP,de,DIRECT", "", true, std::vector<std::string>{"de"}, ""},
      {"GEOIP,DE,DIRECT", "", true, std::vector<std::string>{"de"}, ""},
      {"GEOIP,fr,DIRECT", "", false, std::nullopt, ""},
      {"IP-ASN,13335,DIRECT", "", true, std::nullopt, "13335 Example Org"},
      {"IP-ASN,13336,DIRECT", "", false, std::nullopt, ""},
      {"GEOSITE,test,DIRECT", "localhost", true, std::nullopt, ""},
      {"GEOSITE,test,DIRECT", "other.test", false, std::nullopt, ""},
      {"GEOSITE,!test,DIRECT", "localhost", false, std::nullopt, ""},
      {"GEOIP,de,DIRECT", "", true, std::vector<std::string>{"de"}, "", true},
      {"GEOIP,!nl,DIRECT", "", true, std::vector<std::string>{"!nl"}, "", true},
      {"GEOIP,nl,DIRECT", "", false, std::nullopt, "", true},
  };
  for (const auto& c : cases) {
    auto raw = config::unmarshal_raw_config(std::string(c.geodata_mode ? "geodata-mode: true\n" : "") + "rules:\n  - " +
                                            c.rule + "\n  - MATCH,REJECT\n");
    ASSERT_TRUE(raw.has_value()) << raw.error().message();
    const auto applied =
        t.run([&]() -> io::Task<base::Result<>> { co_return co_await apply_config(*raw, services); }());
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
    const auto engine = tunnel::current_engine();
    ASSERT_NE(engine, nullptr);
    testing::TestInbound in(t.runtime(), t.strand(), engine,
                            {c.host, base::IpAddr::v4(127, 0, 0, 1), nginx->http_port()});
    const Seen seen = probe(in.tcp_port());
    EXPECT_EQ(seen.reached, c.reached) << c.rule << " " << c.host;
    if (c.reached) {
      EXPECT_EQ(seen.geoip, c.geoip) << c.rule;
      EXPECT_EQ(seen.asn, c.asn) << c.rule;
    }
    in.close();
    statistic::TrackerManager::global()->close_all();
  }
  rules::set_geo_source(nullptr);
}

}  // namespace
}  // namespace vexa::hub
