// Fuzz target of the usage header of subscription downloads, whose text the
// subscription's server writes as it likes. Whatever the text: blanks and
// the case of the keys change nothing, pieces of other keys are ignored, a
// later piece of a key wins, and a counter is only set by its own key.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "fuzz_check.hpp"
#include "group/subscription_info.hpp"

namespace {

using vexa::fuzz::check;
using vexa::group::parse_subscription_userinfo;
using vexa::group::SubscriptionInfo;

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The text with a blank after every separator and around the whole.
std::string spaced(std::string_view text) {
  std::string out = " ";
  for (const char c : text) {
    out += c;
    if (c == ';' || c == '=') out += "  ";
  }
  return out + " ";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const SubscriptionInfo got = parse_subscription_userinfo(text);

  check(parse_subscription_userinfo(upper_ascii(text)) == got);
  check(parse_subscription_userinfo(spaced(text)) == got);
  check(parse_subscription_userinfo(std::string(text) + ";plan=pro;=1;x") == got);

  SubscriptionInfo later = got;
  later.download = -42;
  check(parse_subscription_userinfo(std::string(text) + ";Download = -42") == later);

  // A counter other than 0 names its key somewhere in the text (blanks
  // may stand inside it).
  std::string lower = vexa::base::ascii_lower(text);
  std::erase(lower, ' ');
  check(got.upload == 0 || lower.find("upload") != std::string::npos);
  check(got.download == 0 || lower.find("download") != std::string::npos);
  check(got.total == 0 || lower.find("total") != std::string::npos);
  check(got.expire == 0 || lower.find("expire") != std::string::npos);
  return 0;
}
