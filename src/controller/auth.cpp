/*
 * Decides whether a request carries the controller's secret, looking first at the query token of a
 * WebSocket upgrade and then at the authorization header.
 */
#include "controller/auth.hpp"

namespace vexa::controller {

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Collects every differing bit instead of stopping at the first mismatch; diff stays 0 exactly
  // when all bytes agree.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  // The compiler may not turn the loop into an early exit through this.
  volatile unsigned char sink = diff;
  return sink == 0;
}

std::optional<std::string_view> raw_query_param(std::string_view query, std::string_view key) {
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const auto eq = piece.find('=');
    // Cutting at the first '=' keeps later ones in the value: "a=1&token=x=y" gives "x=y" for
    // token.
    if (piece.substr(0, eq) == key) return eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

bool request_authorized(const Request& req, std::string_view secret) {
  const auto upgrade = req.header("upgrade");
  if (upgrade && *upgrade == "websocket") {
    if (const auto q = req.query()) {
      const auto token = raw_query_param(*q, "token");
      // A non-empty token settles the answer alone, so a wrong one is not rescued by a valid
      // header. An empty or missing token falls through to the header.
      if (token && !token->empty()) return constant_time_equal(*token, secret);
    }
  }
  const auto auth = req.header("authorization");
  if (!auth) return false;
  const auto space = auth->find(' ');
  if (space == std::string_view::npos) return false;
  // Both halves are compared whatever the other's outcome.
  const bool scheme_ok = constant_time_equal(auth->substr(0, space), "Bearer");
  const bool secret_ok = constant_time_equal(auth->substr(space + 1), secret);
  return scheme_ok & secret_ok;
}

}  // namespace vexa::controller
