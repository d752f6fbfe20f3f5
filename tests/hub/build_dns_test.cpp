/*
 * Checks how the DNS and hosts sections of a YAML configuration become working objects: server
 * groups, nameserver policies, the fake-IP filter, the enhancer and the hosts table. Most tests
 * start from YAML text, which document() turns into a RawConfig, and pass it or one of its
 * sections to a builder. Failing input is compared by its whole error message, with an empty
 * string standing for success, while good builds are probed with lookups. The test over GeoSite
 * lists and rule sets also fills the shared rule provider registry and empties it again at its
 * end.
 */
#include "hub/build_dns.hpp"

#include <gtest/gtest.h>

#include "config/yaml_document.hpp"
#include "geodata/dat.hpp"
#include "io/slots.hpp"
#include "rules/provider.hpp"
#include "support/process.hpp"

namespace vexa::hub {
namespace {

// The ASSERT macros need a function that returns void, so parse failures are recorded with EXPECT
// here and the test runs on. When reading the root fails, the caller gets a default RawConfig, so
// further failures in that test may only be consequences of the first one.
config::RawConfig document(std::string_view yaml) {
  auto root = config::load_yaml(yaml);
  EXPECT_TRUE(root) << yaml;
  auto raw = config::read_raw_config_root(*root);
  EXPECT_TRUE(raw) << (raw ? "" : raw.error().message());
  return raw ? std::move(*raw) : config::RawConfig{};
}

// Runs the two build stages in order and returns the first error. The enhancer is built only after
// build_dns_config has succeeded, so a message from the enhancer also shows that the server groups
// were accepted, and an empty string means that both stages passed.
std::string dns_error(std::string_view yaml) {
  const config::RawConfig raw = document(yaml);
  auto built = build_dns_config(raw);
  if (built) {
    auto enhancer = build_dns_enhancer(raw, {});
    if (!enhancer) return enhancer.error().message();
    return "";
  }
  return built.error().message();
}

TEST(BuildDns, ApplyErrors) {
  struct Case {
    const char* yaml;
    const char* error;
  };
  const Case cases[] = {
      {"dns: {enable: true, nameserver: []}", "if DNS configuration is turned on, NameServer cannot be empty"},
      {"dns: {enable: false, nameserver: [], fake-ip-range: x}", ""},
      {"dns: {enable: true, nameserver: [192.0.2.1], default-nameserver: []}",
       "default nameserver should have at least one nameserver"},
      {"dns: {enable: true, nameserver: [192.0.2.1], default-nameserver: ['https://192.0.2.1/dns-query']}",
       "default nameserver should be pure IP"},
      {"dns: {enable: true, nameserver: [192.0.2.1], default-nameserver: ['https://192.0.2.1:443/dns-query', "
       "'tls://192.0.2.1', system, 'http://192.0.2.1']}",
       ""},
      {"dns: {enable: true, nameserver: [192.0.2.1], default-nameserver: [dns.test]}",
       "default nameserver should be pure IP"},
      {"dns: {enable: true, nameserver: [192.0.2.1], default-nameserver: ['rcode://success']}",
       "default nameserver should be pure IP"},
      {"dns: {enable: true, nameserver: ['UDP://192.0.2.1']}", "DNS NameServer unsupport scheme: UDP"},
      {"dns: {enable: true, nameserver: [192.0.2.1], proxy-server-nameserver-policy: {a.test: 192.0.2.2}}",
       "disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set"},
      {"dns: {enable: true, nameserver: [192.0.2.1], fallback: [192.0.2.9], fallback-filter: {ipcidr: [10.0.0.0/8, "
       "1.0.0.0/8, x]}}",
       "DNS FallbackIP[2] format error: invalid ipcidr: x"},
      {"dns: {enable: true, nameserver: [192.0.2.1], fallback: [], fallback-filter: {ipcidr: [x]}}", ""},
      {"dns: {enable: true, nameserver: [192.0.2.1], fallback: [192.0.2.9], fallback-filter: {domain: ['a.'], "
       "ipcidr: [x]}}",
       "DNS FallbackDomain[0] format error: invalid domain"},
      // A fallback-filter error comes before a policy error, both before a bad scheme.
      {"dns: {enable: true, nameserver: ['x://y'], fallback: [192.0.2.9], fallback-filter: {ipcidr: [x]}, "
       "nameserver-policy: {'a.': 192.0.2.1}}",
       "DNS FallbackIP[0] format error: invalid ipcidr: x"},
      {"dns: {enable: true, nameserver: ['x://y'], nameserver-policy: {'a.': 192.0.2.1}}",
       "DNS ResoverRule invalid domain: a. (invalid domain)"},
      {"dns: {enable: true, nameserver: [192.0.2.1], nameserver-policy: {1: 192.0.2.1}}",
       "nameserver-policy key must be a string"},
      {"dns: {enable: true, nameserver: [192.0.2.1], nameserver-policy: {A.test: {x: 1}}}",
       "nameserver-policy 'A.test': value must be a string or string list"},
      {"dns: {enable: true, nameserver: [192.0.2.1], nameserver-policy: {a.test: [192.0.2.1, [x]]}}",
       "nameserver-policy 'a.test': nameserver list element must be a string"},
      {"dns: {enable: true, nameserver: [192.0.2.1], nameserver-policy: {a.test: 'UDP://192.0.2.1'}}",
       "nameserver-policy 'a.test': DNS NameServer unsupport scheme: UDP"},
      // The enhancer's checks.
      {"dns: {enable: true, nameserver: [192.0.2.1], enhanced-mode: fake-ip, fake-ip-range: 198.18.0.1/30}",
       "ipnet don't have valid ip"},
      {"dns: {enable: true, nameserver: [192.0.2.1], enhanced-mode: fake-ip, fake-ip-range: 'fc00::/64'}",
       "dns.fake-ip-range must be a IPv4 prefix"},
      {"dns: {enable: true, nameserver: [192.0.2.1], enhanced-mode: fake-ip, fake-ip-range: x}",
       "dns.fake-ip-range 解析失败: invalid IP address syntax"},
      {"dns: {enable: true, nameserver: [192.0.2.1], fake-ip-range: x}", ""},  // redir-host: not parsed
      {"dns: {enable: true, nameserver: [192.0.2.1], enhanced-mode: fake-ip, fake-ip-filter-mode: rule, "
       "fake-ip-filter: ['IP-CIDR,1.0.0.0/8,fake-ip']}",
       "dns.fake-ip-filter[0] [IP-CIDR,1.0.0.0/8,fake-ip] error: rule type 'IP-CIDR' not supported, only "
       "domain-based rules allowed"},
      {"dns: {enable: true, nameserver: [192.0.2.1], enhanced-mode: fake-ip, fake-ip-filter-mode: rule, "
       "fake-ip-filter: ['MATCH,fake-ip', 'DOMAIN,a.test,Proxy']}",
       "dns.fake-ip-filter[1] [DOMAIN,a.test,Proxy] error: invalid action 'proxy', must be 'fake-ip' or 'real-ip'"},
      {"dns: {enable: true, nameserver: [192.0.2.1], enhanced-mode: fake-ip, fake-ip-filter-mode: rule, "
       "fake-ip-filter: ['RULE-SET,none,real-ip']}",
       "dns.fake-ip-filter[0] [RULE-SET,none,real-ip] error: rule-set 'none' not found"},
      {"dns: {enable: true, nameserver: [192.0.2.1], enhanced-mode: fake-ip, fake-ip-filter: ['rule-set:none', "
       "'a..b']}",
       "dns.fake-ip-filter invalid domain 'a..b': invalid domain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(dns_error(c.yaml), c.error);
  }
}

TEST(BuildDns, GroupsPoliciesAndFilters) {
  // The four policy keys are chosen to cover each way a key can spread: one key with two names,
  // one key with two rule sets, a server list with an entry that gets dropped, and two spellings
  // of the same name. Groups are numbered by key from zero, so 'R.TEST' is group 3.
  const config::RawConfig raw = document(R"(
dns:
  enable: true
  respect-rules: true
  ipv6-timeout: 1500
  default-nameserver: ['192.0.2.1#ignored']
  nameserver: [192.0.2.2, 'tls://192.0.2.3#px']
  fallback: ['tls://dns.fallback.test.', 192.0.2.9]
  fallback-filter: {geoip: true, geoip-code: LAN, ipcidr: [240.0.0.0/4], domain: ['+.f.test']}
  nameserver-policy:
    '+.p.test,q.test': 192.0.2.10
    'rule-set:x,y': [192.0.2.11]
    r.test: ['UDP-IS-NOT-HERE.test', 192.0.2.12]
    'R.TEST': 192.0.2.13
  direct-nameserver: [192.0.2.20]
)");
  auto built = build_dns_config(raw);
  ASSERT_TRUE(built) << built.error().message();
  // Only the main group goes by the rules; detours elsewhere are kept as written but not used.
  EXPECT_EQ(built->default_group.main.at(0).detour, "ignored");
  // The first nameserver is written without a # part and gets its detour from respect-rules; the
  // second carries #px, and that explicit choice wins over respect-rules.
  EXPECT_EQ(built->main_group.main.at(0).detour, "RULES");
  EXPECT_EQ(built->main_group.main.at(1).detour, "px");
  EXPECT_EQ(built->main_group.timeout, std::chrono::milliseconds(1500));
  EXPECT_FALSE(built->proxy_server_group);
  ASSERT_TRUE(built->direct_group);
  // The four nameserver-policy keys belong to the main group alone; the direct group has its own
  // servers and must not pick up the policy.
  EXPECT_TRUE(built->direct_group->policy.empty());

  const dns::NameserverPolicy& policy = built->main_group.policy;
  ASSERT_EQ(policy.groups.size(), 4u);
  // Groups and matchers are counted separately. The first key makes one trie, 'rule-set:x,y' makes
  // two matchers that share group 1, and the neighbouring keys r.test and R.TEST go into one trie
  // together, which gives 1 + 2 + 1 = 4.
  ASSERT_EQ(policy.matchers.size(), 4u);  // trie, rule-set x, rule-set y, trie
  // The predicate receives a group index and says whether that group may be used. Accepting
  // everything leaves the result to the name matching alone; the check further down refuses group
  // 0 to show that its match is then skipped.
  auto any = [](std::size_t) { return true; };
  EXPECT_EQ(policy.match("p.test", any), 0u);
  EXPECT_EQ(policy.match("deep.p.test", any), 0u);
  EXPECT_EQ(policy.match("q.test", any), 0u);
  // A plain name covers itself only, whereas '+.p.test' covers p.test and the names below it, even
  // though both come from the same key.
  EXPECT_FALSE(policy.match("deep.q.test", any));
  EXPECT_EQ(policy.match("r.test", any), 3u);  // the later key of the same batch wins
  EXPECT_EQ(policy.groups[2].size(), 1u);      // the name-host UDP entry was left out
  // A group whose servers were all left out is passed over.
  EXPECT_FALSE(policy.match("p.test", [](std::size_t g) { return g != 0; }));

  ASSERT_EQ(built->main_group.fallback_domain_filters.size(), 1u);
  EXPECT_TRUE(built->main_group.fallback_domain_filters[0]->matches("x.f.test"));
  ASSERT_EQ(built->main_group.fallback_ip_filters.size(), 2u);  // GeoIP lan, then the set
  EXPECT_TRUE(built->main_group.fallback_ip_filters[1]->matches(*base::IpAddr::parse("250.0.0.1")));

  // Fake-IP filter in list form: the fallback servers' names resolve for real.
  auto filter = build_fake_ip_filter(raw.dns, {}, geodata::GeoData::global());
  ASSERT_TRUE(filter);
  EXPECT_TRUE(filter->passes("dns.fallback.test"));
  EXPECT_TRUE(filter->passes("www.msftncsi.com"));
  EXPECT_FALSE(filter->passes("other.test"));
}

// passes() returning true means that the name gets its real address, in every mode. The list
// therefore works in opposite directions: names on a whitelist are the ones that get fake
// addresses, and in rule mode the action of the matching rule decides, with its case ignored, as
// REAL-IP shows.
TEST(BuildDns, FakeIpFilterForms) {
  auto filter_of = [](std::string_view yaml) {
    auto built = build_fake_ip_filter(document(yaml).dns, {}, geodata::GeoData::global());
    EXPECT_TRUE(built) << (built ? "" : built.error().message());
    return built ? std::move(*built) : dns::FakeIpFilter{};
  };
  auto white = filter_of("dns: {fake-ip-filter-mode: whitelist, fake-ip-filter: ['+.fake.test']}");
  EXPECT_FALSE(white.passes("a.fake.test"));
  EXPECT_TRUE(white.passes("real.test"));
  auto rules = filter_of(
      "dns: {fake-ip-filter-mode: rule, fake-ip-filter: ['DOMAIN-SUFFIX,real.test,REAL-IP', "
      "'DOMAIN,x.fake.test,fake-ip', 'DOMAIN-SUFFIX,fake.test,real-ip', 'MATCH,fake-ip']}");
  EXPECT_TRUE(rules.passes("a.real.test"));
  EXPECT_FALSE(rules.passes("x.fake.test"));  // the first matching rule decides
  // y.fake.test misses the first two rules and stops at DOMAIN-SUFFIX,fake.test,real-ip, before
  // the closing MATCH could give it a fake address.
  EXPECT_TRUE(rules.passes("y.fake.test"));
  EXPECT_FALSE(rules.passes("other.test"));
}

// Follows the mode through to the mapping: a disabled section yields an enhancer but no mapping,
// an omitted enhanced-mode means redir-host, and only fake-ip brings a pool. The TTL depends on
// the mode too: in fake-ip mode a configured 0 is raised to 1 and 60 is kept, while normal mode
// reports 0.
TEST(BuildDns, EnhancerByMode) {
  auto enhancer = [](std::string_view yaml) {
    auto built = build_dns_enhancer(document(yaml), {});
    EXPECT_TRUE(built) << (built ? "" : built.error().message());
    return built ? std::move(*built) : DnsEnhancerBuild{};
  };
  auto off = enhancer("dns: {enable: false}");
  EXPECT_FALSE(off.mapping);
  EXPECT_FALSE(off.enhancer->is_enabled());
  auto redir = enhancer("dns: {enable: true}");
  EXPECT_EQ(redir.mapping->mode(), dns::EnhancedMode::RedirHost);
  EXPECT_FALSE(redir.mapping->fake_ip_pool());
  auto fake = enhancer("dns: {enable: true, enhanced-mode: fake-ip, fake-ip-ttl: 0, use-hosts: false}");
  ASSERT_TRUE(fake.mapping->fake_ip_pool());
  EXPECT_EQ(fake.mapping->fake_ip_pool()->lookup("a.test"), *base::IpAddr::parse("198.18.0.4"));
  EXPECT_EQ(fake.mapping->fake_ip_ttl(), 1);
  EXPECT_FALSE(fake.mapping->use_hosts());
  EXPECT_EQ(enhancer("dns: {enable: true, enhanced-mode: fake-ip, fake-ip-ttl: 60}").mapping->fake_ip_ttl(), 60);
  EXPECT_EQ(enhancer("dns: {enable: true, enhanced-mode: normal}").mapping->fake_ip_ttl(), 0);
}

std::string hosts_error(std::string_view yaml) {
  auto built = build_hosts(document(yaml).hosts);
  return built ? "" : built.error().message();
}

TEST(BuildHosts, Errors) {
  const struct {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"hosts: {a.test: b.test, b.test: a.test}", "b.test, there is a cycle in domain name mapping"},
      {"hosts: {a.test: b.test, b.test: c.test, c.test: a.test}", "c.test, there is a cycle in domain name mapping"},
      {"hosts: {a.test: a.test}", "a.test, there is a cycle in domain name mapping"},
      {"hosts: {'*.w.test': a.w.test, q.test: b.w.test}", "q.test, there is a cycle in domain name mapping"},
      {"hosts: {'+.w.test': x.test, x.test: y.w.test}", "x.test, there is a cycle in domain name mapping"},
      {"hosts: {~: 1.2.3.4}", "hosts key must be a scalar (string/number/bool)"},
      {"hosts: {a.test: 5}", "value format error, must be string or array"},
      {"hosts: {a.test: [1.2.3.4, x.test]}", "[1.2.3.4, x.test] is not a valid value"},
      {"hosts: {a.test: alpha}", "alpha is not a valid value"},
      {"hosts: {a.test: lan, b.test: [lan]}", ""},
      {"hosts: {'a..b': 1.2.3.4, c.test: 1.2.3.4}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(hosts_error(c.yaml), c.error);
  }
}

TEST(BuildHosts, TableFromTheSection) {
  auto empty = build_hosts(document("{}").hosts);
  ASSERT_TRUE(empty);
  // An empty section still yields a table with localhost in it. The second half of the test shows
  // that an entry in the document replaces this default, giving 127.0.0.2.
  EXPECT_EQ((*empty)->lookup("localhost", false)->value.ips.at(0).to_string(), "127.0.0.1");
  auto built = build_hosts(document(R"(
hosts:
  localhost: 127.0.0.2
  h.test: 10.1.2.3
  y.test: a.test
  12: 10.0.0.12
  true: 10.0.0.1
  '+.many.test': ['10.0.0.5', '::1']
)")
                               .hosts);
  ASSERT_TRUE(built) << built.error().message();
  const dns::Hosts& h = **built;
  EXPECT_EQ(h.lookup("localhost", false)->value.ips.at(0).to_string(), "127.0.0.2");
  EXPECT_EQ(h.lookup("h.test", false)->value.ips.at(0).to_string(), "10.1.2.3");
  auto alias = h.lookup("y.test", false);
  EXPECT_TRUE(alias->value.is_domain && !alias->exact);
  EXPECT_EQ(h.lookup("y.test", true)->value.domain, "a.test");
  // YAML reads the keys 12 and true as a number and a boolean; they are turned into text and found
  // as ordinary host names. A number as a value is refused instead, as the error table shows.
  EXPECT_EQ(h.lookup("12", false)->value.ips.at(0).to_string(), "10.0.0.12");
  EXPECT_EQ(h.lookup("true", false)->value.ips.at(0).to_string(), "10.0.0.1");
  EXPECT_EQ(h.lookup("x.many.test", false)->value.ips.size(), 2u);
  EXPECT_FALSE(build_hosts(document("hosts: {lan.test: [lan, 10.0.0.6]}").hosts));  // "lan" in a list is no address
}

TEST(BuildDns, PoliciesOverGeoSiteAndRuleSets) {
  testing::TempDir home;
  geodata::GeoData geo{constant::Path(home.path(), {}, false)};
  const auto site = geodata::encode_geosite_list(
      std::vector<geodata::GeoSiteEntry>{{"test", {{geodata::DomainKind::from_number(2), "site.test", {}}}}});
  testing::write_file(home.file("GeoSite.dat"), std::string(site.begin(), site.end()));
  auto rs = std::make_shared<rules::InlineRuleProvider>("rs", rules::RuleBehavior::Domain,
                                                        std::vector<std::string>{"+.rs.test"}, 0);
  io::set_rule_providers({{"rs", rs}});
  const config::RawConfig raw = document(R"(
dns:
  nameserver-policy:
    '+.p.test': 192.0.2.1
    'GEOSITE:test': 192.0.2.2
    'rule-set:rs': 192.0.2.3
    q.test: 192.0.2.4
)");
  auto policy = parse_nameserver_policy(raw.dns.nameserver_policy, {}, geo);
  ASSERT_TRUE(policy) << policy.error().message();
  // Matchers keep the order of the keys, so q.test cannot join the trie of '+.p.test': the GeoSite
  // and rule-set keys stand between them and end the first batch. One shared trie would let q.test
  // overtake both. The GEOSITE prefix is accepted in capitals.
  ASSERT_EQ(policy->matchers.size(), 4u);  // trie, GeoSite, rule set, trie
  auto any = [](std::size_t) { return true; };
  EXPECT_EQ(policy->match("p.test", any), 0u);
  EXPECT_EQ(policy->match("a.site.test", any), 1u);
  EXPECT_EQ(policy->match("in.rs.test", any), 2u);
  EXPECT_EQ(policy->match("q.test", any), 3u);
  EXPECT_FALSE(policy->match("other.test", any));
  // A name the trie refuses is still put to the other matchers.
  EXPECT_FALSE(policy->matchers[0]->lookup("x..p.test"));
  EXPECT_EQ(policy->matchers[2]->lookup("x..rs.test"), 2u);
  EXPECT_EQ(parse_nameserver_policy(
                document("dns: {nameserver-policy: {'geosite:none': 192.0.2.1}}").dns.nameserver_policy, {}, geo)
                .error()
                .message(),
            "DNS nameserver-policy geosite:none: list none not found");

  // The fake-IP filter's rule form looks at the rule sets' behaviour.
  auto cidr = std::make_shared<rules::InlineRuleProvider>("cidr", rules::RuleBehavior::IpCidr,
                                                          std::vector<std::string>{"10.0.0.0/8"}, 0);
  auto classic = std::make_shared<rules::InlineRuleProvider>("classic", rules::RuleBehavior::Classical,
                                                             std::vector<std::string>{"DOMAIN,c.test"}, 0);
  io::set_rule_providers({{"rs", rs}, {"classic", classic}});
  // cidr is in this list but is never registered with io, so the complaint about its IPCIDR
  // behaviour must come from the list handed to the builder.
  const std::vector<RuleProviderPtr> providers{rs, cidr, classic};
  // Puts the line under test at index 0, which is the position shown in the error text, and closes
  // with MATCH,fake-ip so that a name the rule set misses gets a fake address. A true result from
  // passes() is then due to the rule set alone.
  auto rule_filter = [&](const char* line) {
    config::RawDNS dns;
    dns.fake_ip_filter_mode = config::FakeIpFilterMode::Rule;
    dns.fake_ip_filter = {line, "MATCH,fake-ip"};
    return build_fake_ip_filter(dns, providers, geo);
  };
  EXPECT_EQ(
      rule_filter("RULE-SET,cidr,real-ip").error().message(),
      "dns.fake-ip-filter[0] [RULE-SET,cidr,real-ip] error: rule-set behavior is IPCIDR, must be domain or classical");
  auto classical = rule_filter("RULE-SET,classic,real-ip");
  ASSERT_TRUE(classical);
  EXPECT_TRUE(classical->passes("c.test"));
  auto domain = rule_filter("RULE-SET,rs,real-ip");
  ASSERT_TRUE(domain);
  EXPECT_TRUE(domain->passes("a.rs.test"));
  EXPECT_FALSE(domain->passes("a.other.test"));
  // The registry outlives this test's local providers, so it is emptied to keep later tests in the
  // same process from finding rs or classic.
  io::set_rule_providers({});
}

// The part after a colon is dropped only when the text holds a comma: 'a,b:c' gives a and b, but
// 'a:b' comes back whole. Empty pieces are kept, so an empty text gives one empty string and not
// an empty list.
TEST(BuildDns, SplitPolicyList) {
  EXPECT_EQ(split_policy_list("a,b:c"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(split_policy_list("a:b"), (std::vector<std::string>{"a:b"}));
  EXPECT_EQ(split_policy_list(""), (std::vector<std::string>{""}));
  EXPECT_EQ(split_policy_list("a,,b"), (std::vector<std::string>{"a", "", "b"}));
}

}  // namespace
}  // namespace vexa::hub
