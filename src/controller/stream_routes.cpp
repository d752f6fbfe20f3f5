// The live streams and the connections routes hang on these two hooks;
// until they are built the paths are unknown (404).
#include "controller/routes.hpp"

namespace vexa::controller {

void add_stream_routes(RouteTable&, const rt::RuntimeServices&) {}

RouteTable connections_routes(const rt::RuntimeServices&) { return RouteTable{}; }

}  // namespace vexa::controller
