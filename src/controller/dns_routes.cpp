// GET /dns/query: answered by the DNS area once it publishes a resolver.
#include "controller/routes.hpp"
#include "controller/seams.hpp"

namespace vexa::controller {

namespace {

io::Task<Response> query_dns(const Request& req, const Params& params) {
  // Named: co_await temporaries.
  const Handler handler = dns_query_handler();
  co_return co_await handler(req, params);
}

}  // namespace

void add_dns_routes(RouteTable& family) { family.add("GET", "/query", query_dns); }

}  // namespace vexa::controller
