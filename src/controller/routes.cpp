/*
 * Assembles the route table from the families and wraps it in a router. Each family fills a table
 * of its own with paths relative to its root, and mounting copies them under the prefix. The slash
 * twins come last, because an alias copies only what its source path holds at that moment.
 */
#include "controller/routes.hpp"

namespace vexa::controller {

namespace {

// Returning the table by value lets the caller pass it straight to mount, which keeps copies of
// the handlers and no reference to it.
RouteTable family(void (*add)(RouteTable&, const RouteContextPtr&), const RouteContextPtr& context) {
  RouteTable t;
  add(t, context);
  return t;
}

}  // namespace

RouteTable build_route_table(const RouteContextPtr& context) {
  RouteTable top;
  add_hello_routes(top, context);
  add_health_routes(top, context);
  top.mount("/vexa/tun", family(add_tun_routes, context));
  add_stream_routes(top, context);
  top.mount("/rules", family(add_rules_routes, context));
  top.mount("/proxies", family(add_proxies_routes, context));
  top.mount("/group", family(add_group_routes, context));
  top.mount("/connections", connections_routes(context));
  top.mount("/dns", family(add_dns_routes, context));
  top.mount("/providers/proxies", family(add_proxy_provider_routes, context));
  top.mount("/providers/rules", family(add_rule_provider_routes, context));
  top.mount("/configs", family(add_configs_routes, context));
  top.mount("/cache", family(add_cache_routes, context));
  // Family roots answered with and without the final slash.
  for (const char* root :
       {"/rules", "/proxies", "/group", "/providers/proxies", "/providers/rules", "/configs", "/connections"})
    top.alias(root, std::string(root) + "/");
  return top;
}

Router build_router(std::string secret, CorsSettings cors, const RouteContextPtr& context) {
  return Router(build_route_table(context), std::move(secret), std::move(cors));
}

}  // namespace vexa::controller
