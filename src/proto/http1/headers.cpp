/*
 * Looks up, edits and checks header fields. Lookups and removals compare names ignoring case and
 * leave the other fields in order. The list readers share one walk: cut at the next comma, trim
 * the item, stop when no comma is left. Header values reach them as views, so code that removes
 * fields while walking a value needs its own copy.
 */
#include "proto/http1/headers.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace vexa::proto::http1 {

const std::string* HeaderList::get(std::string_view name) const {
  // The pointer, and the view find makes of it, refer into the list and last only until that field
  // is changed, moved or removed.
  for (const auto& [n, v] : *this)
    if (base::ascii_iequals(n, name)) return &v;
  return nullptr;
}

std::optional<std::string_view> HeaderList::find(std::string_view name) const {
  if (const auto* v = get(name)) return std::string_view(*v);
  return std::nullopt;
}

void HeaderList::remove_all(std::string_view name) {
  std::erase_if(*this, [&](const Header& e) { return base::ascii_iequals(e.first, name); });
}

void HeaderList::set(std::string name, std::string value) {
  remove_all(name);
  add(std::move(name), std::move(value));
}

void group_repeats(HeaderList& headers) {
  for (std::size_t i = 1; i < headers.size(); ++i) {
    std::size_t after = i;
    // This reference is used by the backward search alone; the rotate below changes what it refers
    // to.
    const std::string& name = headers[i].first;
    const auto same = [&name](const Header& h) {
      return h.first.size() == name.size() && base::ascii_iequals(h.first, name);
    };
    while (after > 0 && !same(headers[after - 1])) --after;
    if (after == 0 || after == i) continue;
    const auto field = headers.begin() + static_cast<std::ptrdiff_t>(i);
    // Fields before i are already grouped, and this slides field i down while those between shift
    // up by one. A B A C B becomes A A B C B at i = 2, then A A B B C at i = 4.
    std::rotate(headers.begin() + static_cast<std::ptrdiff_t>(after), field, field + 1);
  }
}

bool has_token(const std::string* value, std::string_view token) {
  if (!value) return false;
  std::string_view rest = *value;
  for (;;) {
    const auto comma = rest.find(',');
    if (base::ascii_iequals(base::trim(rest.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

void remove_proxy_headers(HeaderList& headers) {
  for (auto name : {"Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization"}) headers.remove_all(name);
}

void remove_hop_by_hop_headers(HeaderList& headers) {
  // Copied because the removals below delete the Connection field while its items are still to be
  // read: "close, X-Trace" must still take X-Trace out.
  std::string connection;
  if (const auto* v = headers.get("Connection")) connection = *v;
  remove_proxy_headers(headers);
  for (auto name : {"TE", "Trailers", "Transfer-Encoding", "Upgrade", "Connection"}) headers.remove_all(name);
  std::string_view rest = connection;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const auto piece = base::trim(rest.substr(0, comma));
    if (!piece.empty()) headers.remove_all(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

bool valid_field_name(std::string_view name) {
  // all_of holds for an empty range, hence the separate test.
  return !name.empty() && std::all_of(name.begin(), name.end(), is_token_char);
}

bool valid_field_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\r' || u == '\n' || u == 0 || (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

std::optional<std::uint64_t> parse_u64(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as v * 10 + d would wrap. With v at 1844674407370955161 a last
    // digit of 5 just fits and 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

DeclaredLength declared_content_length(const HeaderList& headers) {
  DeclaredLength out;
  for (const auto& [n, v] : headers) {
    if (!base::ascii_iequals(n, "Content-Length")) continue;
    std::string_view rest = v;
    for (;;) {
      const auto comma = rest.find(',');
      const auto value = parse_u64(base::trim(rest.substr(0, comma)));
      // out lives across fields, so each item is held against the earlier ones wherever they
      // stood. "5, 5" is 5; "5, 6" and "5," are Invalid, the latter for its empty last item.
      if (!value || (out.kind == DeclaredLength::Kind::Valid && *value != out.value))
        return {DeclaredLength::Kind::Invalid, 0};
      out = {DeclaredLength::Kind::Valid, *value};
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

}  // namespace vexa::proto::http1
