#include "controller/routes.hpp"

namespace vexa::controller {

namespace {

RouteTable family(void (*add)(RouteTable&)) {
  RouteTable t;
  add(t);
  return t;
}

}  // namespace

RouteTable build_route_table(const rt::RuntimeServices& services) {
  RouteTable top;
  add_hello_routes(top);
  add_health_routes(top);
  top.mount("/vexa/tun", family(add_tun_routes));
  add_stream_routes(top, services);
  top.mount("/rules", family(add_rules_routes));
  top.mount("/proxies", family(add_proxies_routes));
  top.mount("/group", family(add_group_routes));
  top.mount("/connections", connections_routes(services));
  top.mount("/dns", family(add_dns_routes));
  top.mount("/providers/proxies", family(add_proxy_provider_routes));
  RouteTable rule_providers;
  add_rule_provider_routes(rule_providers, services);
  top.mount("/providers/rules", rule_providers);
  top.mount("/configs", family(add_configs_routes));
  top.mount("/cache", family(add_cache_routes));
  // Family roots answered with and without the final slash.
  for (const char* root : {"/rules", "/proxies", "/group", "/providers/proxies", "/providers/rules", "/configs",
                           "/connections"})
    top.alias(root, std::string(root) + "/");
  return top;
}

Router build_router(std::string secret, CorsSettings cors, const rt::RuntimeServices& services) {
  return Router(build_route_table(services), std::move(secret), std::move(cors));
}

}  // namespace vexa::controller
