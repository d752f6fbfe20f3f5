// Share links as subscription producers write them:
// scheme://user-info@host:port/path?query#fragment. Not a general URL
// reader: user info may hold '@' and a password after its first ':', percent
// escapes are checked only in the host, the path is dropped and the query
// is kept as ordered pairs with decoded values. Every operation is pure;
// failure is an absent result, never a message.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::convert {

// key: text (ill-formed UTF-8 replaced). value: the decoded bytes as the link
// held them (in a ParsedUrl and from parse_query_bytes), or text after
// query_pairs_lossy and parse_query.
struct QueryPair {
  std::string key;
  std::string value;
  bool operator==(const QueryPair&) const = default;
};
using QueryPairs = std::vector<QueryPair>;

struct ParsedUrl {
  std::string host;                     // the authority after the user info, as written
  std::string hostname;                 // host without port and IPv6 brackets
  std::string port;                     // the port digits as written, or empty
  std::string username;                 // percent-decoded bytes; empty without user info
  std::optional<std::string> password;  // percent-decoded bytes after the first ':' of the user info
  std::string fragment;                 // percent-decoded bytes; empty without one
  QueryPairs query;                     // in the order written

  // Replaces host, and hostname and port with the parts of it.
  void set_host(std::string_view new_host);
  // The user info again: the escaped username, and ':' and the escaped
  // password when there is one.
  std::string userinfo_text() const;
};

std::optional<ParsedUrl> parse_share_url(std::string_view link);

// The host part of a link cut into host name and port, views into `host`:
// "[::1]:443" -> ::1 and 443, "h:80" -> h and 80; a port that is not all
// digits stays in the host name ("h:8a" -> h:8a and empty).
struct LinkHostParts {
  std::string_view hostname;
  std::string_view port;
  bool operator==(const LinkHostParts&) const = default;
};
LinkHostParts split_link_host(std::string_view host);

// %XX escapes (either case) decoded, '+' a space when asked; none for a '%'
// without two hex digits after it. The output is not checked for UTF-8.
std::optional<std::string> percent_decode(std::string_view in, bool plus_as_space);

struct ParsedQuery {
  QueryPairs pairs;      // values as decoded bytes
  bool dropped = false;  // a pair with a bad escape was left out
};
ParsedQuery parse_query_bytes(std::string_view query);
// parse_query_bytes with the values as text.
QueryPairs parse_query(std::string_view query);
QueryPairs query_pairs_lossy(const QueryPairs& pairs);

// Lookups by exact key, byte for byte. The text ones replace ill-formed
// UTF-8; an absent key gives the empty text (or list).
std::string query_get(const QueryPairs& pairs, std::string_view key);
std::string query_get_bytes(const QueryPairs& pairs, std::string_view key);
std::vector<std::string> query_get_all(const QueryPairs& pairs, std::string_view key);

// Letters, digits and $&+,-.;=_~ kept, every other byte %XX (upper case).
std::string userinfo_escape(std::string_view bytes);
// Letters, digits and -._~ kept, space '+', every other byte %XX.
std::string query_escape(std::string_view bytes);

// A path that may carry its own query (a WebSocket path with ?ed=2048).
struct PathQuery {
  std::string path;  // as written, not decoded
  QueryPairs query;  // text values
};
// Cut before '#', then path before the first '?' and query after it.
PathQuery split_path_query(std::string_view text);
// The path with the pairs (those keyed `drop` left out) re-encoded, keys in
// byte order, repeated keys in input order; no '?' when none remain.
std::string encode_query_sorted(const PathQuery& parts, std::string_view drop);

}  // namespace vexa::convert
