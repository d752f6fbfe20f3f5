/*
 * Reads proxy groups and puts them in build order. Decode<GroupCommonOption> fills the common
 * record, while the tolerance and strategy helpers take their values straight from the entry's
 * node. order_proxy_groups builds a graph from each group's `proxies` list, takes groups away once
 * nobody left names them, and fills the result from the back. If that stalls there is a loop, and
 * a second pass in the other direction narrows down the names for the error.
 */
#include "config/raw_group.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <unordered_map>

#include "base/text.hpp"
#include "config/proxy_refs.hpp"
#include "config/weak.hpp"

namespace vexa::config {

Decoded<GroupCommonOption> Decode<GroupCommonOption>::read(const Node& node, const DecodeContext& ctx) {
  using G = GroupCommonOption;
  // `name` and `type` must be present; the other keys may be left out. The keys are all lower
  // case, the form that group_mapping_from_entries produces.
  static const Fields<G> fields = Fields<G>("GroupCommonOption")
                                      .field("name", &G::name, &read_weak_text)
                                      .required()
                                      .field("type", &G::type, &read_weak_text)
                                      .required()
                                      .field("proxies", &G::proxies, &read_weak_text_list)
                                      .field("use", &G::use, &read_weak_text_list)
                                      .field("url", &G::url, &read_weak_text)
                                      .field("interval", &G::interval, &read_weak_i32)
                                      .field("timeout", &G::timeout, &read_weak_i32)
                                      .field("max-failed-times", &G::max_failed_times, &read_weak_i32)
                                      .field("lazy", &G::lazy, &read_weak_bool)
                                      .field("disable-udp", &G::disable_udp, &read_weak_bool)
                                      .field("filter", &G::filter, &read_weak_text)
                                      .field("exclude-filter", &G::exclude_filter, &read_weak_text)
                                      .field("exclude-type", &G::exclude_type, &read_weak_text)
                                      .field("expected-status", &G::expected_status, &read_weak_text)
                                      .field("include-all", &G::include_all, &read_weak_bool)
                                      .field("include-all-proxies", &G::include_all_proxies, &read_weak_bool)
                                      .field("include-all-providers", &G::include_all_providers, &read_weak_bool)
                                      .field("hidden", &G::hidden, &read_weak_bool)
                                      .field("icon", &G::icon, &read_weak_text);
  return fields.read(node, ctx);
}

// For an entry with `URL` and then `url`, the result has one `url` holding the value of the first.
// Keys that are not text are copied as they are and take no part in the duplicate check.
Node group_mapping_from_entries(const Node& entry) {
  CollectionBuilder out(Node::Kind::Map);
  std::vector<std::string> seen;
  for (const NodeEntry& e : entry.entries()) {
    Node key = e.key;
    if (key.is_string()) {
      const std::string lower = base::ascii_lower(key.as_string());
      if (std::ranges::find(seen, lower) != seen.end()) continue;
      seen.push_back(lower);
      // The lowered key keeps the mark of the key as written, so positions still refer to the
      // user's file.
      key = Node::string(lower, key.mark());
    }
    out.push(std::move(key), e.value);
  }
  return out.finish(entry.mark());
}

std::uint16_t parse_url_test_tolerance(const Node& entry) {
  const Node* v = entry.find("tolerance");
  if (v == nullptr) return 0;
  // The conversion keeps the value modulo 65536, so 70000 becomes 4464 and 65536 becomes 0.
  if (v->kind() == Node::Kind::Int) return static_cast<std::uint16_t>(static_cast<std::uint64_t>(v->as_int()));
  if (v->kind() == Node::Kind::UInt) return static_cast<std::uint16_t>(v->as_uint());
  return 0;
}

std::string load_balance_strategy(const Node& entry) {
  const Node* v = entry.find("strategy");
  // The text is not compared with known strategies, and an empty text is returned as empty. The
  // default stands in for an absent key or a value of another kind.
  if (v != nullptr && v->is_string()) return std::string(v->as_string());
  return "consistent-hashing";
}

namespace {

base::Result<void> fail(std::string text) { return base::fail(base::BaseError::message(std::move(text))); }

// One name in the graph: a group, or a member that no entry defines, such as a plain proxy.
struct GroupNode {
  std::optional<std::size_t> entry;  // index into the entries; none: met only as a member
  std::vector<std::string> members;
  // How many times groups still in the graph list this name; a name listed twice by one group
  // counts twice.
  std::uint32_t indegree = 0;
  // Filled only when a loop is being reported, as is `from`: the member references not yet peeled
  // away, and the groups that make such references to this name.
  std::uint32_t outdegree = 0;
  std::vector<std::string> from;
};

}  // namespace

// The entries are replaced only on success; every error leaves the vector as it was.
base::Result<void> order_proxy_groups(std::vector<Node>& entries) {
  // Names in the order first met, so that the result is the same every run.
  std::vector<std::string> order;
  std::unordered_map<std::string, GroupNode> graph;
  auto node_for = [&](const std::string& name) -> GroupNode& {
    auto [it, inserted] = graph.try_emplace(name);
    if (inserted) order.push_back(name);
    return it->second;
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Node& entry = entries[i];
    // An absent name reads as the empty text, so two groups without names collide and are refused
    // as duplicates.
    auto name = proxy_name_from_value(entry.find("name"));
    if (!name) return fail("ProxyGroup: " + name.error().message());
    std::vector<std::string> members;
    const Node* list = entry.find("proxies");
    if (list != nullptr && !list->is_null()) {
      if (!list->is_seq()) return fail("ProxyGroup " + *name + ": proxies is not a slice");
      for (const Node& item : list->items()) {
        auto member = proxy_name_from_value(&item);
        if (!member) return fail("ProxyGroup " + *name + ": " + member.error().message());
        members.push_back(std::move(*member));
      }
    }
    GroupNode& g = node_for(*name);
    // A node may already exist because an earlier group listed this name; only a second entry
    // makes it a duplicate. Unique names also ensure that each entry fills exactly one slot of the
    // result.
    if (g.entry) return fail("ProxyGroup " + *name + ": duplicate group name");
    g.entry = i;
    g.members = members;
    // A group that lists itself raises its own count, never reaches zero and so ends up in the
    // loop error.
    for (const std::string& m : members) ++node_for(m).indegree;
  }

  // Groups nobody names are taken first and placed last.
  std::deque<std::string> queue;
  for (const std::string& name : order)
    if (graph.at(name).indegree == 0) queue.push_back(name);
  std::vector<Node> sorted(entries.size());
  std::size_t placed = 0;
  while (!queue.empty()) {
    const std::string name = std::move(queue.front());
    queue.pop_front();
    auto it = graph.find(name);
    if (it == graph.end()) continue;
    // A plain proxy takes no slot in the result; `placed` counts groups only.
    if (!it->second.entry) {
      graph.erase(it);
      continue;
    }
    ++placed;
    // With A listing B, A is taken first and goes to slot 1, which frees B for slot 0, giving B,
    // A. The entry is copied, not moved, because a loop may still be found.
    sorted[entries.size() - placed] = entries[*it->second.entry];
    // Taken out before the erase, which destroys the node that owns the list.
    const std::vector<std::string> members = std::move(it->second.members);
    graph.erase(it);
    for (const std::string& m : members) {
      auto mit = graph.find(m);
      if (mit == graph.end()) continue;
      if (--mit->second.indegree == 0) queue.push_back(m);
    }
  }
  if (graph.empty()) {
    entries = std::move(sorted);
    return {};
  }

  // What is left: the cycles and what hangs off them. Peel the groups from
  // which no cycle can be reached, so only the cycles are named.
  std::vector<std::string> remaining;
  for (const std::string& name : order)
    if (graph.contains(name)) remaining.push_back(name);
  for (const std::string& name : remaining) {
    GroupNode& g = graph.at(name);
    // Every member of a group left here is still in the graph, since this group's reference was
    // never subtracted. The count therefore matches the `from` records added below, repeats
    // included.
    g.outdegree += static_cast<std::uint32_t>(g.members.size());
    for (const std::string& m : g.members)
      if (auto mit = graph.find(m); mit != graph.end()) mit->second.from.push_back(name);
  }
  std::deque<std::string> peel;
  // Starts with plain proxies and other names without members. With A listing B and p, and B
  // listing A, p is peeled, A drops from 2 to 1, and A and B remain.
  for (const std::string& name : remaining)
    if (graph.at(name).outdegree == 0) peel.push_back(name);
  while (!peel.empty()) {
    const std::string name = std::move(peel.front());
    peel.pop_front();
    auto it = graph.find(name);
    if (it == graph.end()) continue;
    for (const std::string& f : it->second.from) {
      auto fit = graph.find(f);
      if (fit != graph.end() && --fit->second.outdegree == 0) peel.push_back(f);
    }
    // Erased after the loop because the loop reads this node's `from` list.
    graph.erase(name);
  }
  std::string names;
  // Walks `remaining` and not the map, so the names come out in the order first met and the
  // message is the same every run.
  for (const std::string& name : remaining) {
    if (!graph.contains(name)) continue;
    if (!names.empty()) names += ' ';
    names += name;
  }
  return fail("loop is detected in ProxyGroup, please check following ProxyGroups: [" + names + "]");
}

}  // namespace vexa::config
