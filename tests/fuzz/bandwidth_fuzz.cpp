// Fuzz target of the Hysteria bandwidth texts, which downloaded provider
// lists hand over as they like. Whatever the text: a rate comes only from a
// bare integer or a text ending in "ps"; bits are bytes divided by 8; and a
// bare integer is the same rate as its megabits written out.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proto/hysteria/bandwidth.hpp"
#include "fuzz_check.hpp"

namespace {

using vexa::proto::hysteria::parse_bandwidth;

using vexa::fuzz::check;

// A decimal integer with one optional sign that fits 64 signed bits.
bool is_bare_integer(std::string_view text, bool& negative) {
  negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return false;
  std::int64_t value = 0;
  const std::string signed_text = (negative ? "-" : "") + std::string(text);
  const auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  return ec == std::errc() && end == signed_text.data() + signed_text.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::uint64_t rate = parse_bandwidth(text);

  bool negative = false;
  const bool bare = is_bare_integer(text, negative);
  if (rate != 0) check(bare || text.ends_with("ps"));
  if (!text.empty() && (text.front() < '0' || text.front() > '9') && !bare) check(rate == 0);
  if (bare) {
    std::string_view digits = text;
    if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
    check(rate == (negative ? 0 : parse_bandwidth(std::string(digits) + " Mbps")));
    check(negative || rate == parse_bandwidth(std::string(digits) + "Mbps"));
  }

  const std::string prefix(text);
  check(parse_bandwidth(prefix + "bps") == parse_bandwidth(prefix + "Bps") / 8);
  return 0;
}
