// The proxy-provider routes: the providers of the registry with their
// proxies, a refresh, a health check, and one provider proxy's record and
// delay test.
#include <algorithm>

#include "controller/records.hpp"
#include "controller/render.hpp"
#include "controller/routes.hpp"
#include "group/provider.hpp"
#include "tunnel/registry.hpp"

namespace vexa::controller {

namespace {

// A value outside the listed kinds falls past the switch and gives empty text, so a new kind needs
// its own case here or its records show no vehicle type.
std::string_view vehicle_name(group::VehicleType t) {
  switch (t) {
    case group::VehicleType::File: return "File";
    case group::VehicleType::Http: return "HTTP";
    case group::VehicleType::Compatible: return "Compatible";
    case group::VehicleType::Inline: return "Inline";
  }
  return "";
}

void write_provider_record(JsonWriter& w, const group::ProxyProvider& p) {
  w.begin_object();
  w.member("name", p.name());
  w.member("type", "Proxy");
  w.member("vehicleType", vehicle_name(p.vehicle_type()));
  w.key("proxies").begin_array();
  // The list is held by name for the whole loop, so the records all come from the one list taken
  // here.
  const group::ProxyList list = p.proxies();
  for (const auto& proxy : *list) write_proxy_record(w, *proxy);
  w.end_array();
  w.member("testUrl", p.test_url());
  w.member("expectedStatus", "");
  w.member("updatedAt", updated_at_text(p.updated_at()));
  w.end_object();
}

// Looks the name up in a snapshot of the registry's providers. The returned pointer shares
// ownership, so a handler can go on using its provider after the snapshot is gone, even across a
// co_await. Null means that no provider has the name, which the handlers answer with 404.
std::shared_ptr<group::ProxyProvider> find_provider(std::string_view name) {
  const auto table = tunnel::providers_snapshot();
  const auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

// Scans the provider's own list, not the registry's proxies, and compares names exactly. The first
// match wins should two members share a name; null when there is none.
group::ProxyPtr find_member(const group::ProxyProvider& provider, std::string_view name) {
  const group::ProxyList list = provider.proxies();
  for (const auto& proxy : *list)
    if (proxy->name() == name) return proxy;
  return nullptr;
}

io::Task<Response> get_providers(const Request&, const Params&) {
  const auto table = tunnel::providers_snapshot();
  std::vector<std::pair<std::string, std::shared_ptr<group::ProxyProvider>>> entries(table.begin(), table.end());
  // The members of the object come out in byte order of their names, whatever order the snapshot
  // gives.
  std::ranges::stable_sort(entries, {}, &decltype(entries)::value_type::first);
  co_return json_response([&](JsonWriter& w) {
    w.begin_object().key("providers").begin_object();
    for (const auto& [name, provider] : entries) {
      w.key(name);
      write_provider_record(w, *provider);
    }
    w.end_object().end_object();
  });
}

io::Task<Response> get_provider(const Request&, const Params& params) {
  const auto provider = find_provider(params.get("providerName"));
  if (!provider) co_return render_error(404, kNotFound);
  co_return json_response([&](JsonWriter& w) { write_provider_record(w, *provider); });
}

// The load reads files and downloads: it runs on the blocking pool, and a
// large list parses there without holding a worker.
io::Task<Response> update_provider(const Request&, const Params& params, io::RuntimePtr runtime) {
  auto provider = find_provider(params.get("providerName"));
  if (!provider) co_return render_error(404, kNotFound);
  base::Result<void> updated;
  // Without a runtime the load runs in place and holds the calling thread until it is done. Either
  // way the answer waits for the outcome: 204 on success, 503 with the load's own message on
  // failure.
  if (runtime) {
    // The pointer is moved into the call, so nothing below may use `provider`.
    updated = co_await group::update_on_pool(std::move(provider), *runtime);
  } else {
    updated = provider->update();
  }
  if (!updated) co_return render_error_owned(503, updated.error().message());
  co_return empty_response(204);
}

io::Task<Response> health_check_provider(const Request&, const Params& params) {
  const auto provider = find_provider(params.get("providerName"));
  if (!provider) co_return render_error(404, kNotFound);
  // The answer waits for the check but carries none of its results. The local pointer keeps the
  // provider alive meanwhile.
  co_await provider->health_check();
  co_return empty_response(204);
}

io::Task<Response> get_provider_proxy(const Request&, const Params& params) {
  const auto provider = find_provider(params.get("providerName"));
  if (!provider) co_return render_error(404, kNotFound);
  const auto proxy = find_member(*provider, params.get("name"));
  // An unknown provider and an unknown member give the same 404 answer.
  if (!proxy) co_return render_error(404, kNotFound);
  co_return json_response([&](JsonWriter& w) { write_proxy_record(w, *proxy); });
}

io::Task<Response> health_check_provider_proxy(const Request& req, const Params& params) {
  const auto provider = find_provider(params.get("providerName"));
  if (!provider) co_return render_error(404, kNotFound);
  auto proxy = find_member(*provider, params.get("name"));
  if (!proxy) co_return render_error(404, kNotFound);
  // A missing query becomes an empty map, which the delay test refuses with 400; both 404 cases
  // come before that.
  auto query = parse_form_query(req.query().value_or(""));
  co_return co_await test_proxy_delay(std::move(proxy), std::move(query));
}

}  // namespace

void add_proxy_provider_routes(RouteTable& family, const RouteContextPtr& context) {
  family.add("GET", "/", get_providers);
  family.add("GET", "/{providerName}", get_provider);
  // The lambda holds its own copy of the runtime pointer, and each call copies it into the task's
  // frame. The request and the params go in by reference, so they must outlive the task.
  family.add("PUT", "/{providerName}", [runtime = context->services.runtime](const Request& req, const Params& params) {
    return update_provider(req, params, runtime);
  });
  family.add("GET", "/{providerName}/healthcheck", health_check_provider);
  family.add("GET", "/{providerName}/{name}", get_provider_proxy);
  family.add("GET", "/{providerName}/{name}/healthcheck", health_check_provider_proxy);
}

}  // namespace vexa::controller
