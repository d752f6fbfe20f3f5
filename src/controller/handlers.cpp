// The two constant endpoints by which a dashboard recognises the controller
// and reads the API version it speaks.
#include "controller/render.hpp"
#include "controller/routes.hpp"

namespace vexa::controller {

namespace {

io::Task<Response> get_hello(const Request&, const Params&) { co_return json_text_response(R"({"hello":"pelzan"})"); }

io::Task<Response> get_version(const Request&, const Params&) {
  co_return json_text_response(R"({"nuvo":true,"version":"1.10.0"})");
}

}  // namespace

void add_hello_routes(RouteTable& top, const RouteContextPtr&) {
  top.add("GET", "/", get_hello);
  top.add("GET", "/version", get_version);
}

}  // namespace vexa::controller
