/*
 * Cuts a share link into its parts, decodes their percent escapes, and writes user info and
 * queries back in escaped form. parse_share_url cuts from the end inwards, fragment, then query,
 * then authority, and leaves the host to ParsedUrl::set_host and the query to parse_query_bytes.
 * Query values stay raw bytes until query_pairs_lossy or a text lookup makes UTF-8 of them. A bad
 * escape fails the whole link in user info, host or fragment, but in the query it costs only its
 * own pair.
 */
#include "convert/url.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace vexa::convert {
namespace {

bool url_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || base::is_ascii_digit(c); }

// What producers put in user info unescaped; anything else (a space, a
// quote) marks a line that is no link.
bool url_userinfo_byte(char c) {
  // '%' passes, since percent_decode checks the escapes afterwards; '/', '[' and bytes from 0x80
  // up are refused.
  return url_alnum(c) || std::string_view("!$%&'()*+,-.:;=@_~").find(c) != std::string_view::npos;
}

// The byte has to come in unsigned: 0xE9 gives the indexes 14 and 9, so %E9, where a negative char
// would index before the table.
void url_append_escape(std::string& out, unsigned char byte) {
  static constexpr char kHexUpper[] = "0123456789ABCDEF";
  out += '%';
  out += kHexUpper[byte >> 4];
  out += kHexUpper[byte & 0x0F];
}

// Works on bytes, not characters, so a two-byte UTF-8 letter becomes two escapes. `keep` is asked
// first; space_as_plus counts only for a space it refuses.
template <class Keep>
std::string url_escape_bytes(std::string_view bytes, Keep keep, bool space_as_plus) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    if (keep(c)) {
      out += c;
    } else if (space_as_plus && c == ' ') {
      out += '+';
    } else {
      url_append_escape(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view in, bool plus_as_space) {
  // Most parts of a link hold no escape: what comes before the first one
  // is copied whole.
  std::size_t first = 0;
  while (first < in.size() && in[first] != '%' && !(plus_as_space && in[first] == '+')) ++first;
  if (first == in.size()) return std::string(in);
  std::string out;
  out.reserve(in.size());
  out.append(in.substr(0, first));
  for (std::size_t i = first; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      // i is below the size, so the subtraction cannot wrap. "%4" at the end leaves 2 bytes and
      // fails, "%41" leaves 3 and passes.
      if (in.size() - i < 3) return std::nullopt;
      const int hi = base::hex_value(in[i + 1]);
      const int lo = base::hex_value(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, a '/'. The output is not read again, so "%2541" becomes
      // "%41" and not "A".
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

LinkHostParts split_link_host(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']', 1);
    // A bracket that is never closed leaves the whole text as the host name.
    if (close == std::string_view::npos) return {host, {}};
    const std::string_view name = host.substr(1, close - 1);
    const std::string_view rest = host.substr(close + 1);
    if (rest.size() < 2 || rest.front() != ':') return {name, {}};
    return {name, rest.substr(1)};
  }
  const std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return {host, {}};
  const std::string_view port = host.substr(colon + 1);
  // all_of holds for an empty range, so the empty port needs its own test; "h:" stays whole as the
  // host name.
  if (port.empty() || !std::ranges::all_of(port, base::is_ascii_digit)) return {host, {}};
  return {host.substr(0, colon), port};
}

void ParsedUrl::set_host(std::string_view new_host) {
  host.assign(new_host);
  // The parts are views into the member host, so host must be assigned first and stay unchanged
  // until both are copied out.
  const LinkHostParts parts = split_link_host(host);
  hostname.assign(parts.hostname);
  port.assign(parts.port);
}

std::string ParsedUrl::userinfo_text() const {
  std::string out = userinfo_escape(username);
  // A password that is present but empty still writes its ':', so "u:" and "u" stay different.
  if (password) {
    out += ':';
    out += userinfo_escape(*password);
  }
  return out;
}

std::optional<ParsedUrl> parse_share_url(std::string_view link) {
  const std::size_t sep = link.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view rest = link.substr(sep + 3);

  std::optional<std::string_view> fragment;
  // The fragment goes first: in "h#a?b" the '?' belongs to the fragment and must not start a
  // query.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  if (const std::size_t mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }
  const std::string_view authority = rest.substr(0, rest.find('/'));

  ParsedUrl url;
  std::string_view host = authority;
  // The last '@' is the separator, so "a@b@h" gives the user info a@b and the host h.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    host = authority.substr(at + 1);
    // Tested before decoding: a literal space fails the link, while %20 passes and is decoded
    // below.
    if (!std::ranges::all_of(userinfo, url_userinfo_byte)) return std::nullopt;
    if (!userinfo.empty()) {
      // Also cut before decoding, so %3A stays inside the username. "u:p:q" gives the password
      // p:q; without a ':' substr takes everything as the username.
      const std::size_t colon = userinfo.find(':');
      auto name = percent_decode(userinfo.substr(0, colon), false);
      if (!name) return std::nullopt;
      url.username = std::move(*name);
      if (colon != std::string_view::npos) {
        auto password = percent_decode(userinfo.substr(colon + 1), false);
        if (!password) return std::nullopt;
        url.password = std::move(*password);
      }
    }
  }
  // The host is kept as written, but a broken escape in it marks no link.
  if (!percent_decode(host, false)) return std::nullopt;
  url.set_host(host);

  if (fragment) {
    auto decoded = percent_decode(*fragment, false);
    if (!decoded) return std::nullopt;
    url.fragment = std::move(*decoded);
  }
  // The dropped flag is not passed on; a caller that must know of lost pairs has to call
  // parse_query_bytes itself.
  url.query = parse_query_bytes(query).pairs;
  return url;
}

ParsedQuery parse_query_bytes(std::string_view query) {
  ParsedQuery out;
  for (const std::string_view piece : base::split(query, '&')) {
    if (piece.empty()) continue;
    // Only the first '=' separates, so "path=/p?ed=2048" keeps its second one in the value. "flag"
    // and "flag=" both give an empty value.
    const std::size_t eq = piece.find('=');
    const std::string_view raw_key = piece.substr(0, eq);
    const std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    auto key = percent_decode(raw_key, true);
    auto value = percent_decode(raw_value, true);
    if (!key || !value) {
      out.dropped = true;
      continue;
    }
    std::string text_key = base::is_utf8(*key) ? std::move(*key) : base::utf8_lossy(*key);
    out.pairs.push_back({std::move(text_key), std::move(*value)});
  }
  return out;
}

QueryPairs parse_query(std::string_view query) { return query_pairs_lossy(parse_query_bytes(query).pairs); }

QueryPairs query_pairs_lossy(const QueryPairs& pairs) {
  QueryPairs out;
  out.reserve(pairs.size());
  for (const QueryPair& pair : pairs) out.push_back({pair.key, base::utf8_lossy(pair.value)});
  return out;
}

std::string query_get(const QueryPairs& pairs, std::string_view key) {
  return base::utf8_lossy(query_get_bytes(pairs, key));
}

std::string query_get_bytes(const QueryPairs& pairs, std::string_view key) {
  // The first pair wins when a key is repeated. An absent key and an empty value look the same to
  // the caller.
  const auto it = std::ranges::find(pairs, key, &QueryPair::key);
  return it == pairs.end() ? std::string() : it->value;
}

std::vector<std::string> query_get_all(const QueryPairs& pairs, std::string_view key) {
  std::vector<std::string> out;
  for (const QueryPair& pair : pairs) {
    if (pair.key == key) out.push_back(base::utf8_lossy(pair.value));
  }
  return out;
}

// '@', ':', '/' and '%' are escaped, so an escaped name or password cannot be mistaken for a
// separator when the link is cut again.
std::string userinfo_escape(std::string_view bytes) {
  return url_escape_bytes(
      bytes, [](char c) { return url_alnum(c) || std::string_view("$&+,-.;=_~").find(c) != std::string_view::npos; },
      false);
}

// Matches parse_query_bytes, which reads '+' as a space: a literal '+' leaves as %2B and so
// survives the round trip.
std::string query_escape(std::string_view bytes) {
  return url_escape_bytes(
      bytes, [](char c) { return url_alnum(c) || std::string_view("-._~").find(c) != std::string_view::npos; }, true);
}

PathQuery split_path_query(std::string_view text) {
  text = text.substr(0, text.find('#'));
  const std::size_t mark = text.find('?');
  PathQuery out;
  out.path.assign(text.substr(0, mark));
  if (mark != std::string_view::npos) out.query = parse_query(text.substr(mark + 1));
  return out;
}

// "/p?b=2&ed=2048&a=1", split and then encoded with `drop` as "ed", gives "/p?a=1&b=2". Pointers
// are sorted instead of pairs, so `parts` is neither changed nor copied; the stable sort keeps
// repeated keys in their order.
std::string encode_query_sorted(const PathQuery& parts, std::string_view drop) {
  std::vector<const QueryPair*> kept;
  for (const QueryPair& pair : parts.query) {
    if (pair.key != drop) kept.push_back(&pair);
  }
  if (kept.empty()) return parts.path;
  std::ranges::stable_sort(kept, [](const QueryPair* a, const QueryPair* b) { return a->key < b->key; });
  std::string out = parts.path;
  out += '?';
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '&';
    out += query_escape(kept[i]->key);
    out += '=';
    out += query_escape(kept[i]->value);
  }
  return out;
}

}  // namespace vexa::convert
