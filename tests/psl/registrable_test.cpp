#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "psl/registrable.hpp"

namespace vexa::psl {
namespace {

TEST(RegistrableDomain, FollowsTheListsRules) {
  struct Case {
    std::string_view host;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"example.com", "example.com"},
      {"www.example.com", "example.com"},
      {"a.b.c.d.e.f.g.h.i.j.example.com", "example.com"},
      // Multi-label ICANN suffixes: the label in front of the whole suffix.
      {"a.b.co.uk", "b.co.uk"},
      {"b.co.uk", "b.co.uk"},
      {"co.uk", std::nullopt},
      // The private section counts: each user's site is its own domain.
      {"www.user.github.io", "user.github.io"},
      {"user.github.io", "user.github.io"},
      {"github.io", std::nullopt},
      {"x.s3.amazonaws.com", "x.s3.amazonaws.com"},
      // Wildcard rules and their exceptions.
      {"a.b.c.kawasaki.jp", "b.c.kawasaki.jp"},
      {"x.city.kawasaki.jp", "city.kawasaki.jp"},
      {"a.b.ck", "a.b.ck"},
      {"b.ck", std::nullopt},
      {"a.www.ck", "www.ck"},
      // No rule: the last label is the suffix.
      {"a.foo.unlisted-tld", "foo.unlisted-tld"},
      {"localhost", std::nullopt},
      {"uk", std::nullopt},
      // A trailing dot stays, the lookup ignores it.
      {"host.example.org.", "example.org."},
      {"a.b.co.uk.", "b.co.uk."},
      {"co.uk.", std::nullopt},
      // Case: the rules match, the host's spelling is kept.
      {"WWW.Example.CO.UK", "Example.CO.UK"},
      {"User.GitHub.IO", "User.GitHub.IO"},
      // International names, in UTF-8 and in punycode.
      {"www.\xe9\xa3\x9f\xe7\x8b\xae.\xe5\x85\xac\xe5\x8f\xb8.cn",
       "\xe9\xa3\x9f\xe7\x8b\xae.\xe5\x85\xac\xe5\x8f\xb8.cn"},
      {"www.xn--85x722f.xn--55qx5d.cn", "xn--85x722f.xn--55qx5d.cn"},
      {"\xe5\x85\xac\xe5\x8f\xb8.cn", std::nullopt},
      {"xn--55qx5d.cn", std::nullopt},
      {"www.b\xc3\xbc"
       "cher.de",
       "b\xc3\xbc"
       "cher.de"},
      // Not well-formed names.
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {".example.com", std::nullopt},
      {"a..example.com", std::nullopt},
      {"www.example..com", std::nullopt},
      {"example.com..", std::nullopt},
      {std::string_view("a.exam\0ple.com", 14), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = registrable_domain(c.host);
    EXPECT_EQ(got, c.want) << "host: " << c.host;
    // The result is the host's own tail, not a copy that could dangle.
    if (got) {
      EXPECT_EQ(got->data() + got->size(), c.host.data() + c.host.size()) << "host: " << c.host;
    }
  }
}

TEST(RegistrableDomain, LongNamesAreLookedUpWithoutOverrun) {
  std::string host;
  for (int i = 0; i < 200; ++i) host += "label" + std::to_string(i) + ".";
  host += "example.co.uk";
  EXPECT_EQ(registrable_domain(host), std::optional<std::string_view>("example.co.uk"));
  const std::string one_label(4096, 'a');
  EXPECT_EQ(registrable_domain(one_label), std::nullopt);
  const std::string long_domain = one_label + ".com";
  EXPECT_EQ(registrable_domain(long_domain), std::optional<std::string_view>(long_domain));
}

}  // namespace
}  // namespace vexa::psl
