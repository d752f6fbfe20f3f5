/*
 * Turns rule text into rule objects. split_rule_line cuts a line into type, payload, target and
 * parameters, guided by the payload form in the kKinds table; parse_rule_at then finds the same
 * table row, checks the payload and nesting depth, and calls the row's factory. The logic
 * factories go through parse_logic_payload, which splits the bracketed groups and calls
 * parse_rule_at again one level deeper. Factories report failure as plain text, which
 * parse_rule_at wraps in a RuleParseError. The geodata factories also raise flags in the
 * process-wide geodata_in_use.
 */
#include "rules/parse.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/ip.hpp"
#include "base/text.hpp"
#include "base/unicode_case.hpp"
#include "constant/int_ranges.hpp"
#include "constant/metadata.hpp"
#include "regex/regex.hpp"
#include "routing/ip_cidr_set.hpp"
#include "rules/domain.hpp"
#include "rules/geo.hpp"
#include "rules/inbound.hpp"
#include "rules/ip_cidr.hpp"
#include "rules/ip_suffix.hpp"
#include "rules/logic.hpp"
#include "rules/match.hpp"
#include "rules/network.hpp"
#include "rules/number.hpp"
#include "rules/port.hpp"
#include "rules/process.hpp"
#include "rules/rule_set.hpp"

namespace vexa::rules {

namespace {

using Built = std::expected<std::unique_ptr<Rule>, std::string>;

// Rebuilds the text of fields first up to, but not including, last. The fields were trimmed when
// the line was split, so "a, b" comes back as "a,b"; an empty range gives an empty string.
std::string join(const std::vector<std::string_view>& fields, std::size_t first, std::size_t last) {
  std::string out;
  for (std::size_t i = first; i < last; ++i) {
    if (i > first) out += ',';
    out += fields[i];
  }
  return out;
}

template <class R, class... Args>
Built make(Args&&... args) {
  // The explicit pointer to Rule lets each factory return its own class through the common Built
  // type. Constructors have no error path here, so factories check their input before calling
  // this.
  return std::unique_ptr<Rule>(std::make_unique<R>(std::forward<Args>(args)...));
}

// The written ranges with every bound checked against `max`; a wider number
// is a parse failure like any other.
template <std::unsigned_integral T>
std::expected<constant::IntRanges<T>, std::string> parse_ranges(std::string_view text, std::uint64_t max) {
  // The text is parsed twice: first into items whose bounds can be compared with max, then into
  // ranges of T. A port of 65536 is therefore refused here, before the narrower type is involved.
  auto items = constant::detail::parse_int_range_items(text);
  if (!items) return std::unexpected(std::move(items.error()));
  for (const auto& [a, b] : *items)
    if (a > max || b > max) return std::unexpected(std::string("intRanges error"));
  return constant::IntRanges<T>::parse(text);
}

Built new_port_rule(RuleType type, std::string_view payload, std::string_view target) {
  auto ranges = parse_ranges<std::uint16_t>(payload, 0xFFFF);
  if (!ranges) return std::unexpected("payloadRule error, " + ranges.error());
  // An empty list stands for every value, which the DSCP and UID rules accept; a port rule must
  // name at least one port.
  if (ranges->empty()) return std::unexpected(std::string("payloadRule error"));
  return make<PortRule>(type, std::move(*ranges), std::string(payload), std::string(target));
}

Built new_dscp_rule(std::string_view payload, std::string_view target) {
  auto items = constant::detail::parse_int_range_items(payload);
  // The bounds are checked here and not through parse_ranges, because this kind has its own
  // message. The limit of 63 also fits the 8-bit range type used below.
  if (!items) return std::unexpected(std::move(items.error()));
  for (const auto& [a, b] : *items)
    if (a > 63 || b > 63) return std::unexpected(std::string("DSCP couldn't be negative or exceed 63"));
  auto ranges = constant::IntRanges<std::uint8_t>::parse(payload);
  if (!ranges) return std::unexpected(std::move(ranges.error()));
  return make<DscpRule>(std::move(*ranges), std::string(payload), std::string(target));
}

Built new_uid_rule(std::string_view payload, std::string_view target) {
  // An empty list passes and stands for every uid, though UidRule::match still refuses a uid of 0.
  auto ranges = parse_ranges<std::uint32_t>(payload, 0xFFFFFFFFu);
  if (!ranges) return std::unexpected(std::move(ranges.error()));
  return make<UidRule>(std::move(*ranges), std::string(payload), std::string(target));
}

std::expected<std::vector<std::string>, std::string> split_name_list(std::string_view payload,
                                                                     std::string_view empty_message) {
  std::vector<std::string> names;
  // One empty piece rejects the whole list: "a/ b" gives "a" and "b", while "a//b" fails with the
  // caller's message.
  for (std::string_view piece : base::split(payload, '/')) {
    piece = base::trim_unicode_space(piece);
    if (piece.empty()) return std::unexpected(std::string(empty_message));
    names.emplace_back(piece);
  }
  return names;
}

Built new_intype_rule(std::string_view payload, std::string_view target) {
  auto names = split_name_list(payload, "in type couldn't be empty");
  if (!names) return std::unexpected(std::move(names.error()));
  std::vector<constant::InboundType> types;
  for (const auto& name : *names) {
    const std::string upper = base::unicode_upper(name);
    // SOCKS covers both protocol versions, so one name adds two types and skips the single-type
    // lookup below.
    if (upper == "SOCKS") {
      types.push_back(constant::InboundType::Socks4);
      types.push_back(constant::InboundType::Socks5);
      continue;
    }
    const auto type = constant::parse_inbound_type(upper);
    if (!type) return std::unexpected("unknown type: " + upper);
    types.push_back(*type);
  }
  // The payload is the whole text in upper case, with inner spaces kept, although the names were
  // trimmed for the lookup.
  return make<InTypeRule>(std::move(types), base::unicode_upper(payload), std::string(target));
}

Built new_name_list_rule(RuleType type, std::string_view payload, std::string_view target) {
  auto names =
      split_name_list(payload, type == RuleType::InUser ? "in user couldn't be empty" : "in name couldn't be empty");
  if (!names) return std::unexpected(std::move(names.error()));
  // The rule gets both the trimmed names, for matching, and the untouched text, for display.
  return make<InNameListRule>(type, std::move(*names), std::string(payload), std::string(target));
}

Built new_network_rule(std::string_view payload, std::string_view target) {
  // Upper-casing first makes the comparison ignore letter case, so "tcp" and "Tcp" are both
  // accepted.
  const std::string upper = base::unicode_upper(payload);
  if (upper == "TCP") return make<NetworkRule>(constant::NetworkKind::Tcp, std::string(target));
  if (upper == "UDP") return make<NetworkRule>(constant::NetworkKind::Udp, std::string(target));
  return std::unexpected(std::string("unsupported network type, only TCP/UDP"));
}

Built new_geosite_rule(std::string_view payload, std::string_view target) {
  // The flag goes up before the payload is checked, so it stays set even when this call returns an
  // error.
  geodata_in_use().geosite.store(true, std::memory_order_relaxed);
  if (payload == "!") return std::unexpected(std::string("country code could not be empty"));
  std::string_view rest = payload;
  if (rest.starts_with('!')) rest.remove_prefix(1);
  const std::string lower = base::unicode_lower(rest);
  // Only the list name is checked, without a leading "!" and anything from the first "@" on:
  // "!CN@ads" is reduced to "cn". With no "@", find returns npos and substr keeps the whole text.
  // The rule itself receives the payload as written.
  const std::string_view list_name = base::trim_unicode_space(std::string_view(lower).substr(0, lower.find('@')));
  if (list_name.empty()) return std::unexpected("empty listname in rule: " + lower);
  return make<GeoSiteRule>(std::string(payload), std::string(target));
}

Built new_logic_rule(RuleType type, std::string_view payload, std::string_view target, int depth) {
  auto inner = parse_logic_payload(payload, depth);
  if (!inner) return std::unexpected(std::move(inner.error()));
  const std::string_view glue = type == RuleType::And ? " && " : " || ";
  std::string text = "(";
  for (std::size_t i = 0; i < inner->size(); ++i) {
    if (i > 0) text += glue;
    const Rule& r = *(*inner)[i];
    text += "(";
    text += rule_type_name(r.rule_type());
    text += ",";
    text += r.payload();
    text += ")";
  }
  text += ")";
  return make<LogicRule>(type, std::move(text), std::string(target), std::move(*inner));
}

Built new_not_rule(std::string_view payload, std::string_view target, int depth) {
  auto inner = parse_logic_payload(payload, depth);
  if (!inner) return std::unexpected(std::move(inner.error()));
  // LogicRule::match looks only at the first inner rule for Not, so a second one would be silently
  // ignored if it were let through.
  if (inner->size() != 1) return std::unexpected(std::string("not rule must contain one rule"));
  const Rule& r = *inner->front();
  // For "((NETWORK,UDP))" this gives "(!(Network,udp))".
  std::string text = "(!(" + std::string(rule_type_name(r.rule_type())) + "," + r.payload() + "))";
  return make<LogicRule>(RuleType::Not, std::move(text), std::string(target), std::move(*inner));
}

Built new_sub_rule(std::string_view payload, std::string_view target, std::weak_ptr<const SubRuleTable> table,
                   int depth) {
  // The condition is written with a single pair of brackets, but parse_logic_payload skips a group
  // that spans the whole text. The extra pair turns "(NETWORK,TCP)" into "((NETWORK,TCP))";
  // without it the condition would be skipped and the list would come back empty.
  auto inner = parse_logic_payload("(" + std::string(payload) + ")", depth);
  if (!inner) return std::unexpected(std::move(inner.error()));
  if (inner->size() != 1) return std::unexpected(std::string("Sub-Rule rule must contain one rule"));
  // The target is the name of the set to run, and the payload stays as written, without the added
  // brackets.
  return make<LogicRule>(std::string(payload), std::string(target), std::move(*inner), std::move(table));
}

// What every factory of the rule table gets.
struct KindArgs {
  // The two views are borrowed from the caller, so a factory copies whatever its rule has to keep.
  std::string_view payload;
  std::string_view target;
  RuleParams flags;
  // Null for rules inside a logic payload. Being a reference, it is valid only during the factory
  // call.
  const std::shared_ptr<const SubRuleTable>& sub_rules;
  // Nesting level of the rule being built, 1 for a top-level rule; the logic factories pass it on
  // to parse_logic_payload.
  int depth;
};

// Shared by the prefix and suffix kinds, which use the same "address/length" notation. For a
// prefix the length counts leading bits, for a suffix trailing ones.
Built compile_cidr(const KindArgs& a, bool source, bool no_resolve, bool suffix) {
  const auto net = routing::parse_ip_prefix(a.payload);
  if (!net) return std::unexpected(std::string("payloadRule error"));
  if (suffix)
    return make<IpSuffixRule>(net->address, net->length, std::string(a.payload), std::string(a.target), source,
                              no_resolve);
  // IpNetwork::make returns none for a length above the family's width, so the dereference relies
  // on parse_ip_prefix having bounded the length.
  return make<IpCidrRule>(*IpNetwork::make(net->address, net->length), std::string(a.target), source, no_resolve);
}

template <RuleType Kind, bool WithPattern>
Built new_process_rule(const KindArgs& a) {
  // Stays empty for the plain and wildcard kinds. The regex kinds compile here, so a bad pattern
  // fails when the rule is parsed and not when it is matched.
  std::optional<regex::Regex> compiled;
  if constexpr (WithPattern) {
    auto re = regex::Regex::compile_caseless(a.payload);
    if (!re) return std::unexpected(std::move(re.error()));
    compiled = std::move(*re);
  }
  return make<ProcessRule>(Kind, std::string(a.payload), std::move(compiled), std::string(a.target));
}

template <class R>
Built new_lower_domain_rule(const KindArgs& a) {
  // Lower-cases the payload once, at build time, for the four domain kinds whose payload is not a
  // regex.
  return make<R>(base::unicode_lower(a.payload), std::string(a.target));
}

template <bool Src>
Built new_geoip_rule(const KindArgs& a) {
  std::string code = base::unicode_lower(a.payload);
  // The code "lan" leaves the flag alone; any other code marks the GeoIP data as needed. The
  // comparison works for "LAN" too, as the code is already in lower case.
  if (code != "lan") geodata_in_use().geoip.store(true, std::memory_order_relaxed);
  return make<GeoIpRule>(std::move(code), std::string(a.target), Src || a.flags.source, Src || a.flags.no_resolve);
}

template <bool Src>
Built new_asn_rule(const KindArgs& a) {
  // Unlike GEOIP there is no exempt value, so any ASN rule raises the flag.
  geodata_in_use().asn.store(true, std::memory_order_relaxed);
  return make<IpAsnRule>(std::string(a.payload), std::string(a.target), Src || a.flags.source,
                         Src || a.flags.no_resolve);
}

// The source kinds match the source address and never resolve.
template <bool Src, bool Suffix>
Built new_cidr_rule(const KindArgs& a) {
  // A "src" parameter on the plain kind sets the same two flags as the source kind does. Since
  // IpCidrRule and IpSuffixRule derive their type from the source flag, an IP-CIDR line with "src"
  // reports itself as SrcIPCIDR.
  return compile_cidr(a, Src || a.flags.source, Src || a.flags.no_resolve, Suffix);
}

Built new_domain_regex_rule(const KindArgs& a) {
  // The pattern is compiled without regard to case instead of being lower-cased like the other
  // domain payloads, since lower-casing would change escapes such as \D into \d.
  auto re = regex::Regex::compile_caseless(a.payload);
  if (!re) return std::unexpected(std::move(re.error()));
  return make<DomainRegexRule>(std::move(*re), std::string(a.payload), std::string(a.target));
}

Built new_sub_rule_kind(const KindArgs& a) {
  // The check comes first because the rule holds the table only through a weak pointer, and a null
  // one could never be locked when matching.
  if (!a.sub_rules) return std::unexpected(std::string("SUB-RULE requires sub-rule context"));
  return new_sub_rule(a.payload, a.target, a.sub_rules, a.depth);
}

using Factory = Built (*)(const KindArgs&);

// Couples the public description of a kind with the function that builds it. rule_kind and
// find_rule_kind hand out pointers into the table of these rows, which stay valid for the whole
// program.
struct KindRow {
  RuleKind kind;
  Factory build;
};

using T = RuleType;
using F = PayloadForm;

// Rows in the order of the enumeration, which the checks below hold it to.
constexpr std::array<KindRow, kRuleTypeCount> kKinds = {{
    {{T::Domain, "DOMAIN", "", "Domain", F::Field, true}, &new_lower_domain_rule<DomainRule>},
    {{T::DomainSuffix, "DOMAIN-SUFFIX", "", "DomainSuffix", F::Field, true}, &new_lower_domain_rule<DomainSuffixRule>},
    {{T::DomainKeyword, "DOMAIN-KEYWORD", "", "DomainKeyword", F::Field, true},
     &new_lower_domain_rule<DomainKeywordRule>},
    {{T::DomainRegex, "DOMAIN-REGEX", "", "DomainRegex", F::Rest, true}, &new_domain_regex_rule},
    {{T::DomainWildcard, "DOMAIN-WILDCARD", "", "DomainWildcard", F::Field, true},
     &new_lower_domain_rule<DomainWildcardRule>},
    {{T::GeoSite, "GEOSITE", "", "GeoSite", F::Field, true},
     [](const KindArgs& a) { return new_geosite_rule(a.payload, a.target); }},
    {{T::GeoIP, "GEOIP", "", "GeoIP", F::Field, false}, &new_geoip_rule<false>},
    {{T::SrcGeoIP, "SRC-GEOIP", "", "SrcGeoIP", F::Field, false}, &new_geoip_rule<true>},
    {{T::IPASN, "IP-ASN", "", "IPASN", F::Field, false}, &new_asn_rule<false>},
    {{T::SrcIPASN, "SRC-IP-ASN", "", "SrcIPASN", F::Field, false}, &new_asn_rule<true>},
    {{T::IPCIDR, "IP-CIDR", "IP-CIDR6", "IPCIDR", F::Field, false}, &new_cidr_rule<false, false>},
    {{T::SrcIPCIDR, "SRC-IP-CIDR", "", "SrcIPCIDR", F::Field, false}, &new_cidr_rule<true, false>},
    {{T::IPSuffix, "IP-SUFFIX", "", "IPSuffix", F::Field, false}, &new_cidr_rule<false, true>},
    {{T::SrcIPSuffix, "SRC-IP-SUFFIX", "", "SrcIPSuffix", F::Field, false}, &new_cidr_rule<true, true>},
    {{T::SrcPort, "SRC-PORT", "", "SrcPort", F::Field, false},
     [](const KindArgs& a) { return new_port_rule(T::SrcPort, a.payload, a.target); }},
    {{T::DstPort, "DST-PORT", "", "DstPort", F::Field, false},
     [](const KindArgs& a) { return new_port_rule(T::DstPort, a.payload, a.target); }},
    {{T::InPort, "IN-PORT", "", "InPort", F::Field, false},
     [](const KindArgs& a) { return new_port_rule(T::InPort, a.payload, a.target); }},
    {{T::DSCP, "DSCP", "", "DSCP", F::Field, false},
     [](const KindArgs& a) { return new_dscp_rule(a.payload, a.target); }},
    {{T::InUser, "IN-USER", "", "InUser", F::Field, false},
     [](const KindArgs& a) { return new_name_list_rule(T::InUser, a.payload, a.target); }},
    {{T::InName, "IN-NAME", "", "InName", F::Field, false},
     [](const KindArgs& a) { return new_name_list_rule(T::InName, a.payload, a.target); }},
    {{T::InType, "IN-TYPE", "", "InType", F::Field, false},
     [](const KindArgs& a) { return new_intype_rule(a.payload, a.target); }},
    {{T::ProcessName, "PROCESS-NAME", "", "ProcessName", F::Field, false}, &new_process_rule<T::ProcessName, false>},
    {{T::ProcessPath, "PROCESS-PATH", "", "ProcessPath", F::Field, false}, &new_process_rule<T::ProcessPath, false>},
    {{T::ProcessNameRegex, "PROCESS-NAME-REGEX", "", "ProcessNameRegex", F::Rest, false},
     &new_process_rule<T::ProcessNameRegex, true>},
    {{T::ProcessPathRegex, "PROCESS-PATH-REGEX", "", "ProcessPathRegex", F::Rest, false},
     &new_process_rule<T::ProcessPathRegex, true>},
    {{T::ProcessNameWildcard, "PROCESS-NAME-WILDCARD", "", "ProcessNameWildcard", F::Field, false},
     &new_process_rule<T::ProcessNameWildcard, false>},
    {{T::ProcessPathWildcard, "PROCESS-PATH-WILDCARD", "", "ProcessPathWildcard", F::Field, false},
     &new_process_rule<T::ProcessPathWildcard, false>},
    {{T::RuleSet, "RULE-SET", "", "RuleSet", F::Field, true},
     [](const KindArgs& a) {
       return make<RuleSetRule>(std::string(a.payload), std::string(a.target), a.flags.source, a.flags.no_resolve);
     }},
    {{T::Network, "NETWORK", "", "Network", F::Field, false},
     [](const KindArgs& a) { return new_network_rule(a.payload, a.target); }},
    {{T::Uid, "UID", "", "Uid", F::Field, false}, [](const KindArgs& a) { return new_uid_rule(a.payload, a.target); }},
    {{T::SubRules, "SUB-RULE", "", "SubRules", F::Nested, false}, &new_sub_rule_kind},
    {{T::Match, "MATCH", "", "Match", F::None, true},
     [](const KindArgs& a) { return make<MatchRule>(std::string(a.target)); }},
    {{T::And, "AND", "", "AND", F::Nested, false},
     [](const KindArgs& a) { return new_logic_rule(T::And, a.payload, a.target, a.depth); }},
    {{T::Or, "OR", "", "OR", F::Nested, false},
     [](const KindArgs& a) { return new_logic_rule(T::Or, a.payload, a.target, a.depth); }},
    {{T::Not, "NOT", "", "NOT", F::Nested, false},
     [](const KindArgs& a) { return new_not_rule(a.payload, a.target, a.depth); }},
}};

// Each row sits at its type's value, builds, and has names no other row uses.
constexpr bool kinds_well_formed() {
  // Runs at compile time, so comparing each row with all earlier ones costs nothing when the
  // program runs.
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    const RuleKind& k = kKinds[i].kind;
    // rule_kind indexes the table by enumerator value and depends on this match of position and
    // type. A type without a row leaves a value-initialized entry at the end, whose null factory
    // fails here as well.
    if (static_cast<std::size_t>(k.type) != i || kKinds[i].build == nullptr) return false;
    if (k.config_name.empty() || k.display_name.empty()) return false;
    for (std::size_t j = 0; j < i; ++j) {
      const RuleKind& o = kKinds[j].kind;
      // Names and aliases share one lookup in find_row, so a name may not equal another row's
      // alias either. Empty aliases are skipped, as many rows have none.
      for (std::string_view name : {k.config_name, k.config_alias})
        if (!name.empty() && (name == o.config_name || name == o.config_alias)) return false;
      if (k.display_name == o.display_name) return false;
    }
  }
  return true;
}
// Adding, moving or renaming a kind without keeping the table consistent stops the build here.
static_assert(kinds_well_formed());

// The comparison is exact, so callers pass the type in upper case, as split_rule_line produces it.
// "IP-CIDR6" finds the IP-CIDR row through its alias. The check for an empty alias keeps an empty
// type from matching the first row that has none.
const KindRow* find_row(std::string_view config_name) {
  for (const KindRow& row : kKinds)
    if (row.kind.config_name == config_name || (!row.kind.config_alias.empty() && row.kind.config_alias == config_name))
      return &row;
  return nullptr;
}

RuleResult parse_rule_at(std::string_view type, std::string_view payload, std::string_view target,
                         const std::vector<std::string>& params, const std::shared_ptr<const SubRuleTable>& sub_rules,
                         int depth) {
  using K = RuleParseError::Kind;
  const KindRow* row = find_row(type);
  // An unknown type is treated as one that needs a payload. Without a payload it is therefore
  // reported as missing parameters, and only with one as unsupported.
  const PayloadForm form = row ? row->kind.payload : PayloadForm::Field;
  if (payload.empty() && form != PayloadForm::None)
    return std::unexpected(RuleParseError{K::MissingParams, std::string(type)});
  // Only nested kinds are held to the limit, so a plain rule may still sit one level below the
  // deepest logic rule. Checking before the factory runs is what bounds the recursion.
  if (form == PayloadForm::Nested && depth > kMaxLogicDepth)
    return std::unexpected(RuleParseError{K::Message, "recursion limit exceeded"});
  if (!row) return std::unexpected(RuleParseError{K::Unsupported, std::string(type)});
  // The argument struct is a temporary that lives until the factory returns, which is long enough
  // for its views and reference.
  Built built = row->build(KindArgs{payload, target, parse_rule_params(params), sub_rules, depth});
  if (!built) return std::unexpected(RuleParseError{K::Message, std::move(built.error())});
  return std::move(*built);
}

}  // namespace

// Splits at every comma first, then decides by payload form which fields belong together. Missing
// fields stay empty and are left for parse_rule_at to judge. With needs_target false, as for rules
// inside a logic payload, no field is taken as the target.
RuleLine split_rule_line(std::string_view line, bool needs_target) {
  std::vector<std::string_view> fields;
  for (std::string_view f : base::split(line, ',')) fields.push_back(base::trim(f, " "));
  RuleLine out;
  // Upper-casing here lets the exact lookup in find_rule_kind accept any letter case.
  out.rule_type = base::unicode_upper(fields[0]);
  if (fields.size() == 1) return out;
  const RuleKind* kind = find_rule_kind(out.rule_type);
  const PayloadForm form = kind ? kind->payload : PayloadForm::Field;
  if (form == PayloadForm::None) {
    // A kind without payload has its target in the second field, whatever needs_target says; later
    // fields are dropped.
    out.target = fields[1];
    return out;
  }
  if (form == PayloadForm::Rest || form == PayloadForm::Nested) {
    // The payload itself may contain commas, so the target is taken from the end:
    // "DOMAIN-REGEX,a{1,3},X" gives the target "X" and the payload "a{1,3}". Such kinds have no
    // parameters. With only two fields the second becomes the target and the payload stays empty.
    if (needs_target) {
      out.target = fields.back();
      out.payload = join(fields, 1, fields.size() - 1);
    } else {
      out.payload = join(fields, 1, fields.size());
    }
    return out;
  }
  out.payload = fields[1];
  const std::size_t params_from = needs_target ? 3 : 2;
  if (needs_target && fields.size() > 2) out.target = fields[2];
  for (std::size_t i = params_from; i < fields.size(); ++i) out.params.emplace_back(fields[i]);
  return out;
}

const RuleKind* rule_kind(RuleType type) {
  const auto index = static_cast<std::size_t>(type);
  // Direct indexing works because the static assertion ties each row to its type's value; a value
  // outside the table gives null.
  return index < kKinds.size() ? &kKinds[index].kind : nullptr;
}

const RuleKind* find_rule_kind(std::string_view config_name) {
  const KindRow* row = find_row(config_name);
  return row ? &row->kind : nullptr;
}

std::string_view rule_type_name(RuleType type) {
  const RuleKind* kind = rule_kind(type);
  // A value outside the table yields an empty name rather than a null dereference.
  return kind ? kind->display_name : std::string_view{};
}

std::string RuleParseError::to_string() const {
  switch (kind) {
    case Kind::MissingParams: return "missing subsequent parameters: " + text;
    case Kind::Unsupported: return "unsupported rule type: " + text;
    // A message is already complete, whereas for the two other kinds text holds just the rule type
    // and gets a prefix.
    case Kind::Message: break;
  }
  return text;
}

RuleParams parse_rule_params(const std::vector<std::string>& params) {
  // "src" implies no-resolve and wins wherever it stands in the list. Both words are matched
  // exactly, and other parameters are ignored.
  if (std::ranges::find(params, "src") != params.end()) return {true, true};
  return {false, std::ranges::find(params, "no-resolve") != params.end()};
}

RuleResult parse_rule(std::string_view rule_type, std::string_view payload, std::string_view target,
                      const std::vector<std::string>& params, const std::shared_ptr<const SubRuleTable>& sub_rules) {
  // Top-level rules start at depth 1, and each logic payload adds one.
  return parse_rule_at(rule_type, payload, target, params, sub_rules, 1);
}

RuleResult parse_rule_line(const RuleLine& line, const std::shared_ptr<const SubRuleTable>& sub_rules) {
  return parse_rule(line.rule_type, line.payload, line.target, line.params, sub_rules);
}

// Parses the rules directly inside a logic payload. In "((NETWORK,TCP),(NOT,((NETWORK,UDP))))" it
// selects the NETWORK,TCP and NOT groups; the groups within NOT are left to the recursive call
// that builds it.
std::expected<RuleList, std::string> parse_logic_payload(std::string_view payload, int depth) {
  // The empty test must come first, since front and back need at least one character.
  if (payload.empty() || payload.front() != '(' || payload.back() != ')')
    return std::unexpected(std::string("payload format error"));
  struct Group {
    std::size_t open;
    std::size_t close;
  };
  std::vector<Group> groups;
  // Stack of brackets still open, so each ")" pairs with the nearest unmatched "(". All brackets
  // count, including those in a regex, which must therefore balance.
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '(') {
      open.push_back(i);
    } else if (payload[i] == ')') {
      if (open.empty()) return std::unexpected(std::string("missing '('"));
      groups.push_back({open.back(), i});
      open.pop_back();
    }
  }
  if (!open.empty()) return std::unexpected(std::string("format error is missing )"));
  // Groups were recorded as they closed, inner before outer. Sorting by the opening position puts
  // an outer group ahead of its contents, which the skipping below relies on.
  std::ranges::sort(groups, {}, &Group::open);
  RuleList rules;
  std::optional<std::size_t> selected_close;
  for (const Group& g : groups) {
    // The pair around the whole payload is only a wrapper. A payload like "(A),(B)" has no such
    // pair, and its groups are taken directly.
    if (g.open == 0 && g.close == payload.size() - 1) continue;
    // Groups nest properly, so one inside the last selected group starts
    // before that group closes.
    if (selected_close && g.open < *selected_close) continue;
    selected_close = g.close;
    const std::string_view content = payload.substr(g.open + 1, g.close - g.open - 1);
    const RuleLine line = split_rule_line(content, false);
    // Catches an empty group such as "()", whose type field is empty.
    if (line.rule_type.empty()) return std::unexpected("[" + std::string(content) + "] format is error");
    if (line.rule_type == "MATCH" || line.rule_type == "SUB-RULE")
      return std::unexpected("unsupported rule type [" + line.rule_type + "] on logic rule");
    // The null table matches the refusal of SUB-RULE above, and the increased depth leads nested
    // payloads towards the limit.
    auto rule = parse_rule_at(line.rule_type, line.payload, line.target, line.params, nullptr, depth + 1);
    if (!rule) return std::unexpected(rule.error().to_string());
    // The written order is kept, and LogicRule::match evaluates the rules in that order.
    rules.push_back(std::move(*rule));
  }
  return rules;
}

GeodataUse& geodata_in_use() {
  // Created on first use and shared by all parsing; the factories here only ever raise its flags,
  // so one rule is enough to keep a flag set.
  static GeodataUse use;
  return use;
}

}  // namespace vexa::rules
