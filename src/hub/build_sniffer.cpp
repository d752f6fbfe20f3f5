/*
 * Builds the sniffer settings from the raw section: protocol names become kinds with port ranges,
 * and list entries are sorted by prefix into matcher objects behind the DomainMatcher and
 * IpMatcher interfaces. Matchers backed by a rule wrap a real rule object and hand it a Metadata
 * with one field filled in, while plain entries gather in a single trie or CIDR set that is
 * appended last. Errors travel up as results, and the first one ends the build, so a caller gets
 * complete settings or none. The list builder for domains takes its error wording and starting
 * trie from the caller, which lets other sections reuse it.
 */
#include "hub/build_sniffer.hpp"

#include "base/text.hpp"
#include "base/unicode_case.hpp"
#include "routing/domain_trie.hpp"
#include "routing/ip_cidr_set.hpp"
#include "geodata/loader.hpp"
#include "rules/geo.hpp"
#include "rules/parse.hpp"
#include "rules/rule_set.hpp"

namespace vexa::hub {

namespace {

using DomainMatchers = std::vector<std::shared_ptr<const routing::DomainMatcher>>;
using IpMatchers = std::vector<std::shared_ptr<const routing::IpMatcher>>;

// Joins the texts with commas so that one parse covers them all: {"80", "8080-8880"} is parsed as
// "80,8080-8880". An element may therefore hold several ranges itself. The parser's plain text
// error is wrapped into a BaseError here.
base::Result<sniffer::PortRanges> parse_ports(const std::vector<std::string>& texts) {
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += ',';
    joined += texts[i];
  }
  auto ranges = sniffer::PortRanges::parse(joined);
  if (!ranges) return base::fail(base::BaseError::message(std::move(ranges.error())));
  return std::move(*ranges);
}

}  // namespace

std::optional<std::vector<std::string>> prefixed_pieces(std::string_view entry, std::string_view prefix) {
  // Only the first prefix.size() characters are compared, so "GeoSite:cn" passes for "geosite:".
  // The nullopt tells the caller to try the next prefix or treat the entry as plain.
  if (entry.size() < prefix.size() || !base::ascii_iequals(entry.substr(0, prefix.size()), prefix)) return std::nullopt;
  // With "geosite:cn,google:x" the value is first "cn,google:x", then "cn,google" after the cut at
  // the next colon, and the pieces are "cn" and "google". When there is no second colon, find
  // gives npos and substr keeps the whole value.
  std::string_view value = entry.substr(entry.find(':') + 1);
  value = value.substr(0, value.find(':'));
  std::vector<std::string> pieces;
  for (auto piece : base::split(value, ',')) pieces.emplace_back(piece);
  return pieces;
}

namespace {

// A RULE-SET rule asked about a record that holds only the host or only the
// address; no look-up is ever triggered.
class RuleSetProbe {
 public:
  RuleSetProbe(std::string provider, std::string list_name)
      : rule_(std::move(provider), std::move(list_name), false, true) {}
  // A fresh Metadata is made for each question, so nothing carries over from one call to the next.
  bool host(std::string_view name) const {
    constant::Metadata md;
    md.host = std::string(name);
    return rule_.match(md, rules::MatchHelper()).matched;
  }
  bool address(const base::IpAddr& ip) const {
    constant::Metadata md;
    md.destination_ip = ip;
    return rule_.match(md, rules::MatchHelper()).matched;
  }

 private:
  rules::RuleSetRule rule_;
};

// Holds its probe by value, so the matcher owns the rule it asks and needs nothing from the
// builder afterwards.
class RuleSetDomainMatcher final : public routing::DomainMatcher {
 public:
  explicit RuleSetDomainMatcher(RuleSetProbe probe) : probe_(std::move(probe)) {}
  bool matches(std::string_view host) const override { return probe_.host(host); }

 private:
  RuleSetProbe probe_;
};

class RuleSetIpMatcher final : public routing::IpMatcher {
 public:
  explicit RuleSetIpMatcher(RuleSetProbe probe) : probe_(std::move(probe)) {}
  bool matches(const base::IpAddr& ip) const override { return probe_.address(ip); }

 private:
  RuleSetProbe probe_;
};

class TrieDomainMatcher final : public routing::DomainMatcher {
 public:
  explicit TrieDomainMatcher(routing::DomainTrie<bool> trie) : trie_(std::move(trie)) {}
  // The stored bool is not read: finding a node with a value is the match, so an entry inserted
  // with false would match as well.
  bool matches(std::string_view host) const override { return trie_.search(host) != nullptr; }

 private:
  routing::DomainTrie<bool> trie_;
};

class GeoSiteDomainMatcher final : public routing::DomainMatcher {
 public:
  GeoSiteDomainMatcher(std::shared_ptr<const geodata::GeoSiteMatcher> matcher, bool plain)
      : matcher_(std::move(matcher)), plain_(plain) {}
  // Without plain_, the empty host is answered here and never reaches the GeoSite matcher.
  bool matches(std::string_view host) const override { return (plain_ || !host.empty()) && matcher_->matches(host); }

 private:
  std::shared_ptr<const geodata::GeoSiteMatcher> matcher_;
  bool plain_;
};

// The country test of a GEOIP rule ("lan" for the private ranges).
class GeoIpMatcher final : public routing::IpMatcher {
 public:
  GeoIpMatcher(std::string code, std::string list_name) : rule_(std::move(code), std::move(list_name), false, true) {}
  bool matches(const base::IpAddr& ip) const override {
    constant::Metadata md;
    md.destination_ip = ip;
    return rule_.match(md, rules::MatchHelper()).matched;
  }

 private:
  rules::GeoIpRule rule_;
};

class CidrIpMatcher final : public routing::IpMatcher {
 public:
  explicit CidrIpMatcher(routing::IpCidrSet set) : set_(std::move(set)) {}
  bool matches(const base::IpAddr& ip) const override { return set_.contains(ip); }

 private:
  routing::IpCidrSet set_;
};

// For list "force-domain" and entry "a..b" the text reads: sniffer force-domain 'a..b' format
// error: invalid domain.
base::BaseError list_error(std::string_view list, std::string_view entry, const std::string& cause) {
  return base::BaseError::message("sniffer " + std::string(list) + " '" + std::string(entry) +
                                  "' format error: " + cause);
}

}  // namespace

// The comparison uses an upper-cased copy, while the error quotes the name as it was given.
base::Result<sniffer::SnifferKind> parse_sniffer_kind(std::string_view name) {
  const std::string upper = base::unicode_upper(name);
  if (upper == "TLS") return sniffer::SnifferKind::Tls;
  if (upper == "HTTP") return sniffer::SnifferKind::Http;
  if (upper == "QUIC") return sniffer::SnifferKind::Quic;
  return base::fail(base::BaseError::message("not find the sniffer[" + std::string(name) + "]"));
}

DomainMatcherPtr trie_domain_matcher(routing::DomainTrie<bool> trie) {
  return std::make_shared<TrieDomainMatcher>(std::move(trie));
}

DomainMatcherPtr geosite_domain_matcher(std::shared_ptr<const geodata::GeoSiteMatcher> matcher, bool plain) {
  return std::make_shared<GeoSiteDomainMatcher>(std::move(matcher), plain);
}

DomainMatcherPtr rule_set_domain_matcher(std::string provider, std::string list_name) {
  return std::make_shared<RuleSetDomainMatcher>(RuleSetProbe(std::move(provider), std::move(list_name)));
}

// Passes the code on unchanged. Lower-casing and setting the geoip flag are done by
// build_ip_matchers for its own entries, not here.
IpMatcherPtr geoip_code_matcher(std::string code, std::string list_name) {
  return std::make_shared<GeoIpMatcher>(std::move(code), std::move(list_name));
}

IpMatcherPtr cidr_ip_matcher(routing::IpCidrSet set) { return std::make_shared<CidrIpMatcher>(std::move(set)); }

// Matchers come out in entry order, except that plain patterns share one trie at the end:
// {"a.com", "geosite:cn", "b.com"} gives the GeoSite matcher first, then a trie holding both
// domains. Options are taken by value because the trie inside is filled and then moved into the
// result. Both error callbacks must be set, as they are called without a check.
base::Result<DomainMatchers> build_domain_list(const std::vector<std::string>& entries, DomainListOptions options,
                                               geodata::GeoData& geo) {
  DomainMatchers out;
  routing::DomainTrie<bool>& trie = options.trie;
  // A seeded trie has to be kept even when the list adds no plain pattern. If it is neither seeded
  // nor added to, no trie matcher is made.
  bool any_plain = options.seeded;
  for (const auto& entry : entries) {
    if (auto codes = prefixed_pieces(entry, "geosite:")) {
      for (auto& code : *codes) {
        // One code that cannot be loaded fails the whole list, including matchers already made for
        // earlier codes.
        auto matcher = geo.load_geosite_matcher(code);
        if (!matcher) return base::fail(base::BaseError::message(options.geosite_error(code, matcher.error().text())));
        out.push_back(geosite_domain_matcher(std::move(*matcher)));
      }
    } else if (auto names = prefixed_pieces(entry, "rule-set:")) {
      for (auto& name : *names) out.push_back(rule_set_domain_matcher(std::move(name), options.rule_set_target));
    } else {
      if (!trie.insert(entry, true)) return base::fail(base::BaseError::message(options.invalid_domain_error(entry)));
      any_plain = true;
    }
  }
  if (any_plain) out.push_back(trie_domain_matcher(std::move(trie)));
  return out;
}

base::Result<DomainMatchers> build_domain_matchers(const std::vector<std::string>& entries, std::string_view list_name,
                                                   geodata::GeoData& geo) {
  DomainListOptions options;
  options.rule_set_target = std::string(list_name);
  // Both callbacks capture list_name by reference. That holds because build_domain_list calls them
  // only while it runs and returns no copy of them.
  options.geosite_error = [&](std::string_view code, const std::string& cause) {
    return "sniffer " + std::string(list_name) + " geosite:" + std::string(code) + ": " + cause;
  };
  options.invalid_domain_error = [&](std::string_view entry) {
    // Only the text is taken from the error, since build_domain_list wraps it into a BaseError
    // again.
    return list_error(list_name, entry, "invalid domain").message();
  };
  return build_domain_list(entries, std::move(options), geo);
}

base::Result<IpMatchers> build_ip_matchers(const std::vector<std::string>& entries, std::string_view list_name) {
  IpMatchers out;
  routing::IpCidrSet set;
  for (const auto& entry : entries) {
    if (auto codes = prefixed_pieces(entry, "geoip:")) {
      for (const auto& code : *codes) {
        // Lower-casing first makes "LAN" and "lan" the same code, so neither sets the geoip flag.
        // Any other code marks the GeoIP data as in use. The relaxed store is atomic but orders no
        // other memory, so readers must not infer anything else from the flag.
        std::string lower = base::unicode_lower(code);
        if (lower != "lan") rules::geodata_in_use().geoip.store(true, std::memory_order_relaxed);
        out.push_back(std::make_shared<GeoIpMatcher>(std::move(lower), std::string(list_name)));
      }
    } else if (auto names = prefixed_pieces(entry, "rule-set:")) {
      for (auto& name : *names)
        out.push_back(std::make_shared<RuleSetIpMatcher>(RuleSetProbe(std::move(name), std::string(list_name))));
    } else if (!set.add_cidr(entry)) {
      return base::fail(list_error(list_name, entry, "invalid ipcidr: " + entry));
    }
  }
  // Runs once, after the last range is in and before the set moves into its matcher, where it can
  // no longer change. A list without plain ranges adds no CIDR matcher.
  set.merge();
  if (!set.empty()) out.push_back(std::make_shared<CidrIpMatcher>(std::move(set)));
  return out;
}

base::Result<sniffer::SnifferSettings> build_sniffer_settings(const config::RawSniffer& raw) {
  sniffer::SnifferSettings settings;
  // The two forms are not combined: once `sniff` has an entry, `sniffing` and the port whitelist
  // are not even parsed. If both are empty, the settings have no protocol entries.
  if (!raw.sniff.empty()) {
    for (const auto& [name, entry] : raw.sniff) {
      auto ports = parse_ports(entry.ports);
      if (!ports) return std::unexpected(std::move(ports.error()));
      auto kind = parse_sniffer_kind(name);
      if (!kind) return std::unexpected(std::move(kind.error()));
      // The entry's own override wins when it is set, even if it is false; otherwise the section's
      // value applies.
      settings.entries.push_back({sniffer::sniff_ports_or_default(*kind, std::move(*ports)),
                                  entry.override_destination.value_or(raw.override_destination)});
    }
  } else if (!raw.sniffing.empty()) {
    auto ports = parse_ports(raw.port_whitelist);
    if (!ports) return std::unexpected(std::move(ports.error()));
    for (const auto& name : raw.sniffing) {
      auto kind = parse_sniffer_kind(name);
      if (!kind) return std::unexpected(std::move(kind.error()));
      // The ports are copied, not moved, because every protocol in this form uses the same
      // whitelist.
      settings.entries.push_back({sniffer::sniff_ports_or_default(*kind, *ports), raw.override_destination});
    }
  }
  // The lists are checked whatever raw.enable says, so a bad entry fails the build even when
  // sniffing is switched off. The order here decides which error is reported when several lists
  // are bad.
  auto force = build_domain_matchers(raw.force_domain, "force-domain");
  if (!force) return std::unexpected(std::move(force.error()));
  auto skip_src = build_ip_matchers(raw.skip_src_address, "skip-src-address");
  if (!skip_src) return std::unexpected(std::move(skip_src.error()));
  auto skip_dst = build_ip_matchers(raw.skip_dst_address, "skip-dst-address");
  if (!skip_dst) return std::unexpected(std::move(skip_dst.error()));
  auto skip_domain = build_domain_matchers(raw.skip_domain, "skip-domain");
  if (!skip_domain) return std::unexpected(std::move(skip_domain.error()));
  settings.force_domain = std::move(*force);
  settings.skip_src_address = std::move(*skip_src);
  settings.skip_dst_address = std::move(*skip_dst);
  settings.skip_domain = std::move(*skip_domain);
  settings.enable = raw.enable;
  settings.force_dns_mapping = raw.force_dns_mapping;
  settings.parse_pure_ip = raw.parse_pure_ip;
  return settings;
}

}  // namespace vexa::hub
