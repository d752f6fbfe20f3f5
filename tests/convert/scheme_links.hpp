// Share links converted one after the other with one name counter, as one
// subscription converts them, and shown in the one-line form of describe().
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "convert/names.hpp"
#include "convert/schemes.hpp"
#include "convert/value.hpp"

namespace vexa::convert::testing {

inline std::vector<ProxyMapping> convert_link_list(std::initializer_list<std::string_view> links) {
  NameCounter names;
  std::vector<ProxyMapping> out;
  for (const std::string_view link : links) {
    const std::string scheme = base::ascii_lower(link.substr(0, link.find("://")));
    SchemeContext context{.scheme = scheme, .names = names, .out = out};
    if (const SchemeFn fn = find_scheme(scheme)) fn(link, context);
  }
  return out;
}

// Every mapping the links give, one a line; empty when none.
inline std::string links_converted(std::initializer_list<std::string_view> links) {
  std::string out;
  for (const ProxyMapping& m : convert_link_list(links)) out += (out.empty() ? "" : "\n") + describe(m);
  return out;
}
inline std::string links_converted(std::string_view link) { return links_converted({link}); }

// A link and what it gives.
struct SchemeLinkCase {
  std::string link;
  std::string want;
};

inline void check_link_cases(std::initializer_list<SchemeLinkCase> cases) {
  for (const SchemeLinkCase& c : cases) EXPECT_EQ(links_converted(c.link), c.want) << c.link;
}

// The kind of one key of a link's only mapping.
inline ConvKind link_value_kind(std::string_view link, std::string_view key) {
  const auto all = convert_link_list({link});
  const ConvValue* value = all.size() == 1 ? find(all.front(), key) : nullptr;
  EXPECT_NE(value, nullptr) << link << ": " << key;
  return value ? value->kind() : ConvKind::Null;
}

}  // namespace vexa::convert::testing
