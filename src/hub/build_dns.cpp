/*
 * Translates the document's DNS and hosts sections into the objects the resolver and the enhancer
 * run on. build_dns_config produces the nameserver groups with their policies and fallback
 * filters, build_dns_enhancer the fake-IP pools, filter and mode, and build_hosts the static name
 * table. They share helpers that parse one kind of entry each and return the first error with the
 * key or index it came from, so a bad entry stops the build instead of being dropped. Policies
 * refer to server lists by index, and their matchers are stored in document order.
 */
#include "hub/build_dns.hpp"

#include <algorithm>

#include "base/ipv6_probe.hpp"
#include "base/text.hpp"
#include "base/unicode_case.hpp"
#include "log/log.hpp"
#include "rules/parse.hpp"

namespace vexa::hub {

namespace {

using base::BaseError;
using base::fail;

// One tag taken off (config::untagged takes them all).
const config::Node& untagged_once(const config::Node& node) {
  // Returns a reference into the given node, so the document must outlive its use. A value under
  // two tags still comes back tagged and then fails the string checks of the callers.
  return node.kind() == config::Node::Kind::Tagged ? node.tagged_value() : node;
}

// A policy value: one nameserver text or a list of them.
base::Result<std::vector<std::string>> policy_servers(const config::Node& value) {
  const config::Node& v = untagged_once(value);
  if (v.is_string()) return std::vector<std::string>{std::string(v.as_string())};
  if (!v.is_seq()) return fail(BaseError::message("value must be a string or string list"));
  std::vector<std::string> out;
  // An empty list passes and gives no servers; what that means is left to the nameserver parser. A
  // single element that is not a string fails the whole value.
  for (const auto& item : v.items()) {
    const config::Node& i = untagged_once(item);
    if (!i.is_string()) return fail(BaseError::message("nameserver list element must be a string"));
    out.emplace_back(i.as_string());
  }
  return out;
}

// Plain patterns that follow one another share one trie.
class PolicyBuilder {
 public:
  explicit PolicyBuilder(dns::NameserverPolicy& out) : out_(out) {}
  // Moves the open trie to the end of the matcher list. It does nothing when no plain pattern is
  // pending, so calling it twice is harmless.
  void close_batch() {
    if (!batch_) return;
    out_.matchers.push_back(std::make_shared<dns::DomainTriePolicy>(std::move(*batch_)));
    batch_.reset();
  }
  // Opens a trie only when a pattern arrives, so that runs of special matchers leave no empty
  // tries between them.
  void insert(std::string_view pattern, std::size_t group) {
    if (!batch_) batch_.emplace();
    batch_->insert(pattern, group);
  }
  // Closes the open trie first, which keeps the matchers in the order of the document. Plain a,
  // then rule-set:x, then plain b gives three matchers: a trie with a, the rule set, and a second
  // trie with b. One trie for both would move b ahead of x.
  void add(std::size_t group, DomainMatcherPtr matcher) {
    close_batch();
    out_.matchers.push_back(std::make_shared<dns::MatcherPolicy>(group, std::move(matcher)));
  }

 private:
  dns::NameserverPolicy& out_;
  std::optional<routing::DomainTrie<std::size_t>> batch_;
};

bool is_ip_text(std::string_view text) { return base::IpAddr::parse_v4(text) || base::IpAddr::parse_v6(text); }

// The host of a nameserver URL, for the fake-IP filter: the authority
// without user information and port; none for an address literal.
std::optional<std::string> url_host_name(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view authority = url.substr(sep + 3);
  // When none of these characters occurs, the search gives npos and substr keeps the whole text.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Searches from the right, so an @ inside the user information does not cut the host short.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // A bracket opens an IPv6 literal, which has no name to return. It must be caught before the cut
  // at the first colon below, which would split the address.
  if (authority.starts_with('[')) return std::nullopt;
  std::string host = base::ascii_lower(authority.substr(0, authority.find(':')));
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty() || is_ip_text(host)) return std::nullopt;
  return host;
}

// Used when the filter mode is Rule, where each entry is a whole rule line with fake-ip or real-ip
// as its target. The rules keep the order of the entries.
base::Result<dns::FakeIpFilter> build_rule_filter(const config::RawDNS& dns,
                                                  const std::vector<RuleProviderPtr>& providers) {
  dns::FakeIpFilter filter;
  filter.filter_mode = dns::FakeIpFilterMode::Rule;
  for (std::size_t i = 0; i < dns.fake_ip_filter.size(); ++i) {
    const std::string& entry = dns.fake_ip_filter[i];
    // Built for each entry up front so that every error below names both the position and the text
    // of the entry.
    const std::string head = "dns.fake-ip-filter[" + std::to_string(i) + "] [" + entry + "] error: ";
    const rules::RuleLine line = rules::split_rule_line(entry, true);
    const std::string action = base::ascii_lower(line.target);
    if (action != "fake-ip" && action != "real-ip")
      return fail(BaseError::message(head + "invalid action '" + action + "', must be 'fake-ip' or 'real-ip'"));
    // The provider is looked up by exact name and its behavior checked before the rule is parsed.
    // IP ranges are refused, as only a name is at hand when this filter decides; a classical set
    // is accepted with a warning, since just its domain rules count.
    if (line.rule_type == "RULE-SET") {
      auto it = std::find_if(providers.begin(), providers.end(),
                             [&](const RuleProviderPtr& p) { return p->name() == line.payload; });
      if (it == providers.end()) return fail(BaseError::message(head + "rule-set '" + line.payload + "' not found"));
      if ((*it)->behavior() == rules::RuleBehavior::IpCidr)
        return fail(BaseError::message(head + "rule-set behavior is IPCIDR, must be domain or classical"));
      if ((*it)->behavior() == rules::RuleBehavior::Classical)
        log::emit_log(log::LogLevel::Warning,
                      line.payload + " provider is Classical, only matching domain rules in fake-ip-filter");
    }
    // The lower-cased action is passed as the rule's target, so a matching rule yields exactly
    // fake-ip or real-ip whatever case the document used.
    auto rule = rules::parse_rule(line.rule_type, line.payload, action, line.params, nullptr);
    if (!rule) return fail(BaseError::message(head + rule.error().to_string()));
    // Asked of the parsed rule, not of the written type, so any rule type that parses but is not
    // domain based is turned away here.
    if (!rules::rule_kind((*rule)->rule_type())->domain_based)
      return fail(BaseError::message(head + "rule type '" + line.rule_type +
                                     "' not supported, only domain-based rules allowed"));
    filter.rules.push_back(std::move(*rule));
  }
  return filter;
}

base::Result<routing::IpPrefix> fake_ip_range(std::string_view key, std::string_view text, bool want_v6) {
  auto prefix = routing::parse_ip_prefix(text);
  if (!prefix) return fail(BaseError::message(std::string(key) + " 解析失败: invalid IP address syntax"));
  // An address of the wrong family parses well, so the family is compared separately: an IPv4
  // prefix under the range6 key fails here.
  if (prefix->address.is_v6() != want_v6)
    return fail(BaseError::message(std::string(key) + (want_v6 ? " must be a IPv6 prefix" : " must be a IPv4 prefix")));
  return *prefix;
}

// The first option is false here and dns.respect_rules for the main group. The default,
// proxy-server and direct groups use this form, so their servers are parsed without respect-rules
// whatever the document says.
dns::NameserverParseOptions plain_options(const config::RawDNS& dns) { return {false, dns.prefer_h3}; }

// Splits whole seconds from the rest, so 1500 becomes 1 s plus 500 * 1000000 ns, and 0 gives a
// zero duration.
std::chrono::nanoseconds group_timeout(std::uint64_t ms) {
  return std::chrono::seconds(ms / 1000) + std::chrono::nanoseconds((ms % 1000) * 1000000);
}

// A group without fallback servers or filters.
base::Result<dns::NameserverGroupConfig> simple_group(const std::vector<std::string>& servers,
                                                      dns::NameserverPolicy policy, const config::RawDNS& dns) {
  auto main = dns::parse_nameservers(servers, plain_options(dns));
  if (!main) return std::unexpected(std::move(main.error()));
  dns::NameserverGroupConfig group;
  group.main = std::move(*main);
  group.policy = std::move(policy);
  group.timeout = group_timeout(dns.ipv6_timeout);
  // The group stores 32 bits, so a larger size is capped at the maximum; a plain cast would wrap
  // it to some small number.
  group.cache_size = static_cast<std::uint32_t>(std::min<std::size_t>(dns.cache_max_size, UINT32_MAX));
  return group;
}

// `default-nameserver` resolves the other servers' names, so it must not
// need a name resolved itself.
base::Result<void> check_default_nameservers(const std::vector<std::string>& entries) {
  if (entries.empty()) return fail(BaseError::message("default nameserver should have at least one nameserver"));
  for (const auto& entry : entries) {
    const std::string normalized = dns::normalize_nameserver_text(entry);
    const auto sep = normalized.find("://");
    // Text without a scheme counts as udp. The views point into normalized, which lives until the
    // end of this round of the loop.
    const std::string_view scheme = sep == std::string::npos ? "udp" : std::string_view(normalized).substr(0, sep);
    // This scheme carries no server address, so there is nothing to test for being a literal.
    if (scheme == "system") continue;
    std::string_view rest =
        sep == std::string::npos ? std::string_view(normalized) : std::string_view(normalized).substr(sep + 3);
    // Whatever follows the # is cut off before the host is tested.
    rest = rest.substr(0, rest.find('#'));
    // The port only completes the text for the host test. An entry without one gets 853 for tls
    // and quic, 443 for https and 53 otherwise.
    const std::string_view port = scheme == "tls" || scheme == "quic" ? "853" : scheme == "https" ? "443" : "53";
    if (!dns::host_is_ip_literal(dns::host_with_default_port(rest, port)))
      return fail(BaseError::message("default nameserver should be pure IP"));
  }
  return {};
}

}  // namespace

// Text without a comma comes back whole, colons included: "a:b" gives "a:b". With a comma,
// everything from the first colon on is dropped before splitting: "a,b:c" gives "a" and "b".
std::vector<std::string> split_policy_list(std::string_view text) {
  if (text.find(',') == std::string_view::npos) return {std::string(text)};
  text = text.substr(0, text.find(':'));
  std::vector<std::string> out;
  for (auto piece : base::split(text, ',')) out.emplace_back(piece);
  return out;
}

// Each key selects names and its value lists the servers for them. The servers become one group,
// and every matcher made from the key stores that group's index, so several patterns can share one
// list. A failure on any key gives up the whole policy.
base::Result<dns::NameserverPolicy> parse_nameserver_policy(const config::Node& mapping,
                                                            const dns::NameserverParseOptions& options,
                                                            geodata::GeoData& geo) {
  dns::NameserverPolicy out;
  PolicyBuilder builder(out);
  for (const auto& [key_node, value] : mapping.entries()) {
    const config::Node& key = untagged_once(key_node);
    if (!key.is_string()) return fail(BaseError::message("nameserver-policy key must be a string"));
    // Two spellings are kept: the lower-cased one is used for prefixes and matching, the written
    // one for the server error message.
    const std::string written(key.as_string());
    const std::string lower = base::ascii_lower(written);
    auto texts = policy_servers(value);
    // Folds a badly typed value and an unparsable server into one result, so both are reported
    // with the policy key in front.
    auto servers = texts ? dns::parse_nameservers(*texts, options)
                         : base::Result<std::vector<dns::NameserverSpec>>(std::unexpected(std::move(texts.error())));
    if (!servers) return fail(BaseError::message("nameserver-policy '" + written + "': " + servers.error().message()));
    // Read before the push, so it is the index the new group is about to get: 0 for the first key,
    // 1 for the second.
    const std::size_t group = out.groups.size();
    out.groups.push_back(std::move(*servers));
    if (lower.starts_with("geosite:")) {
      builder.close_batch();
      // The prefix geosite: has 8 characters. The key geosite:x,y therefore loads x and y and adds
      // two matchers, both pointing at the same group.
      for (const auto& code : split_policy_list(std::string_view(lower).substr(8))) {
        auto matcher = geo.load_geosite_matcher(code);
        if (!matcher)
          return fail(BaseError::message("DNS nameserver-policy geosite:" + code + ": " + matcher.error().text()));
        builder.add(group, geosite_domain_matcher(std::move(*matcher), true));
      }
    } else if (lower.starts_with("rule-set:")) {
      builder.close_batch();
      for (auto& name : split_policy_list(std::string_view(lower).substr(9)))
        builder.add(group, rule_set_domain_matcher(std::move(name), "dns.nameserver-policy"));
    } else {
      for (auto piece : base::split(lower, ',')) {
        // Checked before the insert, whose result is not looked at, so that an invalid domain is
        // reported instead of ignored.
        if (!routing::split_domain_labels(piece))
          return fail(
              BaseError::message("DNS ResoverRule invalid domain: " + std::string(piece) + " (invalid domain)"));
        builder.insert(piece, group);
      }
    }
  }
  // The last run of plain patterns is still in the builder at this point; without this call it
  // would be lost.
  builder.close_batch();
  return out;
}

// Gathers the tests that go with the fallback servers: domain tries and geosites into one list,
// country codes and address ranges into the other.
base::Result<FallbackFilter> build_fallback_filter(const config::RawDNS& dns, geodata::GeoData& geo) {
  FallbackFilter out;
  // Without fallback servers the filters have no use, so they are not even parsed and a mistake in
  // them raises no error.
  if (dns.fallback.empty()) return out;
  const config::RawFallbackFilter& f = dns.fallback_filter;
  if (!f.domain.empty()) {
    routing::DomainTrie<bool> trie;
    for (std::size_t i = 0; i < f.domain.size(); ++i) {
      if (!trie.insert(f.domain[i], true))
        return fail(BaseError::message("DNS FallbackDomain[" + std::to_string(i) + "] format error: invalid domain"));
    }
    out.domain.push_back(trie_domain_matcher(std::move(trie)));
  }
  if (f.geoip) {
    std::string code = base::unicode_lower(f.geoip_code);
    // Marks the geoip data as in use. The code lan is left out of this. Relaxed order is enough
    // for a flag that publishes no other data.
    if (code != "lan") rules::geodata_in_use().geoip.store(true, std::memory_order_relaxed);
    out.ip.push_back(geoip_code_matcher(std::move(code), "dns.fallback-filter"));
  }
  if (!f.ipcidr.empty()) {
    routing::IpCidrSet set;
    for (std::size_t i = 0; i < f.ipcidr.size(); ++i) {
      if (!set.add_cidr(f.ipcidr[i]))
        return fail(BaseError::message("DNS FallbackIP[" + std::to_string(i) +
                                       "] format error: invalid ipcidr: " + f.ipcidr[i]));
    }
    // Comes after the last range is added and before the set is moved into its matcher, so the
    // matcher works on the merged set.
    set.merge();
    out.ip.push_back(cidr_ip_matcher(std::move(set)));
  }
  if (!f.geosite.empty()) {
    log::emit_log(log::LogLevel::Warning,
                  "replace fallback-filter.geosite with nameserver-policy, it will be removed in the future");
    for (std::size_t i = 0; i < f.geosite.size(); ++i) {
      auto matcher = geo.load_geosite_matcher(f.geosite[i]);
      if (!matcher)
        return fail(BaseError::message("DNS FallbackGeosite[" + std::to_string(i) +
                                       "] format error: " + matcher.error().text()));
      out.domain.push_back(geosite_domain_matcher(std::move(*matcher), true));
    }
  }
  return out;
}

// Checks the required parts first, then builds the groups one by one. Optional groups stay unset
// in the result when the document lists no servers for them.
base::Result<dns::DnsConfig> build_dns_config(const config::RawConfig& raw, geodata::GeoData& geo) {
  const config::RawDNS& dns = raw.dns;
  dns::DnsConfig out;
  // A disabled section is returned as a default config without looking at the rest, so errors
  // inside it do not stop the apply.
  if (!dns.enable) return out;
  out.enable = true;
  if (dns.nameserver.empty())
    return fail(BaseError::message("if DNS configuration is turned on, NameServer cannot be empty"));
  // Comes before any group is parsed, because these servers resolve the host names of the others
  // and a name among them would have nothing to resolve it.
  if (auto checked = check_default_nameservers(dns.default_nameserver); !checked)
    return std::unexpected(std::move(checked.error()));

  auto default_group = simple_group(dns.default_nameserver, {}, dns);
  if (!default_group) return std::unexpected(std::move(default_group.error()));
  out.default_group = std::move(*default_group);

  // A policy without servers of its own is refused, since the names it does not match would have
  // nowhere to go.
  const bool proxy_policy = !dns.proxy_server_nameserver_policy.entries().empty();
  if (proxy_policy && dns.proxy_server_nameserver.empty())
    return fail(
        BaseError::message("disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set"));
  if (!dns.proxy_server_nameserver.empty()) {
    auto policy = parse_nameserver_policy(dns.proxy_server_nameserver_policy, plain_options(dns), geo);
    if (!policy) return std::unexpected(std::move(policy.error()));
    auto group = simple_group(dns.proxy_server_nameserver, std::move(*policy), dns);
    if (!group) return std::unexpected(std::move(group.error()));
    out.proxy_server_group = std::move(*group);
  }

  if (!dns.direct_nameserver.empty()) {
    dns::NameserverPolicy policy;
    // Unless the document asks for it, the direct group has an empty policy. When it does,
    // nameserver-policy is parsed here with the plain options and again below with the main ones,
    // so the two copies can differ in respect-rules.
    if (dns.direct_nameserver_follow_policy) {
      auto parsed = parse_nameserver_policy(dns.nameserver_policy, plain_options(dns), geo);
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      policy = std::move(*parsed);
    }
    auto group = simple_group(dns.direct_nameserver, std::move(policy), dns);
    if (!group) return std::unexpected(std::move(group.error()));
    out.direct_group = std::move(*group);
  }

  // The main servers, their fallback and the main policy are the ones parsed with the document's
  // respect-rules setting.
  const dns::NameserverParseOptions main_options{dns.respect_rules, dns.prefer_h3};
  auto filter = build_fallback_filter(dns, geo);
  if (!filter) return std::unexpected(std::move(filter.error()));
  auto policy = parse_nameserver_policy(dns.nameserver_policy, main_options, geo);
  if (!policy) return std::unexpected(std::move(policy.error()));
  auto main = dns::parse_nameservers(dns.nameserver, main_options);
  if (!main) return std::unexpected(std::move(main.error()));
  auto fallback = dns::parse_nameservers(dns.fallback, main_options);
  if (!fallback) return std::unexpected(std::move(fallback.error()));
  dns::NameserverGroupConfig& m = out.main_group;
  m.main = std::move(*main);
  m.fallback = std::move(*fallback);
  m.policy = std::move(*policy);
  m.fallback_domain_filters = std::move(filter->domain);
  m.fallback_ip_filters = std::move(filter->ip);
  m.timeout = group_timeout(dns.ipv6_timeout);
  // Reuses the value already capped for the default group, which came from the same setting.
  m.cache_size = out.default_group.cache_size;

  out.ipv6 = dns.ipv6;
  out.use_hosts = dns.use_hosts;
  out.prefer_h3 = dns.prefer_h3;
  out.respect_rules = dns.respect_rules;
  out.listen = dns.listen;
  out.listen_ipv6 = dns.listen_ipv6;
  return out;
}

base::Result<dns::FakeIpFilter> build_fake_ip_filter(const config::RawDNS& dns,
                                                     const std::vector<RuleProviderPtr>& providers,
                                                     geodata::GeoData& geo) {
  // In this mode the entries are rule lines, not domain patterns, so the list handling below, the
  // fallback names included, applies to the other modes only.
  if (dns.fake_ip_filter_mode == config::FakeIpFilterMode::Rule) return build_rule_filter(dns, providers);
  DomainListOptions options;
  options.rule_set_target = "dns.fake-ip-filter";
  // These callbacks supply the error wording, as build_domain_list takes its caller's key from the
  // options it is given.
  options.geosite_error = [](std::string_view code, const std::string& cause) {
    return "dns.fake-ip-filter geosite:" + std::string(code) + ": " + cause;
  };
  options.invalid_domain_error = [](std::string_view entry) {
    return "dns.fake-ip-filter invalid domain '" + std::string(entry) + "': invalid domain";
  };
  // The fallback servers' own names resolve for real: a fake address for
  // them would send the fallback queries into the tunnel.
  for (const auto& entry : dns.fallback) {
    const std::string normalized = dns::normalize_nameserver_text(entry);
    // Text without the separator is kept whole, so it equals none of the schemes below and is
    // skipped.
    const std::string_view scheme = std::string_view(normalized).substr(0, normalized.find("://"));
    static constexpr std::string_view kUrlSchemes[] = {"udp", "tcp", "tls", "https", "http", "quic"};
    if (std::find(std::begin(kUrlSchemes), std::end(kUrlSchemes), scheme) == std::end(kUrlSchemes)) continue;
    // Gives nothing for address literals, which need no lookup and hence no place in the filter.
    auto host = url_host_name(normalized);
    if (!host) continue;
    if (!options.trie.insert(*host, true))
      return fail(BaseError::message("dns.fallback nameserver hostname '" + *host + "' invalid: invalid domain"));
    // Records that the trie already holds names before build_domain_list adds the document's own
    // entries to it.
    options.seeded = true;
  }
  auto matchers = build_domain_list(dns.fake_ip_filter, std::move(options), geo);
  if (!matchers) return std::unexpected(std::move(matchers.error()));
  dns::FakeIpFilter filter;
  filter.filter_mode = dns.fake_ip_filter_mode;
  filter.matchers = std::move(*matchers);
  return filter;
}

// Has the shape in which build_dns_enhancer calls new_pool: one prefix in, a pool or an error out.
base::Result<std::shared_ptr<dns::FakeIpPool>> new_memory_fake_ip_pool(const routing::IpPrefix& range) {
  return dns::FakeIpPool::with_memory_store(range);
}

// A disabled section yields the no-op enhancer and a null second field, so callers can tell the
// two cases apart by that field. Pools and filter are built for fake-IP mode only.
base::Result<DnsEnhancerBuild> build_dns_enhancer(const config::RawConfig& raw,
                                                  const std::vector<RuleProviderPtr>& providers,
                                                  const FakeIpPoolFactory& new_pool, geodata::GeoData& geo) {
  const config::RawDNS& dns = raw.dns;
  if (!dns.enable) return DnsEnhancerBuild{std::make_shared<dns::NoopDnsEnhancer>(), nullptr};
  dns::DnsEnhancerOptions options;
  // An absent mode is read as Mapping, which falls to the default branch together with every value
  // other than Normal and FakeIp.
  switch (dns.enhanced_mode.value_or(constant::DnsMode::Mapping)) {
    case constant::DnsMode::Normal: options.mode = dns::EnhancedMode::Normal; break;
    case constant::DnsMode::FakeIp: options.mode = dns::EnhancedMode::FakeIp; break;
    default: options.mode = dns::EnhancedMode::RedirHost; break;
  }
  options.use_hosts = dns.use_hosts;
  // Zero in Normal mode; in the others at least 1, so a configured 0 or a negative number becomes
  // 1 while 30 stays 30.
  options.fake_ip_ttl = options.mode == dns::EnhancedMode::Normal ? 0 : std::max<std::int32_t>(1, dns.fake_ip_ttl);
  if (options.mode == dns::EnhancedMode::FakeIp) {
    // Left empty when the document turns IPv6 off or the host lacks it. The IPv6 range is then
    // neither parsed nor given a pool, so a bad value there goes unreported.
    const std::string range6 = raw.ipv6 && base::system_ipv6_available() ? dns.fake_ip_range6 : std::string();
    auto range =
        fake_ip_range("dns.fake-ip-range", dns.fake_ip_range.empty() ? "198.18.0.1/16" : dns.fake_ip_range, false);
    if (!range) return std::unexpected(std::move(range.error()));
    auto pool = new_pool(*range);
    if (!pool) return std::unexpected(std::move(pool.error()));
    options.fake_ip_pool = std::move(*pool);
    if (!range6.empty()) {
      auto r6 = fake_ip_range("dns.fake-ip-range6", range6, true);
      if (!r6) return std::unexpected(std::move(r6.error()));
      auto pool6 = new_pool(*r6);
      if (!pool6) return std::unexpected(std::move(pool6.error()));
      // The range is parsed and its pool made even when the DNS section has IPv6 off, so their
      // errors still surface; the pool is then simply not handed over.
      if (dns.ipv6) options.fake_ip_pool6 = std::move(*pool6);
    }
    auto filter = build_fake_ip_filter(dns, providers, geo);
    if (!filter) return std::unexpected(std::move(filter.error()));
    // Stored as a shared pointer to const, so the finished filter can be shared but not altered
    // through the options.
    options.fake_ip_filter = std::make_shared<const dns::FakeIpFilter>(std::move(*filter));
  }
  auto enhancer = std::make_shared<dns::DnsEnhancer>(std::move(options));
  // Both fields hold the same object, once as the general enhancer and once as the concrete one.
  return DnsEnhancerBuild{enhancer, enhancer};
}

namespace {

// A key or list element as its text: strings as they are, numbers as
// written, booleans as "true" / "false".
std::optional<std::string> scalar_key_text(const config::Node& node) {
  switch (node.kind()) {
    case config::Node::Kind::String: return std::string(node.as_string());
    case config::Node::Kind::Bool: return std::string(node.as_bool() ? "true" : "false");
    case config::Node::Kind::Int:
    case config::Node::Kind::UInt:
    case config::Node::Kind::Float: return config::scalar_text(node);
    default: return std::nullopt;
  }
}

// Brings both forms of a hosts value to a list of texts. Only the outer shape is judged here: a
// bare number fails, while the same number inside a list is turned into text.
base::Result<std::vector<std::string>> host_value_texts(const config::Node& value) {
  if (value.is_string()) return std::vector<std::string>{std::string(value.as_string())};
  if (!value.is_seq()) return fail(BaseError::message("value format error, must be string or array"));
  std::vector<std::string> texts;
  for (const auto& item : value.items()) {
    // No element is refused at this point. A null becomes the text null and a nested value its
    // description, which leaves dns::parse_host_value to judge the list and the error message to
    // show it.
    if (auto text = scalar_key_text(item)) texts.push_back(std::move(*text));
    else if (item.is_null()) texts.emplace_back("null");
    else texts.push_back(config::found_text(item));
  }
  return texts;
}

// Rebuilds the value for an error message: a plain string as it is, a list holding a and b as [a,
// b]. A string value always comes with exactly one text, so front() is valid.
std::string written_value(const config::Node& value, const std::vector<std::string>& texts) {
  if (value.is_string()) return texts.front();
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i > 0 ? ", " : "") + texts[i];
  return out + "]";
}

}  // namespace

// Builds a fresh table and hands it over only when each pair has been accepted or skipped; on an
// error the partial table is dropped with the function's locals.
base::Result<std::shared_ptr<dns::Hosts>> build_hosts(const config::Node& hosts) {
  auto table = std::make_shared<dns::Hosts>();
  // Put in before the document's pairs, so the name is known even when the section is empty.
  if (!table->insert("localhost", dns::HostValue::addresses({base::IpAddr::v4(127, 0, 0, 1)})))
    log::emit_log(log::LogLevel::Error, "insert localhost to host error: invalid domain");
  for (const auto& [key_node, value] : hosts.entries()) {
    auto key = scalar_key_text(key_node);
    if (!key) return fail(BaseError::message("hosts key must be a scalar (string/number/bool)"));
    auto texts = host_value_texts(value);
    if (!texts) return std::unexpected(std::move(texts.error()));
    if (texts->size() == 1 && texts->front() == "lan") {
      log::emit_log(log::LogLevel::Warning,
                    "[exec-iii] hosts \"" + *key + ": lan\" 接口地址展开延后（[L-HOSTS-LAN-DEFERRED]）；跳过该条");
      continue;
    }
    auto parsed = dns::parse_host_value(*texts);
    if (!parsed) return fail(BaseError::message(written_value(value, *texts) + " is not a valid value"));
    // Only a name pointing at another name can form a loop; addresses end a chain and skip the
    // walk.
    if (parsed->is_domain) {
      // Follow the chain through the pairs so far; a name met twice (this
      // key included) closes a loop the lookups could never leave.
      std::vector<std::string> visited{*key};
      std::string target = parsed->domain;
      // Each round either ends the walk or adds a name not met before. With a -> b in the table,
      // adding b -> a starts with b visited and target a, finds a -> b, and meets b again, so the
      // pair is refused. A name mapped to itself fails in the first round.
      while (true) {
        if (std::find(visited.begin(), visited.end(), target) != visited.end())
          return fail(BaseError::message(*key + ", there is a cycle in domain name mapping"));
        const dns::HostValue* next = table->find(target);
        // The chain ends at a name that is unknown so far or has addresses. A later pair that
        // extends it is checked when its own turn comes.
        if (next == nullptr || !next->is_domain) break;
        visited.push_back(std::move(target));
        target = next->domain;
      }
    }
    // Comes after the walk, so the walk sees earlier pairs only and a loop is caught at the pair
    // that closes it.
    table->insert(*key, std::move(*parsed));
  }
  return table;
}

}  // namespace vexa::hub
