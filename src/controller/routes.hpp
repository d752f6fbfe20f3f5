// The controller's route families and the router built from them.
//
// Each family is a RouteTable of its own, mounted under its prefix; a
// family's "/" route becomes the bare prefix, and the family roots that
// dashboards also ask for with a final slash get a twin registered on the
// top-level table.
#pragma once

#include <string>

#include "controller/cors.hpp"
#include "controller/router.hpp"
#include "rt/runtime_services.hpp"

namespace vexa::controller {

// GET / and GET /version.
void add_hello_routes(RouteTable& top);

// The live streams (/traffic, /memory, /logs) on the top-level table, and
// the connections family (mounted under "/connections": "/" for GET and
// DELETE, "/{id}" for DELETE). Defined in stream_routes.cpp.
void add_stream_routes(RouteTable& top, const rt::RuntimeServices& services);
RouteTable connections_routes(const rt::RuntimeServices& services);

// Every route in registration order, with the trailing-slash twins.
RouteTable build_route_table(const rt::RuntimeServices& services);

Router build_router(std::string secret, CorsSettings cors, const rt::RuntimeServices& services);

}  // namespace vexa::controller
