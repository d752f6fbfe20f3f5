/*
 * Feeds nameserver texts to parse_nameservers and checks the specs that come back, the warnings
 * logged on the way and the error for a whole list. Some entries give a spec, some are skipped
 * with a warning, and an unknown scheme fails the call. Warnings holds a log subscription, so it
 * has to exist before the parse whose messages it collects. The address helpers are checked on
 * their own, without a parse.
 */
#include "dns/nameserver.hpp"

#include <gtest/gtest.h>

#include "log/log.hpp"

namespace vexa::dns {
namespace {

// Every warning logged from construction on.
class Warnings {
 public:
  // Empties the receiver without waiting, so a message counts only if it was logged before the
  // call. Records of other levels are consumed and dropped, and a second call returns only what
  // came in since.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    while (auto d = rx_.try_recv()) {
      if (d->value.level == log::LogLevel::Warning) out.push_back(d->value.message);
    }
    return out;
  }

 private:
  log::BroadcastReceiver<log::LogRecord> rx_ = log::log_channel().subscribe();
};

TEST(Nameserver, TextsGiveTheirRecords) {
  struct Case {
    const char* entry;
    NameserverScheme scheme;
    const char* host;
    const char* port;
    const char* url;
    const char* detour;
    bool skip_cert_verify = false;
  };
  // The port stays text and is not checked as a number, so "abc" passes through. Without one, udp
  // and tcp get 53 and tls gets 853. HTTPS entries carry everything in url, with the fragment cut
  // off, and leave host and port empty. In the fragment a bare word is the detour and key=value
  // pieces are parameters, yet "#proxyA&" is expected to give no detour.
  const Case cases[] = {
      {"192.0.2.1", NameserverScheme::Udp, "192.0.2.1", "53", "", ""},
      {"192.0.2.1:5353", NameserverScheme::Udp, "192.0.2.1", "5353", "", ""},
      {"2001:db8::1", NameserverScheme::Udp, "2001:db8::1", "53", "", ""},
      {"udp://192.0.2.1:abc", NameserverScheme::Udp, "192.0.2.1", "abc", "", ""},
      {"tcp://dns.test", NameserverScheme::Tcp, "dns.test", "53", "", ""},
      {"tls://192.0.2.1", NameserverScheme::Tls, "192.0.2.1", "853", "", ""},
      {"tls://192.0.2.1:8853", NameserverScheme::Tls, "192.0.2.1", "8853", "", ""},
      {"tls://[2001:db8::1]", NameserverScheme::Tls, "2001:db8::1", "853", "", ""},
      {"tls://192.0.2.1#proxyA&skip-cert-verify=true", NameserverScheme::Tls, "192.0.2.1", "853", "", "proxyA", true},
      {"tls://192.0.2.1#proxyA&", NameserverScheme::Tls, "192.0.2.1", "853", "", ""},
      {"https://192.0.2.1/dns-query#h3=yes", NameserverScheme::Https, "", "", "https://192.0.2.1/dns-query", ""},
      {"https://127.0.0.1:8443/dns-query#d&skip-cert-verify=true", NameserverScheme::Https, "", "",
       "https://127.0.0.1:8443/dns-query", "d", true},
      {"system", NameserverScheme::System, "", "", "", ""},
      {"system://anything", NameserverScheme::System, "", "", "", ""},
      {"rcode://refused", NameserverScheme::Rcode, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto specs = parse_nameservers({c.entry}, {});
    // A fatal check, because the lines below read the first spec; it also ends the loop for the
    // remaining entries.
    ASSERT_TRUE(specs);
    ASSERT_EQ(specs->size(), 1u);
    const NameserverSpec& s = specs->front();
    EXPECT_EQ(s.entry, c.entry);
    EXPECT_EQ(s.scheme, c.scheme);
    EXPECT_EQ(s.host, c.host);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.url, c.url);
    EXPECT_EQ(s.detour, c.detour);
    EXPECT_EQ(s.skip_cert_verify, c.skip_cert_verify);
  }
}

TEST(Nameserver, ParametersSchemesAndDetours) {
  Warnings warnings;
  // Nine entries go in and three specs come out: the two udp ones and the last tls one. The other
  // six are each skipped with a warning, and none of them fails the list.
  auto specs =
      parse_nameservers({"udp://192.0.2.1#a=1&a=2", "udp://192.0.2.1#ecs=198.51.100.0/24&disable-qtype-65=true",
                         "https://192.0.2.1/dns-query#h3=true&foo=1", "quic://192.0.2.1", "http://192.0.2.1",
                         "dhcp://en0", "rcode://Refused", "dns.test", "tls://192.0.2.1#x=y&disable-reuse=true"},
                        {.respect_rules = true, .prefer_h3 = true});
  ASSERT_TRUE(specs);
  ASSERT_EQ(specs->size(), 3u);
  // A repeated key keeps its last value, and the parameter is stored even though the warning calls
  // it ignored.
  EXPECT_EQ((*specs)[0].params.at("a"), "2");
  // With respect_rules set, an entry that names no detour gets "RULES".
  EXPECT_EQ((*specs)[0].detour, "RULES");
  EXPECT_EQ((*specs)[1].params.at("ecs"), "198.51.100.0/24");
  EXPECT_TRUE((*specs)[2].disable_reuse);
  // The whole list is compared, so an extra, missing or reordered warning fails. Warnings follow
  // the order of the entries, and the h3 entry reports its unknown parameter before it is skipped.
  // The ecs entry is absent because both its parameters are known.
  EXPECT_EQ(warnings.take(),
            (std::vector<std::string>{
                "[exec-iii] DNS nameserver 'udp://192.0.2.1#a=1&a=2' params [\"a\"] ignored "
                "([L-EXEC-III-DNS-NAMESERVER-PARAMS-DEFERRED])",
                "[exec-iii] DNS nameserver 'https://192.0.2.1/dns-query#h3=true&foo=1' params [\"foo\"] ignored "
                "([L-EXEC-III-DNS-NAMESERVER-PARAMS-DEFERRED])",
                "[exec-iii] DNS nameserver 'https://192.0.2.1/dns-query#h3=true&foo=1' skipped: QUIC transport not "
                "built yet",
                "[exec-iii] DNS nameserver 'quic://192.0.2.1' skipped: QUIC transport not built yet",
                "[exec-iii] DNS nameserver 'http://192.0.2.1' plain-HTTP DoH deferred ([L-DOH-PLAIN-HTTP-DEFERRED])",
                "[exec-iii] DNS nameserver 'dhcp://en0' scheme 'dhcp' deferred "
                "([L-EXEC-III-DNS-NAMESERVER-SCHEME-DEFERRED])",
                "[exec-iii] DNS nameserver 'rcode://Refused' rcode skipped: unsupported RCode type: Refused",
                "[exec-iii] DNS nameserver 'dns.test' (udp domain host) skipped: UDP nameserver must be ip:port "
                "([L-DNS-NAMESERVER-IP-ONLY])",
                "[exec-iii] DNS nameserver 'tls://192.0.2.1#x=y&disable-reuse=true' params [\"x\"] ignored "
                "([L-EXEC-III-DNS-NAMESERVER-PARAMS-DEFERRED])",
            }));

  // prefer-h3 keeps the two TCP versions while QUIC is not carried.
  auto https = parse_nameservers({"https://192.0.2.1/dns-query"}, {.prefer_h3 = true});
  ASSERT_TRUE(https);
  EXPECT_EQ(https->front().alpn, (std::vector<std::string>{"http/1.1", "h2"}));
  auto rcode = parse_nameservers({"rcode://name_error"}, {});
  EXPECT_EQ(rcode->front().rcode, 3);

  // An unknown scheme fails the whole list; the scheme compares exactly.
  auto bad = parse_nameservers({"192.0.2.1", "UDP://192.0.2.1"}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "DNS NameServer unsupport scheme: UDP");
  // An empty list is a success with no specs, not an error.
  EXPECT_TRUE(parse_nameservers({}, {})->empty());
}

TEST(Nameserver, AddressHelpers) {
  // A bare IPv6 address is shortened, put in brackets and given the udp scheme, while text that
  // already has a scheme comes back unchanged.
  EXPECT_EQ(normalize_nameserver_text("2001:0db8::0001"), "udp://[2001:db8::1]");
  EXPECT_EQ(normalize_nameserver_text("tls://x"), "tls://x");
  struct Port {
    const char* host;
    const char* with_port;
  };
  // The colons inside brackets are not taken for a port separator. The default port is simply
  // appended to whatever has none, even to an empty host or to text with a path.
  for (const Port& p : {Port{"[::1]", "[::1]:53"}, Port{"[::1]:5", "[::1]:5"}, Port{"a:1", "a:1"}, Port{"", ":53"},
                        Port{"192.0.2.1/dns-query", "192.0.2.1/dns-query:53"}}) {
    EXPECT_EQ(host_with_default_port(p.host, "53"), p.with_port) << p.host;
  }
  EXPECT_TRUE(host_is_ip_literal("[2001:db8::1]:853"));
  EXPECT_TRUE(host_is_ip_literal("192.0.2.1:443"));
  // The path stays part of the host once the port is taken off, so what is left is no address.
  EXPECT_FALSE(host_is_ip_literal("192.0.2.1/dns-query:443"));
  EXPECT_FALSE(host_is_ip_literal("dns.test:53"));
}

}  // namespace
}  // namespace vexa::dns
