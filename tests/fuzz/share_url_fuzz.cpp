// Fuzz target of the share-link reader: any text gives a reading or none;
// a reading's host is the text's own, cut as the host splitter cuts it; its
// user info escapes back to the same bytes; and a query re-encoded in key
// order reads back as the same pairs in that order.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "convert/url.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace vexa::convert;
using vexa::fuzz::check;

void check_reading(std::string_view link, const ParsedUrl& url) {
  check(link.find(url.host) != std::string_view::npos);
  const LinkHostParts parts = split_link_host(url.host);
  check(parts.hostname == url.hostname && parts.port == url.port);
  check(url.hostname.size() + url.port.size() <= url.host.size());
  if (!url.host.starts_with('[')) check(std::ranges::all_of(url.port, vexa::base::is_ascii_digit));

  // The escaped user info is a user info the reader takes back unchanged.
  const auto again = parse_share_url("x://" + url.userinfo_text() + "@h");
  check(again.has_value());
  if (!url.username.empty() || url.password) {
    check(again->username == url.username && again->password == url.password);
  }

  // Sorted re-encoding reads back as the same pairs, stably sorted, with
  // the dropped key gone.
  PathQuery parts_of{"/p", query_pairs_lossy(url.query)};
  QueryPairs want;
  for (const QueryPair& pair : parts_of.query) {
    if (pair.key != "ed") want.push_back(pair);
  }
  std::ranges::stable_sort(want, {}, &QueryPair::key);
  const PathQuery back = split_path_query(encode_query_sorted(parts_of, "ed"));
  check(back.path == "/p");
  check(back.query == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view link(reinterpret_cast<const char*>(data), size);
  if (const auto url = parse_share_url(link)) check_reading(link, *url);
  const ParsedQuery query = parse_query_bytes(link);
  for (const QueryPair& pair : query.pairs) check(vexa::base::is_utf8(pair.key));
  (void)percent_decode(link, true);
  return 0;
}
