/*
 * Splits a request target at its first '?' and turns a Response into HTTP/1.1 text, where
 * serialize_response takes the head from serialize_head and adds the body unless the request was
 * HEAD or the response takes the connection over.
 */
#include "controller/http.hpp"

#include "proto/http1/head.hpp"

namespace vexa::controller {

Response& Response::set(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

namespace http1 = proto::http1;

std::string_view Request::path() const {
  const std::string_view t(target);
  // Without a '?', find gives npos and substr clamps it to the whole target.
  return t.substr(0, t.find('?'));
}

std::optional<std::string_view> Request::query() const {
  const std::string_view t(target);
  const auto q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  return t.substr(q + 1);
}

std::string serialize_response(const Response& resp, bool head_request, bool keep_alive) {
  std::string out = serialize_head(resp, keep_alive, head_request || resp.takeover ? 0 : resp.body.size());
  if (!head_request && !resp.takeover) out += resp.body;
  return out;
}

std::string serialize_head(const Response& resp, bool keep_alive, std::size_t room_after) {
  std::string out;
  out.reserve(128 + room_after);
  http1::append_status_line(out, 1, 1, resp.status, http1::reason_phrase(resp.status));
  http1::append_headers(out, resp.headers);
  // 1xx, 204 and takeover answers carry no length. A HEAD answer still gets one, the size its body
  // would have had.
  const bool has_length = !resp.takeover && resp.status != 204 && resp.status != 101 && resp.status >= 200;
  if (has_length) {
    out += "content-length: ";
    out += std::to_string(resp.body_size());
    out += "\r\n";
  }
  if (!resp.takeover && !keep_alive) out += "connection: close\r\n";
  out += "\r\n";
  return out;
}

}  // namespace vexa::controller
