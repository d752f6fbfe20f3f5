/*
 * Parses rule lines into rule lists and checks every name they refer to. build_rule_lists runs the
 * steps in an order that matters: it registers all sub-rule names with empty lists, builds the
 * real lists, searches them for cycles and only then builds the main rules. Both list builders go
 * through each_rule, which stops at the first bad line, and differ in where they keep the rules.
 */
#include "hub/build_rules.hpp"

#include "rules/parse.hpp"

namespace vexa::hub {

namespace {

// Writes the names with "->" between them: {a, b, a} becomes "a->b->a", and an empty path an empty
// string.
std::string join_path(const std::vector<std::string>& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += "->";
    out += path[i];
  }
  return out;
}

}  // namespace

namespace {

// Parses and checks every line in order, handing each rule to `keep`.
template <class Lines, class Keep>
base::Result<> each_rule(const Lines& lines, const NameSet& proxies, const NameSet& providers,
                         const std::shared_ptr<rules::SubRuleTable>& sub_rules, std::string_view list_name,
                         Keep&& keep) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // `text` is a view, so `lines[i]` must refer to storage that lasts through the iteration. The
    // error text uses the zero-based index: the fourth line of the main list is reported as
    // "rules[3] [...] error: ...".
    const std::string_view text = lines[i];
    const auto fail = [&](const std::string& what) {
      return base::fail(base::BaseError::message(std::string(list_name) + "[" + std::to_string(i) + "] [" +
                                                 std::string(text) + "] error: " + what));
    };
    const rules::RuleLine line = rules::split_rule_line(text, true);
    if (line.target.empty()) return fail("format invalid");
    // Outbound names are tried first. Only a line of type SUB-RULE may name something else, and
    // then the target must be in the sub-rule table; a null table counts as not found.
    if (!proxies.contains(line.target)) {
      if (line.rule_type != "SUB-RULE") return fail("proxy [" + line.target + "] not found");
      if (!sub_rules || !sub_rules->find(line.target)) return fail("sub-rule [" + line.target + "] not found");
    }
    auto rule = rules::parse_rule_line(line, sub_rules);
    if (!rule) return fail(rule.error().to_string());
    // The names come from the parsed rule, so this check can only follow a successful parse.
    for (const auto& name : (*rule)->provider_names())
      if (!providers.contains(name)) return fail("rule set [" + name + "] not found");
    keep(std::move(*rule));
  }
  return {};
}

}  // namespace

base::Result<rules::RuleList> build_rules(const std::vector<std::string>& lines, const NameSet& proxies,
                                          const NameSet& providers,
                                          const std::shared_ptr<rules::SubRuleTable>& sub_rules,
                                          std::string_view list_name) {
  rules::RuleList out;
  out.reserve(lines.size());
  // The rules gathered before a bad line are dropped with `out`; the caller gets either the whole
  // list or the error.
  auto built = each_rule(lines, proxies, providers, sub_rules, list_name,
                         [&](std::unique_ptr<rules::Rule> rule) { out.push_back(std::move(rule)); });
  if (!built) return std::unexpected(std::move(built.error()));
  return out;
}

base::Result<rules::RuleTable> build_main_rules(const config::TextLines& lines, const NameSet& proxies,
                                                const NameSet& providers,
                                                const std::shared_ptr<rules::SubRuleTable>& sub_rules) {
  rules::RuleTable table(lines.size(), true);
  auto built = each_rule(lines, proxies, providers, sub_rules, "rules",
                         [&](std::unique_ptr<rules::Rule> rule) { table.add(std::move(rule)); });
  if (!built) return std::unexpected(std::move(built.error()));
  // Sealed once every rule has been added; a failed build returns before this.
  table.seal();
  return table;
}

// Walks the references depth first. `path` holds the names from the starting list down to the
// caller, and each call extends its own copy, so sibling branches do not see each other's names.
// `verified` is shared by all calls and holds lists whose references were followed to the end
// without error. If a and c both refer to d, d is walked once and skipped the second time.
base::Result<> check_sub_rule_cycles(std::string_view name, const rules::SubRuleTable& table,
                                     const std::vector<std::string>& path, NameSet& verified) {
  if (verified.contains(name)) return {};
  std::vector<std::string> walked = path;
  walked.emplace_back(name);
  const rules::SharedRuleList list = table.find(name);
  if (list) {
    for (std::size_t j = 0; j < list->size(); ++j) {
      const rules::Rule& rule = *(*list)[j];
      if (rule.rule_type() != rules::RuleType::SubRules) continue;
      const std::string& target = rule.adapter();
      if (!table.find(target))
        return base::fail(base::BaseError::message("sub-rule[" + std::to_string(j) + ":" + std::string(name) +
                                                   "] error: [" + target + "] not found"));
      // For a -> b -> c -> a, `walked` is {a, b, c} when c's target a is found in it, and the
      // message shows "a->b->c->a". A list naming itself gives "a->a".
      if (std::ranges::find(walked, target) != walked.end()) {
        walked.push_back(target);
        return base::fail(base::BaseError::message("sub-rule error: circular references [" + join_path(walked) + "]"));
      }
      if (auto checked = check_sub_rule_cycles(target, table, walked, verified); !checked) return checked;
    }
  }
  // Added only after all targets have passed; adding it earlier would let a list still being
  // walked count as checked.
  verified.emplace(name);
  return {};
}

base::Result<BuiltRules> build_rule_lists(const config::RawConfig& raw, const NameSet& proxies,
                                          const NameSet& providers) {
  BuiltRules built;
  built.sub_rules = std::make_shared<rules::SubRuleTable>();
  const auto empty = std::make_shared<const rules::RuleList>();
  // Every name has to be in the table before any list is parsed. If list a refers to b, a is built
  // first, and its target check would fail without b's empty placeholder.
  for (const auto& [name, lines] : raw.sub_rules) built.sub_rules->store(name, empty);
  // The document's map is ordered by name already: ascending byte order.
  for (const auto& [name, lines] : raw.sub_rules) {
    if (name.empty()) return base::fail(base::BaseError::message("sub-rule name is empty"));
    auto list = build_rules(lines, proxies, providers, built.sub_rules, "sub-rules[" + name + "]");
    if (!list) return std::unexpected(std::move(list.error()));
    built.sub_rules->store(name, std::make_shared<const rules::RuleList>(std::move(*list)));
  }
  // Cycles can be searched only now that the real lists have replaced the placeholders, since an
  // empty list refers to nothing. One `verified` set serves all starting names, so shared lists
  // are not walked again.
  NameSet verified;
  for (const auto& [name, lines] : raw.sub_rules)
    if (auto checked = check_sub_rule_cycles(name, *built.sub_rules, {}, verified); !checked)
      return std::unexpected(std::move(checked.error()));
  auto rules = build_main_rules(raw.rules, proxies, providers, built.sub_rules);
  if (!rules) return std::unexpected(std::move(rules.error()));
  built.rules = std::move(*rules);
  return built;
}

}  // namespace vexa::hub
