// The controller's route table and the pure request handling around it.
//
// Paths match exactly (no trailing-slash redirect, no case folding); a
// `{name}` segment matches one non-empty segment, and where a literal and a
// parameter both fit, the literal wins. HEAD is answered by a path's GET
// handler. A path with other methods gets 405 with "allow"; an unknown path
// 404; both only after the credential check, and the CORS layer wraps it
// all.
//
// A route that keeps the connection (a WebSocket upgrade, an endless
// chunked stream) registers like any other and returns a Response whose
// `takeover` is set: the server writes that response's head and then hands
// the connection to it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controller/cors.hpp"
#include "controller/http.hpp"
#include "io/conn.hpp"

namespace vexa::controller {

// The values of a matched path's parameters, percent-decoded.
class Params {
 public:
  void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  // The empty text when the route has no such parameter.
  std::string_view get(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

using Handler = std::function<io::Task<Response>(const Request&, const Params&)>;

class RouteTable {
 public:
  // `pattern` begins with "/". Adding a method to a path already present
  // extends that path's entry.
  RouteTable& add(std::string_view method, std::string_view pattern, Handler handler);
  // Every route of `family` under `prefix`; the family's "/" becomes the
  // bare prefix.
  RouteTable& mount(std::string_view prefix, const RouteTable& family);
  // Registers `to` with every method and handler of `from` (nothing when
  // `from` is absent).
  RouteTable& alias(std::string_view from, std::string_view to);

  struct Match {
    const Handler* handler = nullptr;  // null: no route for this method
    bool path_known = false;
    std::string allow;  // the path's methods, for 405
    Params params;
  };
  Match match(std::string_view method, std::string_view path) const;

 private:
  struct Entry {
    std::string pattern;
    std::vector<std::string> segments;
    std::vector<std::pair<std::string, Handler>> methods;
  };
  std::vector<Entry> entries_;
};

// The table with its layers: CORS outermost, then the credential check
// (only when the secret is non-empty), then dispatch.
class Router {
 public:
  Router(RouteTable table, std::string secret, CorsSettings cors)
      : table_(std::move(table)), secret_(std::move(secret)), cors_(std::move(cors)) {}

  // The answer to one request. Does no socket I/O: handlers read and
  // change process state only.
  io::Task<Response> handle_request(const Request& req) const;

  // The layers without the handler: the preflight, 401, 404 or 405 answer
  // when the request ends there, else the matched route. Reads the head
  // alone (method, target, headers), so the server decides before it
  // reads a body, and reads none for a request that ends here.
  struct Decision {
    std::optional<Response> answer;
    RouteTable::Match match;
  };
  Decision decide(const Request& req) const;
  // The matched route's answer to the request, body and all, with the CORS
  // headers. `match` is a decision's without an answer; it must outlive the
  // task.
  io::Task<Response> dispatch(const Request& req, const RouteTable::Match& match) const;
  const CorsSettings& cors() const { return cors_; }

 private:
  RouteTable table_;
  std::string secret_;
  CorsSettings cors_;
};

// Percent-decoding. A path segment (`form` false) that is not valid
// percent-encoding gives none; form decoding (`form` true: query strings)
// also reads '+' as a space and keeps a stray '%' as it is.
std::optional<std::string> percent_decode(std::string_view text, bool form);

}  // namespace vexa::controller
