/*
 * Installs, removes and lists routes and rules in the kernel. KernelRouteOps turns an entry into a
 * request body and sends it as one acknowledged rtnetlink exchange, or dumps what the kernel holds
 * and decodes the replies. RouteBackend works over RouteOps and adds the tolerance: an object
 * refused as existing is looked up in a fresh listing, and one already gone counts as deleted.
 * apply_entry adds the route before the rule, and takes the route out again when the rule fails
 * and the route was new.
 */
#include "route/ops.hpp"

#include "route/netlink.hpp"

namespace vexa::route {
namespace {

// The exclusive flag makes the kernel answer EEXIST when the object is there already; apply_entry
// relies on that to tell a route it created from one it found.
constexpr std::uint16_t kCreateExclusive = rtnl::kFlagCreate | rtnl::kFlagExcl;
constexpr std::int32_t kEexist = 17;
constexpr std::int32_t kEnoent = 2;
constexpr std::int32_t kEsrch = 3;

// Either sign matches, so 17 and -17 both count as EEXIST. A null error, or one without a kernel
// code, matches nothing.
bool nack_is(const base::ErrorPtr& error, std::int32_t code) {
  const auto got = error ? nack_code(*error) : std::nullopt;
  return got && (*got == code || *got == -code);
}

bool already_gone(const base::ErrorPtr& error) { return nack_is(error, kEnoent) || nack_is(error, kEsrch); }

// Routes and rules of an entry: a rule with an input interface carries no
// route of its own.
bool has_route(const RouteEntry& entry) { return entry.linux_table && !entry.rule_iif; }

// An interface that cannot be resolved or a body that cannot be built ends the call before the
// request is sent. *oif may itself be empty; the body then carries no RTA_OIF.
RouteResult<> send_route(std::atomic<std::uint32_t>& seq, std::uint16_t type, const RouteEntry& entry,
                         std::uint16_t flags) {
  auto oif = link_index_by_name(entry);
  if (!oif) return route_fail(std::move(oif.error()));
  auto body = build_route_message(entry, *oif);
  if (!body) return route_fail(std::move(body.error()));
  return netlink_request_ack(seq, type, *body, flags);
}

RouteResult<> send_rule(std::atomic<std::uint32_t>& seq, std::uint16_t type, const RouteEntry& entry,
                        std::uint16_t flags) {
  auto body = build_rule_message(entry);
  if (!body) return route_fail(std::move(body.error()));
  return netlink_request_ack(seq, type, *body, flags);
}

std::vector<std::uint8_t> route_dump_request(std::uint8_t family) {
  rtnl::RouteBody body;
  body.family = family;
  return rtnl::encode_route_body(body, rtnl::native_order());
}

// Only a static route counts as ours, so an equal one from another origin does not excuse an
// EEXIST. The table must be present on both sides, and the metric is not compared. `listed` has to
// come from RouteOps, because the backend's own listings have the protocol cleared.
bool same_route(const RouteEntry& listed, const RouteEntry& wanted) {
  return listed.protocol == kProtocolStatic && listed.family == wanted.family &&
         listed.destination == wanted.destination && listed.gateway == wanted.gateway &&
         listed.ifname == wanted.ifname && listed.linux_table && listed.linux_table == wanted.linux_table;
}

bool same_rule(const RouteEntry& listed, const RouteEntry& wanted) {
  return listed.protocol == kProtocolStatic && listed.family == wanted.family &&
         listed.linux_table == wanted.linux_table && listed.rule_priority == wanted.rule_priority &&
         listed.rule_iif == wanted.rule_iif;
}

RouteEntries without_protocol(RouteEntries entries) {
  for (auto& e : entries) e.protocol.reset();
  return entries;
}

}  // namespace

RouteResult<> KernelRouteOps::add_route(const RouteEntry& entry) {
  return send_route(seq_, rtnl::kRtmNewRoute, entry, kCreateExclusive);
}
RouteResult<> KernelRouteOps::delete_route(const RouteEntry& entry) {
  return send_route(seq_, rtnl::kRtmDelRoute, entry, 0);
}
RouteResult<> KernelRouteOps::add_rule(const RouteEntry& entry) {
  return send_rule(seq_, rtnl::kRtmNewRule, entry, kCreateExclusive);
}
RouteResult<> KernelRouteOps::delete_rule(const RouteEntry& entry) {
  return send_rule(seq_, rtnl::kRtmDelRule, entry, 0);
}

RouteResult<RouteEntries> KernelRouteOps::list_routes() {
  // Links come first because route replies are turned into entries with interface names taken from
  // them. A failure of any of the three exchanges fails the whole listing.
  auto links = list_links();
  if (!links) return route_fail(std::move(links.error()));
  auto v4 = netlink_dump(seq_, rtnl::kRtmGetRoute, route_dump_request(rtnl::kAfInet));
  if (!v4) return route_fail(std::move(v4.error()));
  auto v6 = netlink_dump(seq_, rtnl::kRtmGetRoute, route_dump_request(rtnl::kAfInet6));
  if (!v6) return route_fail(std::move(v6.error()));
  RouteEntries out = routes_from_replies(*v4, *links);
  for (auto& e : routes_from_replies(*v6, *links)) out.push_back(std::move(e));
  return out;
}

RouteResult<RouteEntries> KernelRouteOps::list_rules() {
  const auto body = rtnl::encode_rule_body(rtnl::RuleBody{}, rtnl::native_order());
  auto replies = netlink_dump(seq_, rtnl::kRtmGetRule, body);
  if (!replies) return route_fail(std::move(replies.error()));
  return rules_from_replies(*replies);
}

RouteResult<> RouteBackend::add_rule_tolerant(const RouteEntry& entry) {
  auto added = ops_->add_rule(entry);
  if (added || !nack_is(added.error(), kEexist)) return added;
  // EEXIST alone does not prove that the existing rule is this one. If the listing fails or holds
  // no match, the caller gets the original refusal, not the listing's error.
  auto rules = ops_->list_rules();
  if (rules) {
    for (const auto& listed : *rules) {
      if (same_rule(listed, entry)) return {};
    }
  }
  return added;
}

RouteResult<> RouteBackend::apply_entry(const RouteEntry& entry) {
  bool route_is_new = false;
  if (has_route(entry)) {
    auto added = ops_->add_route(entry);
    if (added) {
      // Remembered so that a later rule failure removes only a route this call created; one found
      // in place stays.
      route_is_new = true;
    } else if (nack_is(added.error(), kEexist)) {
      auto routes = ops_->list_routes();
      bool present = false;
      if (routes) {
        for (const auto& listed : *routes) present = present || same_route(listed, entry);
      }
      // A failed listing also leaves `present` false, so the EEXIST is then reported.
      if (!present) return added;
    } else {
      return added;
    }
  }
  if (!entry.rule_priority) return {};
  auto rule = add_rule_tolerant(entry);
  if (rule || !route_is_new) return rule;
  auto removed = ops_->delete_route(entry);
  // A route that vanished in the meantime needs no rollback, so only the rule's error is returned.
  if (removed || already_gone(removed.error())) return rule;
  return route_fail(std::make_shared<IncompleteRouteRollback>(std::move(rule.error()), std::move(removed.error())));
}

RouteResult<> RouteBackend::undo_entry(const RouteEntry& entry) {
  RouteResult<> r;
  if (entry.rule_priority) {
    r = ops_->delete_rule(entry);
  } else if (entry.linux_table) {
    r = ops_->delete_route(entry);
  } else {
    return route_fail(route_text_error("vexa-tun-route: 删除动作既无规则优先级也无路由表号（未知动作）"));
  }
  // ENOENT or ESRCH means there was nothing left to delete, so undoing an entry twice succeeds.
  if (!r && already_gone(r.error())) return {};
  return r;
}

RouteResult<RouteEntries> RouteBackend::list_entries() {
  auto routes = ops_->list_routes();
  if (!routes) return route_fail(std::move(routes.error()));
  return without_protocol(std::move(*routes));
}

RouteResult<RouteEntries> RouteBackend::list_entries_defaulted() {
  auto routes = list_entries();
  if (!routes) return routes;
  for (auto& e : *routes) {
    // The watcher picks default interfaces from this listing, where a route without a metric thus
    // counts as 0.
    if (!e.metric) e.metric = 0;
  }
  return routes;
}

RouteResult<RouteEntries> RouteBackend::list_rule_entries() {
  auto rules = ops_->list_rules();
  if (!rules) return route_fail(std::move(rules.error()));
  return without_protocol(std::move(*rules));
}

}  // namespace vexa::route
