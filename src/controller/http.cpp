#include "controller/http.hpp"

#include "base/text.hpp"

namespace vexa::controller {

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (base::ascii_iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::string_view Request::path() const {
  const std::string_view t(target);
  return t.substr(0, t.find('?'));
}

std::optional<std::string_view> Request::query() const {
  const std::string_view t(target);
  const auto q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  return t.substr(q + 1);
}

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

std::string serialize_response(const Response& resp, bool head_request, bool keep_alive) {
  std::string out = serialize_head(resp, keep_alive, head_request || resp.takeover ? 0 : resp.body.size());
  if (!head_request && !resp.takeover) out += resp.body;
  return out;
}

std::string serialize_head(const Response& resp, bool keep_alive, std::size_t room_after) {
  std::string out;
  out.reserve(128 + room_after);
  out += "HTTP/1.1 ";
  out += std::to_string(resp.status);
  out += ' ';
  out += reason_phrase(resp.status);
  out += "\r\n";
  for (const auto& [n, v] : resp.headers) {
    out += n;
    out += ": ";
    out += v;
    out += "\r\n";
  }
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
