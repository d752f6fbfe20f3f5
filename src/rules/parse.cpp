#include "rules/parse.hpp"

#include <algorithm>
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

std::string join(const std::vector<std::string_view>& fields, std::size_t first, std::size_t last) {
  std::string out;
  for (std::size_t i = first; i < last; ++i) {
    if (i > first) out += ',';
    out += fields[i];
  }
  return out;
}

bool payload_has_commas(std::string_view type) {
  return type == "AND" || type == "OR" || type == "NOT" || type == "SUB-RULE" || type == "DOMAIN-REGEX" ||
         type == "PROCESS-NAME-REGEX" || type == "PROCESS-PATH-REGEX";
}

template <class R, class... Args>
Built make(Args&&... args) {
  return std::unique_ptr<Rule>(std::make_unique<R>(std::forward<Args>(args)...));
}

// The written ranges with every bound checked against `max`; a wider number
// is a parse failure like any other.
template <std::unsigned_integral T>
std::expected<constant::IntRanges<T>, std::string> parse_ranges(std::string_view text, std::uint64_t max) {
  auto items = constant::detail::parse_int_range_items(text);
  if (!items) return std::unexpected(std::move(items.error()));
  for (const auto& [a, b] : *items)
    if (a > max || b > max) return std::unexpected(std::string("intRanges error"));
  return constant::IntRanges<T>::parse(text);
}

Built new_port_rule(RuleType type, std::string_view payload, std::string_view target) {
  auto ranges = parse_ranges<std::uint16_t>(payload, 0xFFFF);
  if (!ranges) return std::unexpected("payloadRule error, " + ranges.error());
  if (ranges->empty()) return std::unexpected(std::string("payloadRule error"));
  return make<PortRule>(type, std::move(*ranges), std::string(payload), std::string(target));
}

Built new_dscp_rule(std::string_view payload, std::string_view target) {
  auto items = constant::detail::parse_int_range_items(payload);
  if (!items) return std::unexpected(std::move(items.error()));
  for (const auto& [a, b] : *items)
    if (a > 63 || b > 63) return std::unexpected(std::string("DSCP couldn't be negative or exceed 63"));
  auto ranges = constant::IntRanges<std::uint8_t>::parse(payload);
  if (!ranges) return std::unexpected(std::move(ranges.error()));
  return make<DscpRule>(std::move(*ranges), std::string(payload), std::string(target));
}

Built new_uid_rule(std::string_view payload, std::string_view target) {
  auto ranges = parse_ranges<std::uint32_t>(payload, 0xFFFFFFFFu);
  if (!ranges) return std::unexpected(std::move(ranges.error()));
  return make<UidRule>(std::move(*ranges), std::string(payload), std::string(target));
}

std::expected<std::vector<std::string>, std::string> split_name_list(std::string_view payload,
                                                                     std::string_view empty_message) {
  std::vector<std::string> names;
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
    if (upper == "SOCKS") {
      types.push_back(constant::InboundType::Socks4);
      types.push_back(constant::InboundType::Socks5);
      continue;
    }
    const auto type = constant::parse_inbound_type(upper);
    if (!type) return std::unexpected("unknown type: " + upper);
    types.push_back(*type);
  }
  return make<InTypeRule>(std::move(types), base::unicode_upper(payload), std::string(target));
}

Built new_name_list_rule(RuleType type, std::string_view payload, std::string_view target) {
  auto names =
      split_name_list(payload, type == RuleType::InUser ? "in user couldn't be empty" : "in name couldn't be empty");
  if (!names) return std::unexpected(std::move(names.error()));
  return make<InNameListRule>(type, std::move(*names), std::string(payload), std::string(target));
}

Built new_network_rule(std::string_view payload, std::string_view target) {
  const std::string upper = base::unicode_upper(payload);
  if (upper == "TCP") return make<NetworkRule>(constant::NetworkKind::Tcp, std::string(target));
  if (upper == "UDP") return make<NetworkRule>(constant::NetworkKind::Udp, std::string(target));
  return std::unexpected(std::string("unsupported network type, only TCP/UDP"));
}

Built new_geosite_rule(std::string_view payload, std::string_view target) {
  geodata_in_use().geosite.store(true, std::memory_order_relaxed);
  if (payload == "!") return std::unexpected(std::string("country code could not be empty"));
  std::string_view rest = payload;
  if (rest.starts_with('!')) rest.remove_prefix(1);
  const std::string lower = base::unicode_lower(rest);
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
  if (inner->size() != 1) return std::unexpected(std::string("not rule must contain one rule"));
  const Rule& r = *inner->front();
  std::string text = "(!(" + std::string(rule_type_name(r.rule_type())) + "," + r.payload() + "))";
  return make<LogicRule>(RuleType::Not, std::move(text), std::string(target), std::move(*inner));
}

Built new_sub_rule(std::string_view payload, std::string_view target, std::weak_ptr<const SubRuleTable> table,
                   int depth) {
  auto inner = parse_logic_payload("(" + std::string(payload) + ")", depth);
  if (!inner) return std::unexpected(std::move(inner.error()));
  if (inner->size() != 1) return std::unexpected(std::string("Sub-Rule rule must contain one rule"));
  return make<LogicRule>(std::string(payload), std::string(target), std::move(*inner), std::move(table));
}

RuleResult parse_rule_at(std::string_view type, std::string_view payload, std::string_view target,
                         const std::vector<std::string>& params, const std::shared_ptr<const SubRuleTable>& sub_rules,
                         int depth) {
  using K = RuleParseError::Kind;
  if (payload.empty() && type != "MATCH") return std::unexpected(RuleParseError{K::MissingParams, std::string(type)});
  const std::string tgt(target);
  const RuleParams flags = parse_rule_params(params);
  const auto lower = [&] { return base::unicode_lower(payload); };
  const auto pattern = [&]() { return regex::Regex::compile_caseless(payload); };
  const auto cidr = [&](bool source, bool no_resolve, bool suffix) -> Built {
    const auto net = routing::parse_ip_prefix(payload);
    if (!net) return std::unexpected(std::string("payloadRule error"));
    if (suffix) return make<IpSuffixRule>(net->address, net->length, std::string(payload), tgt, source, no_resolve);
    return make<IpCidrRule>(*IpNetwork::make(net->address, net->length), tgt, source, no_resolve);
  };
  const auto process = [&](RuleType kind, bool with_pattern) -> Built {
    std::optional<regex::Regex> compiled;
    if (with_pattern) {
      auto re = pattern();
      if (!re) return std::unexpected(std::move(re.error()));
      compiled = std::move(*re);
    }
    return make<ProcessRule>(kind, std::string(payload), std::move(compiled), tgt);
  };
  const bool logic = type == "AND" || type == "OR" || type == "NOT" || type == "SUB-RULE";
  if (logic && depth > kMaxLogicDepth)
    return std::unexpected(RuleParseError{K::Message, "recursion limit exceeded"});

  Built built = std::unexpected(std::string());
  bool known = true;
  if (type == "MATCH") {
    built = make<MatchRule>(tgt);
  } else if (type == "DOMAIN") {
    built = make<DomainRule>(lower(), tgt);
  } else if (type == "DOMAIN-SUFFIX") {
    built = make<DomainSuffixRule>(lower(), tgt);
  } else if (type == "DOMAIN-KEYWORD") {
    built = make<DomainKeywordRule>(lower(), tgt);
  } else if (type == "DOMAIN-WILDCARD") {
    built = make<DomainWildcardRule>(lower(), tgt);
  } else if (type == "DOMAIN-REGEX") {
    auto re = pattern();
    built = re ? make<DomainRegexRule>(std::move(*re), std::string(payload), tgt) : std::unexpected(re.error());
  } else if (type == "GEOSITE") {
    built = new_geosite_rule(payload, target);
  } else if (type == "GEOIP" || type == "SRC-GEOIP") {
    const bool src = type == "SRC-GEOIP";
    std::string code = lower();
    if (code != "lan") geodata_in_use().geoip.store(true, std::memory_order_relaxed);
    built = make<GeoIpRule>(std::move(code), tgt, src || flags.source, src || flags.no_resolve);
  } else if (type == "IP-ASN" || type == "SRC-IP-ASN") {
    const bool src = type == "SRC-IP-ASN";
    geodata_in_use().asn.store(true, std::memory_order_relaxed);
    built = make<IpAsnRule>(std::string(payload), tgt, src || flags.source, src || flags.no_resolve);
  } else if (type == "IP-CIDR" || type == "IP-CIDR6") {
    built = cidr(flags.source, flags.no_resolve, false);
  } else if (type == "SRC-IP-CIDR") {
    built = cidr(true, true, false);
  } else if (type == "IP-SUFFIX") {
    built = cidr(flags.source, flags.no_resolve, true);
  } else if (type == "SRC-IP-SUFFIX") {
    built = cidr(true, true, true);
  } else if (type == "SRC-PORT") {
    built = new_port_rule(RuleType::SrcPort, payload, target);
  } else if (type == "DST-PORT") {
    built = new_port_rule(RuleType::DstPort, payload, target);
  } else if (type == "IN-PORT") {
    built = new_port_rule(RuleType::InPort, payload, target);
  } else if (type == "DSCP") {
    built = new_dscp_rule(payload, target);
  } else if (type == "UID") {
    built = new_uid_rule(payload, target);
  } else if (type == "NETWORK") {
    built = new_network_rule(payload, target);
  } else if (type == "PROCESS-NAME") {
    built = process(RuleType::ProcessName, false);
  } else if (type == "PROCESS-PATH") {
    built = process(RuleType::ProcessPath, false);
  } else if (type == "PROCESS-NAME-REGEX") {
    built = process(RuleType::ProcessNameRegex, true);
  } else if (type == "PROCESS-PATH-REGEX") {
    built = process(RuleType::ProcessPathRegex, true);
  } else if (type == "PROCESS-NAME-WILDCARD") {
    built = process(RuleType::ProcessNameWildcard, false);
  } else if (type == "PROCESS-PATH-WILDCARD") {
    built = process(RuleType::ProcessPathWildcard, false);
  } else if (type == "IN-TYPE") {
    built = new_intype_rule(payload, target);
  } else if (type == "IN-USER") {
    built = new_name_list_rule(RuleType::InUser, payload, target);
  } else if (type == "IN-NAME") {
    built = new_name_list_rule(RuleType::InName, payload, target);
  } else if (type == "RULE-SET") {
    built = make<RuleSetRule>(std::string(payload), tgt, flags.source, flags.no_resolve);
  } else if (type == "SUB-RULE") {
    if (!sub_rules) return std::unexpected(RuleParseError{K::Message, "SUB-RULE requires sub-rule context"});
    built = new_sub_rule(payload, target, sub_rules, depth);
  } else if (type == "AND") {
    built = new_logic_rule(RuleType::And, payload, target, depth);
  } else if (type == "OR") {
    built = new_logic_rule(RuleType::Or, payload, target, depth);
  } else if (type == "NOT") {
    built = new_not_rule(payload, target, depth);
  } else {
    known = false;
  }
  if (!known) return std::unexpected(RuleParseError{K::Unsupported, std::string(type)});
  if (!built) return std::unexpected(RuleParseError{K::Message, std::move(built.error())});
  return std::move(*built);
}

}  // namespace

RuleLine split_rule_line(std::string_view line, bool needs_target) {
  std::vector<std::string_view> fields;
  for (std::string_view f : base::split(line, ',')) fields.push_back(base::trim(f, " "));
  RuleLine out;
  out.rule_type = base::unicode_upper(fields[0]);
  if (fields.size() == 1) return out;
  if (out.rule_type == "MATCH") {
    out.target = fields[1];
    return out;
  }
  if (payload_has_commas(out.rule_type)) {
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

std::string RuleParseError::to_string() const {
  switch (kind) {
    case Kind::MissingParams:
      return "missing subsequent parameters: " + text;
    case Kind::Unsupported:
      return "unsupported rule type: " + text;
    case Kind::Message:
      break;
  }
  return text;
}

RuleParams parse_rule_params(const std::vector<std::string>& params) {
  if (std::ranges::find(params, "src") != params.end()) return {true, true};
  return {false, std::ranges::find(params, "no-resolve") != params.end()};
}

RuleResult parse_rule(std::string_view rule_type, std::string_view payload, std::string_view target,
                      const std::vector<std::string>& params, const std::shared_ptr<const SubRuleTable>& sub_rules) {
  return parse_rule_at(rule_type, payload, target, params, sub_rules, 1);
}

RuleResult parse_rule_line(const RuleLine& line, const std::shared_ptr<const SubRuleTable>& sub_rules) {
  return parse_rule(line.rule_type, line.payload, line.target, line.params, sub_rules);
}

std::expected<RuleList, std::string> parse_logic_payload(std::string_view payload, int depth) {
  if (payload.empty() || payload.front() != '(' || payload.back() != ')')
    return std::unexpected(std::string("payload format error"));
  struct Group {
    std::size_t open;
    std::size_t close;
  };
  std::vector<Group> groups;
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
  std::ranges::sort(groups, {}, &Group::open);
  RuleList rules;
  std::optional<std::size_t> selected_close;
  for (const Group& g : groups) {
    if (g.open == 0 && g.close == payload.size() - 1) continue;
    // Groups nest properly, so one inside the last selected group starts
    // before that group closes.
    if (selected_close && g.open < *selected_close) continue;
    selected_close = g.close;
    const std::string_view content = payload.substr(g.open + 1, g.close - g.open - 1);
    const RuleLine line = split_rule_line(content, false);
    if (line.rule_type.empty()) return std::unexpected("[" + std::string(content) + "] format is error");
    if (line.rule_type == "MATCH" || line.rule_type == "SUB-RULE")
      return std::unexpected("unsupported rule type [" + line.rule_type + "] on logic rule");
    auto rule = parse_rule_at(line.rule_type, line.payload, line.target, line.params, nullptr, depth + 1);
    if (!rule) return std::unexpected(rule.error().to_string());
    rules.push_back(std::move(*rule));
  }
  return rules;
}

GeodataUse& geodata_in_use() {
  static GeodataUse use;
  return use;
}

}  // namespace vexa::rules
