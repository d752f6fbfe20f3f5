/*
 * Turns the configured origins into settings once, then uses them to put the CORS headers on
 * answers. Preflights and ordinary answers go through the same helper, so they agree on origin,
 * private network and vary. A preflight then adds the allowed methods, headers and cache time.
 */
#include "controller/cors.hpp"

#include <algorithm>

namespace vexa::controller {

namespace {

bool valid_header_value(const std::string& v) {
  return std::ranges::none_of(v, [](char c) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed and be rejected
    // as control characters.
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

void add_common(const CorsSettings& cors, const Request& req, Response& resp) {
  if (cors.any_origin) {
    resp.set("access-control-allow-origin", "*");
  } else if (const auto origin = req.header("origin")) {
    // The match is exact, case included; an origin not listed gets no allow-origin header.
    if (std::ranges::find(cors.origins, *origin) != cors.origins.end())
      resp.set("access-control-allow-origin", std::string(*origin));
  }
  if (cors.allow_private_network) {
    const auto pn = req.header("access-control-request-private-network");
    if (pn && *pn == "true") resp.set("access-control-allow-private-network", "true");
  }
  resp.set("vary", "origin, access-control-request-method, access-control-request-headers");
}

}  // namespace

CorsSettings make_cors_settings(const std::vector<std::string>& allow_origins, bool allow_private_network) {
  CorsSettings s;
  s.allow_private_network = allow_private_network;
  s.any_origin = allow_origins.empty() || std::ranges::find(allow_origins, "*") != allow_origins.end();
  if (!s.any_origin) {
    // If every entry is dropped, any_origin stays false, so no origin is allowed.
    for (const auto& o : allow_origins)
      if (valid_header_value(o)) s.origins.push_back(o);
  }
  return s;
}

Response cors_preflight(const CorsSettings& cors, const Request& req) {
  Response r;
  r.status = 200;
  add_common(cors, req, r);
  r.set("access-control-allow-methods", "GET,POST,PUT,PATCH,DELETE");
  r.set("access-control-allow-headers", "content-type,authorization");
  r.set("access-control-max-age", "300");
  return r;
}

void cors_decorate(const CorsSettings& cors, const Request& req, Response& resp) { add_common(cors, req, resp); }

}  // namespace vexa::controller
