// The controller's route families and the router built from them.
//
// Each family is a RouteTable of its own, mounted under its prefix; a
// family's "/" route becomes the bare prefix, and the family roots that
// dashboards also ask for with a final slash get a twin registered on the
// top-level table. Every family gets the one context its routes read.
#pragma once

#include <string>

#include "controller/cors.hpp"
#include "controller/route_context.hpp"
#include "controller/router.hpp"
#include "fetch/vehicle.hpp"

namespace vexa::controller {

// GET / and GET /version.
void add_hello_routes(RouteTable& top, const RouteContextPtr& context);

// The live streams (/traffic, /memory, /logs) on the top-level table, and
// the connections family (mounted under "/connections": "/" for GET and
// DELETE, "/{id}" for DELETE). Defined in stream_routes.cpp.
void add_stream_routes(RouteTable& top, const RouteContextPtr& context);
RouteTable connections_routes(const RouteContextPtr& context);

// GET /vexa/health on the top-level table; POST /repair of "/vexa/tun".
void add_health_routes(RouteTable& top, const RouteContextPtr& context);
void add_tun_routes(RouteTable& family, const RouteContextPtr& context);
// "/proxies", "/group" and "/providers/proxies".
void add_proxies_routes(RouteTable& family, const RouteContextPtr& context);
void add_group_routes(RouteTable& family, const RouteContextPtr& context);
void add_proxy_provider_routes(RouteTable& family, const RouteContextPtr& context);
// "/rules": "/" and "/disable".
void add_rules_routes(RouteTable& family, const RouteContextPtr& context);
// "/dns": "/query".
void add_dns_routes(RouteTable& family, const RouteContextPtr& context);
// "/providers/rules": "/" and "/{name}".
void add_rule_provider_routes(RouteTable& family, const RouteContextPtr& context);
// "/configs": "/" (GET, PATCH, PUT) and "/geo".
void add_configs_routes(RouteTable& family, const RouteContextPtr& context);
// "/cache": "/fakeip/flush".
void add_cache_routes(RouteTable& family, const RouteContextPtr& context);

// Texts shared by the listing routes.
std::string_view vehicle_type_name(fetch::VehicleType type);
// The RFC 3339 text of an update time; "0001-01-01T00:00:00Z" for never.
std::string updated_at_text(std::optional<std::int64_t> unix_seconds);

// Every route in registration order, with the trailing-slash twins.
RouteTable build_route_table(const RouteContextPtr& context);

Router build_router(std::string secret, CorsSettings cors, const RouteContextPtr& context);

}  // namespace vexa::controller
