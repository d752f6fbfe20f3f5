#include "controller/routes.hpp"

namespace vexa::controller {

RouteTable build_route_table(const rt::RuntimeServices& services) {
  RouteTable top;
  add_hello_routes(top);
  add_stream_routes(top, services);
  top.mount("/connections", connections_routes(services));
  // Family roots answered with and without the final slash.
  for (const char* root : {"/connections"}) top.alias(root, std::string(root) + "/");
  return top;
}

Router build_router(std::string secret, CorsSettings cors, const rt::RuntimeServices& services) {
  return Router(build_route_table(services), std::move(secret), std::move(cors));
}

}  // namespace vexa::controller
