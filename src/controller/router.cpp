/*
 * Keeps the routes as a flat list of patterns split into segments and answers a request in layers.
 * A request passes through decide, which ends OPTIONS, a failed credential check, an unknown path
 * or a missing method with an answer of its own, and otherwise yields a match for dispatch to run.
 * That match points at a handler stored inside the table, so the table must not change while a
 * match is in use. Registration order matters twice: the first of two equally literal patterns
 * wins, and so does the first handler added for a method.
 */
#include "controller/router.hpp"

#include <array>
#include <charconv>
#include <cstdint>

#include "controller/auth.hpp"
#include "controller/render.hpp"

namespace vexa::controller {

namespace {

// Empty pieces are kept: "/" gives one empty segment and "/rules/" gives "rules" and "", so a
// final slash makes a different pattern. Text without a leading slash gives no segments, and match
// accepts no such path.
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

// A name must stand between the braces: "{}" is only 2 characters long and counts as literal text.
bool is_param(const std::string& seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

}  // namespace

std::optional<std::string> percent_decode(std::string_view text, bool form) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (form && c == '+') {
      out.push_back(' ');
      continue;
    }
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    unsigned byte = 0;
    const char* digits = text.data() + i + 1;
    // Both digits must lie inside the text and both must be consumed: "%4" fails the length test,
    // and "%4g" stops after one digit.
    const bool valid = i + 2 < text.size() && [&] {
      const auto [end, ec] = std::from_chars(digits, digits + 2, byte, 16);
      return ec == std::errc() && end == digits + 2;
    }();
    if (!valid) {
      // Form decoding keeps a stray '%' as it is; a path segment is refused.
      if (!form) return std::nullopt;
      out.push_back(c);
      continue;
    }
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
  // The methods are copied out first because add may grow entries_ and move the entry they came
  // from. The twin is a snapshot: methods added to `from` later do not reach it.
  std::vector<std::pair<std::string, Handler>> methods;
  for (const auto& e : entries_)
    if (e.pattern == from) methods = e.methods;
  for (auto& [m, h] : methods) add(m, to, std::move(h));
  return *this;
}

namespace {

// The segments of a request path, as views: a fixed array, since a path
// with more segments than any route has matches nothing anyway.
constexpr std::size_t kMaxSegments = 16;
struct PathSegments {
  std::array<std::string_view, kMaxSegments> items;
  std::size_t count = 0;
  bool too_many = false;
};

PathSegments path_segments(std::string_view path) {
  PathSegments out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  while (true) {
    // Tested before storing, so a path of exactly 16 segments still fits and the 17th sets the
    // flag.
    if (out.count == kMaxSegments) {
      out.too_many = true;
      return out;
    }
    const auto slash = path.find('/');
    out.items[out.count++] = path.substr(0, slash);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

RouteTable::Match RouteTable::match(std::string_view method, std::string_view path) const {
  const PathSegments segs = path_segments(path);
  Match m;
  if (segs.count == 0 || segs.too_many) return m;
  const Entry* best = nullptr;
  // Which positions matched literally, the first position in the highest
  // bit: literal segments beat parameters, earlier positions first.
  std::uint32_t best_literal = 0;
  for (const auto& e : entries_) {
    if (e.segments.size() != segs.count) continue;
    std::uint32_t literal = 0;
    bool ok = true;
    for (std::size_t i = 0; i < segs.count && ok; ++i) {
      // The first position is worth 32768 and the second 16384. For the path "/a/b", the pattern
      // "/a/{x}" scores 32768 and beats "/{x}/b" with 16384, while a literal "/a/b" scores 49152
      // and beats both.
      const std::uint32_t bit = 1u << (kMaxSegments - 1 - i);
      if (is_param(e.segments[i])) {
        ok = !segs.items[i].empty();
      } else {
        ok = e.segments[i] == segs.items[i];
        literal |= bit;
      }
    }
    if (!ok) continue;
    if (!best || literal > best_literal) {
      best = &e;
      best_literal = literal;
    }
  }
  if (!best) return m;
  // The path is settled before the method is looked at: when the most literal pattern lacks the
  // method, the result is a 405 even if a parameter pattern that also fits has it.
  m.path_known = true;
  const std::string_view lookup = method == "HEAD" ? std::string_view("GET") : method;
  for (const auto& [meth, h] : best->methods) {
    if (meth == lookup) {
      m.handler = &h;
      break;
    }
  }
  // The method list only matters to a 405.
  if (!m.handler) {
    for (const auto& [meth, h] : best->methods) {
      if (!m.allow.empty()) m.allow += ',';
      m.allow += meth;
      if (meth == "GET") m.allow += ",HEAD";
    }
  }
  // Decoding after the split keeps an encoded slash inside its value: "a%2Fb" is one segment and
  // reads "a/b". A segment with broken encoding is handed on as sent.
  for (std::size_t i = 0; i < segs.count; ++i) {
    const auto& s = best->segments[i];
    if (is_param(s))
      m.params.add(s.substr(1, s.size() - 2),
                   percent_decode(segs.items[i], false).value_or(std::string(segs.items[i])));
  }
  return m;
}

Router::Decision Router::decide(const Request& req) const {
  Decision d;
  // Comes before the credential check because browsers send a CORS preflight without credentials;
  // the path is not looked up either.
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
  // Covers the 401, 404 and 405 answers; a handler's response gets the same treatment in dispatch.
  if (d.answer) cors_decorate(cors_, req, *d.answer);
  return d;
}

io::Task<Response> Router::handle_request(const Request& req) const {
  // The decision lives in this coroutine's frame, which keeps the match alive until dispatch has
  // finished.
  Decision d = decide(req);
  if (d.answer) co_return std::move(*d.answer);
  co_return co_await dispatch(req, d.match);
}

io::Task<Response> Router::dispatch(const Request& req, const RouteTable::Match& match) const {
  Response resp = co_await (*match.handler)(req, match.params);
  cors_decorate(cors_, req, resp);
  co_return resp;
}

}  // namespace vexa::controller
