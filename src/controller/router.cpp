#include "controller/router.hpp"

#include <charconv>

#include "controller/auth.hpp"
#include "controller/render.hpp"

namespace vexa::controller {

namespace {

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool is_param(const std::string& seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

}  // namespace

std::string percent_decode_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::string(text);
    unsigned byte = 0;
    const char* digits = text.data() + i + 1;
    const auto [end, ec] = std::from_chars(digits, digits + 2, byte, 16);
    if (ec != std::errc() || end != digits + 2) return std::string(text);
    out.push_back(static_cast<char>(byte));
    i += 2;
  }
  return out;
}

std::string_view Params::get(std::string_view name) const {
  for (const auto& [n, v] : items_)
    if (n == name) return v;
  return {};
}

RouteTable& RouteTable::add(std::string_view method, std::string_view pattern, Handler handler) {
  for (auto& e : entries_) {
    if (e.pattern == pattern) {
      e.methods.emplace_back(std::string(method), std::move(handler));
      return *this;
    }
  }
  Entry e;
  e.pattern = std::string(pattern);
  e.segments = split_path(pattern);
  e.methods.emplace_back(std::string(method), std::move(handler));
  entries_.push_back(std::move(e));
  return *this;
}

RouteTable& RouteTable::mount(std::string_view prefix, const RouteTable& family) {
  for (const auto& e : family.entries_) {
    const std::string full = e.pattern == "/" ? std::string(prefix) : std::string(prefix) + e.pattern;
    for (const auto& [m, h] : e.methods) add(m, full, h);
  }
  return *this;
}

RouteTable& RouteTable::alias(std::string_view from, std::string_view to) {
  std::vector<std::pair<std::string, Handler>> methods;
  for (const auto& e : entries_)
    if (e.pattern == from) methods = e.methods;
  for (auto& [m, h] : methods) add(m, to, std::move(h));
  return *this;
}

RouteTable::Match RouteTable::match(std::string_view method, std::string_view path) const {
  const auto segs = split_path(path);
  const Entry* best = nullptr;
  std::vector<bool> best_literal;
  for (const auto& e : entries_) {
    if (e.segments.size() != segs.size()) continue;
    std::vector<bool> literal(segs.size());
    bool ok = true;
    for (std::size_t i = 0; i < segs.size() && ok; ++i) {
      if (is_param(e.segments[i])) {
        ok = !segs[i].empty();
      } else {
        ok = e.segments[i] == segs[i];
        literal[i] = true;
      }
    }
    if (!ok) continue;
    // Literal segments beat parameters, earlier positions first.
    if (!best || literal > best_literal) {
      best = &e;
      best_literal = std::move(literal);
    }
  }
  Match m;
  if (!best) return m;
  m.path_known = true;
  const std::string_view lookup = method == "HEAD" ? std::string_view("GET") : method;
  for (const auto& [meth, h] : best->methods) {
    if (!m.allow.empty()) m.allow += ',';
    m.allow += meth;
    if (meth == "GET") m.allow += ",HEAD";
    if (!m.handler && meth == lookup) m.handler = &h;
  }
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const auto& s = best->segments[i];
    if (is_param(s)) m.params.add(s.substr(1, s.size() - 2), percent_decode_segment(segs[i]));
  }
  return m;
}

Router::Decision Router::decide(const Request& req) const {
  Decision d;
  if (req.method == "OPTIONS") {
    d.answer = cors_preflight(cors_, req);
    return d;
  }
  if (!secret_.empty() && !request_authorized(req, secret_)) {
    d.answer = render_error(401, kUnauthorized);
  } else {
    d.match = table_.match(req.method, req.path());
    if (!d.match.path_known) {
      d.answer = empty_response(404);
    } else if (!d.match.handler) {
      d.answer = empty_response(405);
      d.answer->set("allow", d.match.allow);
    }
  }
  if (d.answer) cors_decorate(cors_, req, *d.answer);
  return d;
}

io::Task<Response> Router::handle_request(const Request& req) const {
  Decision d = decide(req);
  if (d.answer) co_return std::move(*d.answer);
  Response resp = co_await (*d.match.handler)(req, d.match.params);
  cors_decorate(cors_, req, resp);
  co_return resp;
}

}  // namespace vexa::controller
