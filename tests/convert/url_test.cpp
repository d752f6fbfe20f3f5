/*
 * Checks how a share link is cut into host, user info, query and fragment, and how those pieces
 * are decoded and written back. Whole links are read first and flattened to one line of text, so a
 * single comparison covers all fields of the result. The later tests call the smaller steps
 * directly, which helps to tell a wrong cut from a wrong decoding. A recurring rule is that values
 * may hold any bytes: some lookups replace invalid UTF-8 and others hand it out raw, and the two
 * must not be swapped.
 */
#include "convert/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace vexa::convert {
namespace {

// Every field of a reading on one line, bytes that are not printable as
// \xNN: host|hostname|port|user|password (- when absent)|fragment|k=v&k=v.
std::string show_link(const ParsedUrl& url) {
  const auto printable = [](std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
      // A plain char may be signed, and then a byte such as 0xE4 would be negative and index
      // outside kHex below. As an unsigned value it splits into 14 and 4 and prints as \xE4.
      const auto b = static_cast<unsigned char>(c);
      if (b >= 0x20 && b < 0x7F) {
        out += c;
      } else {
        static constexpr char kHex[] = "0123456789ABCDEF";
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
    }
    return out;
  };
  std::string out = url.host + "|" + url.hostname + "|" + url.port + "|" + printable(url.username) + "|" +
                    (url.password ? printable(*url.password) : "-") + "|" + printable(url.fragment) + "|";
  for (std::size_t i = 0; i < url.query.size(); ++i) {
    if (i) out += '&';
    out += printable(url.query[i].key) + "=" + printable(url.query[i].value);
  }
  return out;
}

TEST(ShareUrl, ReadsTheLinkShapesProducersWrite) {
  struct Case {
    std::string_view link;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"socks5://u:p@h:1080/path?a=1#n", "h:1080|h|1080|u|p|n|a=1"},
      {"x://", "||||-||"},
      {"no-scheme-here", std::nullopt},
      {"scheme:/h:1", std::nullopt},
      // Everything before "://" is ignored, even text that is no scheme.
      {" a b://h:1", "h:1|h|1||-||"},
      // User info: split at the last '@' of the authority, password after
      // its first ':'.
      {"x://u@v@h:1", "h:1|h|1|u@v|-||"},
      {"x://a:b:c@h", "h|h||a|b:c||"},
      {"x://u:@h", "h|h||u|||"},
      {"x://@h", "h|h|||-||"},
      {"x://:p@h", "h|h|||p||"},
      {"x://u%3Ap%40x:pa%2Fss@h", "h|h||u:p@x|pa/ss||"},
      {"x://u+v@h", "h|h||u+v|-||"},
      {"x://u v@h", std::nullopt},
      {"x://u\"v@h", std::nullopt},
      {"x://u%zz@h", std::nullopt},
      {"x://u:p%4@h", std::nullopt},
      // A slash ends the authority before the '@': no user info.
      {"x://u/v@h:1", "u|u|||-||"},
      // '#' is found before '?', '?' before '/'.
      {"x://h:1?a=/b#c?d=1", "h:1|h|1||-|c?d=1|a=/b"},
      {"x://h:1/p#f?x", "h:1|h|1||-|f?x|"},
      // Hosts: escapes checked, never decoded.
      {"x://h%41:1", "h%41:1|h%41|1||-||"},
      {"x://h%zz:1", std::nullopt},
      {"x://h%4", std::nullopt},
      {"x://[::1]:443#v6", "[::1]:443|::1|443||-|v6|"},
      // Fragments decode bytes without a UTF-8 check; '+' stays.
      {"x://h#%E4%BD%A0", "h|h|||-|\\xE4\\xBD\\xA0|"},
      {"x://h#%FF%FE", "h|h|||-|\\xFF\\xFE|"},
      {"x://h#a+b", "h|h|||-|a+b|"},
      {"x://h#%", std::nullopt},
      {"x://h#%4", std::nullopt},
      {"x://h#", "h|h|||-||"},
      // Queries: empty pieces skipped, '+' a space, a bad pair dropped and
      // the link still read.
      {"x://h?a=1&&b=2&", "h|h|||-||a=1&b=2"},
      {"x://h?a", "h|h|||-||a="},
      {"x://h?=v", "h|h|||-||=v"},
      {"x://h?a=%zz&b=2", "h|h|||-||b=2"},
      {"x://h?a=x+y%2B&a=2", "h|h|||-||a=x y+&a=2"},
      {"x://h?k=%FF", "h|h|||-||k=\\xFF"},
      {"x://h?%FF=v", "h|h|||-||\\xEF\\xBF\\xBD=v"},
  };
  for (const auto& c : cases) {
    const auto got = parse_share_url(c.link);
    if (!c.want) {
      // The streamed text is evaluated only when the check fails, that is when got holds a link,
      // so reading *got here is valid.
      EXPECT_FALSE(got.has_value()) << c.link << " read as " << show_link(*got);
      continue;
    }
    // ASSERT leaves the test at once, since the next line reads *got and needs a value.
    ASSERT_TRUE(got.has_value()) << c.link;
    EXPECT_EQ(show_link(*got), *c.want) << c.link;
  }
}

// In brackets, the port is whatever follows "]:", digits or not, and other trailing text is lost.
// Without brackets the last colon cuts only if digits follow it, so h: stays whole and ::1 becomes
// ":" with port 1. No range is checked: 65536 passes.
TEST(ShareUrl, CutsHostAndPort) {
  struct Case {
    std::string_view host;
    std::string_view hostname;
    std::string_view port;
  };
  const Case cases[] = {
      {"[::1]:443", "::1", "443"},
      {"[::1]", "::1", ""},
      {"[::1]x", "::1", ""},
      {"[::1]:", "::1", ""},
      {"[::1", "[::1", ""},
      {"[::1]:8a", "::1", "8a"},
      {"h:80", "h", "80"},
      {"h:", "h:", ""},
      {"h:8a", "h:8a", ""},
      {"::1", ":", "1"},
      {":80", "", "80"},
      {"h", "h", ""},
      {"", "", ""},
      {"a:b:65536", "a:b", "65536"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_link_host(c.host), (LinkHostParts{c.hostname, c.port})) << c.host;
  }
  ParsedUrl url;
  // set_host must keep the raw host and also renew hostname and port, so the three fields never
  // disagree.
  url.set_host("[2001:db8::2]:8443");
  EXPECT_EQ(url.host, "[2001:db8::2]:8443");
  EXPECT_EQ(url.hostname, "2001:db8::2");
  EXPECT_EQ(url.port, "8443");
}

TEST(ShareUrl, PercentDecodingIsStrictAboutEscapes) {
  EXPECT_EQ(percent_decode("a%41%6a+b", false), "aAj+b");
  EXPECT_EQ(percent_decode("a%41%6a+b", true), "aAj b");
  EXPECT_EQ(percent_decode("", true), "");
  // The expected string is built by length because a "\0" literal would compare as an empty text.
  EXPECT_EQ(percent_decode("%00", false), std::string(1, '\0'));
  for (const std::string_view bad : {"%", "%4", "a%4", "%g0", "%0g", "%%41"}) {
    EXPECT_EQ(percent_decode(bad, true), std::nullopt) << bad;
  }
}

// The bad pair is left out and reported through dropped; empty pieces between ampersands are
// skipped without setting it. For a repeated key query_get returns the first value, and a missing
// key looks the same as an empty one.
TEST(ShareUrl, QueryPairsAndLookups) {
  const ParsedQuery parsed = parse_query_bytes("a=1&b=%FF&a=2&c&bad=%z");
  EXPECT_TRUE(parsed.dropped);
  ASSERT_EQ(parsed.pairs.size(), 4u);
  EXPECT_EQ(parsed.pairs[1].value, "\xFF");
  EXPECT_FALSE(parse_query_bytes("a=1&&b").dropped);

  const QueryPairs& pairs = parsed.pairs;
  EXPECT_EQ(query_get(pairs, "a"), "1");
  EXPECT_EQ(query_get(pairs, "b"), "\xEF\xBF\xBD");
  EXPECT_EQ(query_get_bytes(pairs, "b"), "\xFF");
  EXPECT_EQ(query_get(pairs, "c"), "");
  EXPECT_EQ(query_get(pairs, "missing"), "");
  EXPECT_EQ(query_get(pairs, "A"), "");  // keys are case-sensitive
  EXPECT_EQ(query_get_all(pairs, "a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(query_get_all(pairs, "z").empty());

  const QueryPairs lossy = query_pairs_lossy(pairs);
  EXPECT_EQ(lossy[1].value, "\xEF\xBF\xBD");
  EXPECT_EQ(pairs[1].value, "\xFF");  // the input is left as it was
  // parse_query must give the same result as parsing to bytes and then replacing invalid UTF-8.
  EXPECT_EQ(parse_query("b=%FF"), lossy.size() > 1 ? QueryPairs{lossy[1]} : QueryPairs{});
}

// The two escapers differ: user info keeps characters such as & and + and writes a space as %20,
// while a query escapes both and writes a space as +.
TEST(ShareUrl, EscapesUserInfoAndQueryTexts) {
  EXPECT_EQ(userinfo_escape("aZ09$&+,-.;=_~"), "aZ09$&+,-.;=_~");
  EXPECT_EQ(userinfo_escape(":@%/ \xE4"), "%3A%40%25%2F%20%E4");
  EXPECT_EQ(query_escape("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(query_escape("x y+&=/\xC3\xA9"), "x+y%2B%26%3D%2F%C3%A9");

  // A colon inside the password is written as %3A, so u:a:b comes back as u:a%3Ab and its first
  // colon still separates the two parts. u: keeps its colon because an empty password is not an
  // absent one.
  const struct {
    std::string_view link;
    std::string_view text;
  } cases[] = {
      {"x://h", ""},
      {"x://u@h", "u"},
      {"x://:p@h", ":p"},
      {"x://u:@h", "u:"},
      {"x://u%40v:p%3Aq@h", "u%40v:p%3Aq"},
      {"x://u:a:b@h", "u:a%3Ab"},
  };
  for (const auto& c : cases) {
    const auto url = parse_share_url(c.link);
    ASSERT_TRUE(url.has_value()) << c.link;
    EXPECT_EQ(url->userinfo_text(), c.text) << c.link;
  }
}

TEST(ShareUrl, PathQueriesSplitAndReencodeSorted) {
  const PathQuery split = split_path_query("/p?x=1#y=2");
  EXPECT_EQ(split.path, "/p");
  EXPECT_EQ(split.query, (QueryPairs{{"x", "1"}}));
  EXPECT_EQ(split_path_query("/a%20b").path, "/a%20b");  // not decoded
  EXPECT_TRUE(split_path_query("/p").query.empty());

  const PathQuery mixed{"/p", {{"b", "2"}, {"ed", "2048"}, {"a", "x y"}, {"b", "1"}}};
  // The ed pair is removed and the others are sorted by key alone, so the two b pairs keep their
  // order, 2 before 1. When no pair is left, the question mark goes too.
  EXPECT_EQ(encode_query_sorted(mixed, "ed"), "/p?a=x+y&b=2&b=1");
  EXPECT_EQ(encode_query_sorted({"/p", {{"ed", "2048"}}}, "ed"), "/p");
  EXPECT_EQ(encode_query_sorted({"/p", {}}, "ed"), "/p");
  // A key that is a prefix of another sorts first; bytes above 0x7F last.
  EXPECT_EQ(encode_query_sorted({"", {{"ab", "1"}, {"\xC3\xA9", "2"}, {"a", "3"}}}, "ed"), "?a=3&ab=1&%C3%A9=2");
}

}  // namespace
}  // namespace vexa::convert
