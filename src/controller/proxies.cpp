// The proxies routes: every outbound of the registry as a proxy record,
// choosing a selectable group's member, releasing an automatic group's
// fixed choice, and one proxy's delay test.
#include <algorithm>
#include <map>

#include "controller/json_read.hpp"
#include "controller/records.hpp"
#include "controller/render.hpp"
#include "controller/routes.hpp"
#include "group/group.hpp"
#include "tunnel/registry.hpp"

namespace vexa::controller {

namespace {

// Byte order of the names, as the listings show them.
std::vector<std::pair<std::string, group::ProxyPtr>> sorted(const tunnel::ProxyMap& table) {
  // Copies the pairs, so the result shares ownership of the proxies and does not depend on the
  // table, which get_proxies passes as a temporary.
  std::vector<std::pair<std::string, group::ProxyPtr>> out(table.begin(), table.end());
  std::ranges::sort(out, {}, &std::pair<std::string, group::ProxyPtr>::first);
  return out;
}

// Works on a snapshot, so two calls may see different registries. A handler therefore looks its
// proxy up once and keeps the shared pointer until its answer is made; null becomes a 404.
group::ProxyPtr find_proxy(std::string_view name) {
  const auto table = tunnel::proxies_snapshot();
  const auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

io::Task<Response> get_proxies(const Request&, const Params&) {
  const auto entries = sorted(tunnel::proxies_snapshot());
  // The writer runs before json_response returns, so capturing the local entries by reference is
  // enough.
  co_return json_response([&](JsonWriter& w) {
    w.begin_object().key("proxies").begin_object();
    for (const auto& [name, proxy] : entries) {
      w.key(name);
      write_proxy_record(w, *proxy);
    }
    w.end_object().end_object();
  });
}

io::Task<Response> get_proxy(const Request&, const Params& params) {
  const auto proxy = find_proxy(params.get("name"));
  if (!proxy) co_return render_error(404, kNotFound);
  co_return json_response([&](JsonWriter& w) { write_proxy_record(w, *proxy); });
}

// {"name": text}, nothing else that counts; a second "name" refuses it.
std::optional<std::string> read_update_proxy(std::string_view body) {
  const auto doc = parse_json(body);
  // Text that does not parse and documents that are not objects, such as an array, end the same
  // way: no name, and a 400 from update_proxy.
  if (!doc || !doc->is_object()) return std::nullopt;
  std::optional<std::string> name;
  for (const auto& [key, v] : doc->members) {
    if (key != "name") continue;
    // A set `name` means the key was seen before. So {"name":"a","x":1} gives "a", while
    // {"name":"a","name":"b"} and {"name":1} are refused. An empty text is accepted here and left
    // to the group to judge.
    if (name || !v.is_string()) return std::nullopt;
    name = v.text;
  }
  // Still none when the object has no "name" key, which the caller refuses like a malformed body.
  return name;
}

io::Task<Response> update_proxy(RouteContextPtr context, const Request& req, const Params& params) {
  // A body that could not be collected is answered first, even for an unknown proxy. After that an
  // unknown name gives 404 before the body is parsed, and the body is judged before the kind of
  // the outbound.
  if (req.body_error) co_return body_rejection(*req.body_error);
  const std::string group_name(params.get("name"));
  const auto proxy = find_proxy(group_name);
  if (!proxy) co_return render_error(404, kNotFound);
  const auto member = read_update_proxy(req.body);
  if (!member) co_return render_error(400, kBodyInvalid);
  const auto outbound = proxy->adapter();
  // A plain pointer that owns nothing, null for an outbound whose member cannot be chosen.
  // `outbound` stays in scope for as long as the pointer is used.
  auto* selectable = outbound->as_selectable();
  if (!selectable) co_return render_error(400, "Must be a Selector");
  if (auto set = selectable->set(*member); !set)
    co_return render_error_owned(400, "Selector update error: " + set.error().message());
  // Recorded only once the group has accepted the member, so a refused choice leaves the recorded
  // selection as it was.
  context->record_selection(group_name, *member);
  co_return empty_response(204);
}

io::Task<Response> unfix_proxy(RouteContextPtr context, const Request&, const Params& params) {
  const std::string group_name(params.get("name"));
  const auto proxy = find_proxy(group_name);
  if (!proxy) co_return render_error(404, kNotFound);
  const auto outbound = proxy->adapter();
  auto* selectable = outbound->as_selectable();
  // A Selector is selectable too but has no automatic choice to go back to, so it is refused here
  // just like an outbound that is no selectable group.
  if (!selectable || outbound->adapter_type() == outbound::AdapterType::Selector)
    co_return render_error(400, kBodyInvalid);
  // The empty name stands for no fixed choice. It is recorded as well, so that the recorded
  // selection agrees with the group.
  selectable->force_set("");
  context->record_selection(group_name, "");
  co_return empty_response(204);
}

io::Task<Response> get_proxy_delay(const Request& req, const Params& params) {
  auto proxy = find_proxy(params.get("name"));
  if (!proxy) co_return render_error(404, kNotFound);
  auto query = parse_form_query(req.query().value_or(""));
  // Both values are moved into the task, which then owns all it needs during the test; neither may
  // be used here afterwards.
  co_return co_await test_proxy_delay(std::move(proxy), std::move(query));
}

void write_group(JsonWriter& w, const group::Proxy& proxy, const group::GroupInfo& info) {
  // GroupFields mostly holds references into `info`, so `info` has to live until the record is
  // written; the temporary itself lasts only for this call.
  write_group_record(w, proxy, GroupFields{info.all, info.test_url, info.icon, info.now, info.hidden});
}

// The groups in configuration order; groups the order lacks come after,
// by name.
io::Task<Response> get_groups(const Request&, const Params&) {
  // The table and the order come from one call, so the ranks below are worked out against the
  // order delivered with that table.
  const auto [table, order] = tunnel::proxies_snapshot_ordered();
  struct Entry {
    std::size_t rank;
    std::string name;
    group::ProxyPtr proxy;
    std::shared_ptr<const group::GroupInfo> info;
  };
  std::vector<Entry> groups;
  for (const auto& [name, proxy] : table) {
    auto info = proxy->adapter()->group_info();
    // Outbounds without group info are not groups and are left out of the list.
    if (!info) continue;
    // A name the order lacks gets the end position as its rank. With an order of three names the
    // listed groups rank 0 to 2 and the others all 3, which puts them last and leaves them to the
    // comparison by name.
    const auto at = std::ranges::find(order, name);
    groups.push_back({static_cast<std::size_t>(at - order.begin()), name, proxy, std::move(info)});
  }
  std::ranges::sort(
      groups, [](const Entry& a, const Entry& b) { return a.rank != b.rank ? a.rank < b.rank : a.name < b.name; });
  co_return json_response([&](JsonWriter& w) {
    w.begin_object().key("proxies").begin_array();
    for (const auto& g : groups) write_group(w, *g.proxy, *g.info);
    w.end_array().end_object();
  });
}

io::Task<Response> get_group(const Request&, const Params& params) {
  const auto proxy = find_proxy(params.get("name"));
  if (!proxy) co_return render_error(404, kNotFound);
  const auto info = proxy->adapter()->group_info();
  // A proxy that exists but is no group gets the same 404 as an unknown name.
  if (!info) co_return render_error(404, kNotFound);
  co_return json_response([&](JsonWriter& w) { write_group(w, *proxy, *info); });
}

io::Task<Response> get_group_delay(RouteContextPtr context, const Request& req, const Params& params) {
  const std::string group_name(params.get("name"));
  const auto proxy = find_proxy(group_name);
  if (!proxy) co_return render_error(404, kNotFound);
  const auto outbound = proxy->adapter();
  // Another pointer that owns nothing. It is used across the co_await below, and `outbound` in the
  // task's frame is held until then.
  auto* tester = outbound->as_group_tester();
  if (!tester) co_return render_error(404, kNotFound);
  // Testing an automatic group releases its fixed choice first, whatever
  // the parameters turn out to be.
  if (auto* selectable = outbound->as_selectable();
      selectable && outbound->adapter_type() != outbound::AdapterType::Selector) {
    // The same two steps as in unfix_proxy. A Selector skips them and keeps its chosen member
    // through the test.
    selectable->force_set("");
    context->record_selection(group_name, "");
  }
  const auto params_read = read_delay_params(parse_form_query(req.query().value_or("")), 2147483647);
  if (!params_read) co_return render_error(400, kBodyInvalid);
  // The parameters stay in this frame until the test is over. A test that fails as a whole gives
  // 504 with its own message; otherwise the answer holds just the members found in the result.
  auto result = co_await tester->url_test(params_read->url, params_read->expected,
                                          std::chrono::milliseconds(params_read->timeout_ms));
  if (!result) co_return render_error_owned(504, result.error()->message());
  // std::map: members in byte order of their names.
  const std::map<std::string, std::uint16_t> delays(result->begin(), result->end());
  co_return json_response([&](JsonWriter& w) {
    w.begin_object();
    for (const auto& [name, delay] : delays) w.member(name, static_cast<std::uint64_t>(delay));
    w.end_object();
  });
}

}  // namespace

void add_proxies_routes(RouteTable& family, const RouteContextPtr& context) {
  family.add("GET", "/", get_proxies);
  family.add("GET", "/{name}", get_proxy);
  family.add("PUT", "/{name}", with_context(context, update_proxy));
  family.add("DELETE", "/{name}", with_context(context, unfix_proxy));
  family.add("GET", "/{name}/delay", get_proxy_delay);
}

void add_group_routes(RouteTable& family, const RouteContextPtr& context) {
  family.add("GET", "/", get_groups);
  family.add("GET", "/{name}", get_group);
  family.add("GET", "/{name}/delay", with_context(context, get_group_delay));
}

}  // namespace vexa::controller
