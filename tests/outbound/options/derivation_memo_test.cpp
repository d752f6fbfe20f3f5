#include "outbound/options/derivation_memo.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa::outbound::options {
namespace {

// Each step and input is derived once, its refusal too; another step or
// another input is derived again, and without a memo every call derives.
TEST(DerivationMemo, DerivesEachStepAndInputOnce) {
  std::vector<std::string> calls;
  const auto derive = [&](std::string_view step) {
    return [&calls, step](base::ConstByteSpan input) -> base::Result<base::Bytes> {
      calls.push_back(std::string(step) + ":" + std::to_string(input.size()));
      if (input.empty()) return base::fail(base::message("no key"));
      base::Bytes out(input.begin(), input.end());
      out.push_back(static_cast<std::uint8_t>(step.size()));
      return out;
    };
  };
  const base::Bytes a = {1, 2}, b = {1, 2, 0}, none;
  DerivationMemo memo;
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(*derive_once(&memo, "p", a, derive("p")), (base::Bytes{1, 2, 1}));
    EXPECT_EQ(*derive_once(&memo, "pq", a, derive("pq")), (base::Bytes{1, 2, 2}));
    // An input that only extends another one is a key of its own.
    EXPECT_EQ(*derive_once(&memo, "p", b, derive("p")), (base::Bytes{1, 2, 0, 1}));
    const auto refused = derive_once(&memo, "p", none, derive("p"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "no key");
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"p:2", "pq:2", "p:3", "p:0"}));

  calls.clear();
  (void)derive_once(nullptr, "p", a, derive("p"));
  (void)derive_once(nullptr, "p", a, derive("p"));
  EXPECT_EQ(calls.size(), 2u);
}

}  // namespace
}  // namespace vexa::outbound::options
