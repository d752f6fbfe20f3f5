/*
 * Turns a YAML value into a proxy name, and checks that dialer-proxy references lead to listed
 * entries without looping. All targets are looked up before any chain is walked, so a missing one
 * is reported ahead of a cycle.
 */
#include "config/proxy_refs.hpp"

#include <unordered_map>
#include <unordered_set>

namespace vexa::config {

base::Result<std::string> proxy_name_from_value(const Node* value) {
  if (value == nullptr) return std::string();
  switch (value->kind()) {
    case Node::Kind::Null: return std::string();
    case Node::Kind::String: return std::string(value->as_string());
    case Node::Kind::Int:
    case Node::Kind::UInt:
    case Node::Kind::Float: return scalar_text(*value);
    // Tags are not looked through, so even a tagged text fails here.
    default: return base::fail(base::BaseError::message("name must be a string, got " + debug_text(*value)));
  }
}

base::Result<void> check_dialer_proxy_refs(std::span<const DialerProxyRef> entries) {
  std::unordered_set<std::string_view> names;
  for (const DialerProxyRef& e : entries) names.insert(e.name);

  std::vector<const DialerProxyRef*> order;  // entries that dial through another, table order
  std::unordered_map<std::string_view, std::string_view> next;
  for (const DialerProxyRef& e : entries) {
    if (e.dialer_proxy.empty()) continue;
    if (!names.contains(e.dialer_proxy)) {
      return base::fail(
          base::BaseError::message("proxy [" + e.name + "] dialer-proxy [" + e.dialer_proxy + "] not found"));
    }
    // For a repeated name emplace keeps the first target, which the walk then follows from the
    // later entry too.
    next.emplace(e.name, e.dialer_proxy);
    order.push_back(&e);
  }

  for (const DialerProxyRef* start : order) {
    std::unordered_set<std::string_view> chain;
    std::string_view current = start->name;
    for (;;) {
      chain.insert(current);
      auto it = next.find(current);
      if (it == next.end()) break;
      // With a -> b -> a, the chain is {a, b} when a comes up again. An entry that only leads into
      // a loop fails too, under its own name.
      if (chain.contains(it->second)) {
        return base::fail(base::BaseError::message("proxy [" + start->name + "] has circular dialer-proxy dependency"));
      }
      current = it->second;
    }
  }
  return {};
}

}  // namespace vexa::config
