// The usage counters a subscription server announces in the
// `subscription-userinfo` header of its answers: "upload=1; download=2;
// total=3; expire=4", keys in any case, blanks anywhere.
#pragma once

#include <cstdint>
#include <string_view>

namespace vexa::group {

struct SubscriptionInfo {
  std::int64_t upload = 0;
  std::int64_t download = 0;
  std::int64_t total = 0;
  std::int64_t expire = 0;
  friend bool operator==(const SubscriptionInfo&, const SubscriptionInfo&) = default;
};

// Never fails: a piece without '=', of another key or whose value is no
// number is skipped; a later piece of one key wins. A value is a decimal
// integer, else a decimal float truncated toward zero and held within the
// signed 64-bit range (NaN gives 0).
SubscriptionInfo parse_subscription_userinfo(std::string_view text);

// Whether a response header's name is `subscription-userinfo`, in any case.
bool is_subscription_header(std::string_view name);

}  // namespace vexa::group
