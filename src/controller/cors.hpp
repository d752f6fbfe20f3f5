// The CORS layer around every controller answer: it answers preflights
// itself (before any credential check, so a dashboard on another origin can
// ask what it may send) and marks every other answer.
#pragma once

#include <string>
#include <vector>

#include "controller/http.hpp"

namespace vexa::controller {

struct CorsSettings {
  bool any_origin = true;
  // Used when not any_origin; entries are valid header values.
  std::vector<std::string> origins;
  bool allow_private_network = true;
};

// From the configured list: any origin when the list is empty or holds "*";
// otherwise the entries that are valid header values (the others dropped).
CorsSettings make_cors_settings(const std::vector<std::string>& allow_origins, bool allow_private_network);

// 200, empty body, with the preflight headers.
Response cors_preflight(const CorsSettings& cors, const Request& req);
// Adds allow-origin, private-network and vary to an answer.
void cors_decorate(const CorsSettings& cors, const Request& req, Response& resp);

}  // namespace vexa::controller
