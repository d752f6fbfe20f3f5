/*
 * Feeds lists of names through unique_proxy_name and checks the names that come back. The
 * NameCounter carries what was handed out from call to call, so results depend on order and on
 * sharing one counter.
 */
#include "convert/names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa::convert {
namespace {

// One counter serves the whole list, as within one subscription.
std::vector<std::string> names_for(const std::vector<std::string>& given) {
  NameCounter counter;
  std::vector<std::string> out;
  for (const std::string& name : given) out.push_back(unique_proxy_name(counter, name));
  return out;
}

TEST(ProxyNames, RepeatsGetTwoDigitSuffixesAndStayUnique) {
  struct Case {
    std::vector<std::string> given;
    std::vector<std::string> want;
  };
  // In the fourth row "A-01" is already taken when "A" repeats, so the repeat skips to "A-02".
  const Case cases[] = {
      {{"a", "a", "b", "a"}, {"a", "a-01", "b", "a-02"}},
      {{"A", "A", "A"}, {"A", "A-01", "A-02"}},
      // Generated names are taken too: a link named like one moves on.
      {{"A", "A", "A-01"}, {"A", "A-01", "A-01-01"}},
      {{"A-01", "A", "A"}, {"A-01", "A", "A-02"}},
      {{"A", "A-01", "A", "A"}, {"A", "A-01", "A-02", "A-03"}},
      {{"", ""}, {"", "-01"}},
      {{"\xFF", "\xFF"}, {"\xFF", "\xFF-01"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names_for(c.given), c.want) << c.given.size();
}

TEST(ProxyNames, SuffixWidensPastNinetyNine) {
  NameCounter counter;
  std::vector<std::string> got;
  // The first call returns plain "n", so index i holds suffix i.
  for (int i = 0; i <= 101; ++i) got.push_back(unique_proxy_name(counter, "n"));
  EXPECT_EQ(got[1], "n-01");
  EXPECT_EQ(got[10], "n-10");
  EXPECT_EQ(got[99], "n-99");
  EXPECT_EQ(got[100], "n-100");
  EXPECT_EQ(got[101], "n-101");
}

// A name taken in one counter stays free in another.
TEST(ProxyNames, CountersAreIndependent) {
  NameCounter first;
  NameCounter second;
  EXPECT_EQ(unique_proxy_name(first, "x"), "x");
  EXPECT_EQ(unique_proxy_name(second, "x"), "x");
  EXPECT_EQ(unique_proxy_name(first, "x"), "x-01");
}

}  // namespace
}  // namespace vexa::convert
