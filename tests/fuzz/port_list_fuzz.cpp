// Fuzz target of the Hysteria2 port-hopping list, which downloaded provider
// lists hand over as they like. Whatever the text, the list stays within 28
// ranges of 65536 ports; a list read back from its own ranges is the same
// list; spaces around the text change nothing; and a refusal names a piece
// or a value the text holds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "proto/hysteria/port_list.hpp"
#include "fuzz_check.hpp"

namespace {

using vexa::proto::hysteria::kMaxPortRanges;
using vexa::proto::hysteria::parse_port_list;

using vexa::fuzz::check;

// The list as ascending runs "a-b" (or "a"), separated in turn by ',' and
// '/', with the spaces and brackets a value may carry.
std::string as_runs(const std::vector<std::uint16_t>& ports, std::size_t& runs) {
  std::string out;
  runs = 0;
  for (std::size_t i = 0; i < ports.size();) {
    std::size_t j = i;
    while (j + 1 < ports.size() && ports[j + 1] == ports[j] + 1U) ++j;
    if (runs != 0) out += runs % 2 == 0 ? "," : " / ";
    out += "[" + std::to_string(ports[i]) + "]";
    if (j != i) out += " -" + std::to_string(ports[j]);
    ++runs;
    i = j + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto got = parse_port_list(text);
  // Wide ranges cost their length at every read: the properties below are
  // about the pieces, which a short list shows as well.
  const bool short_list = !got || got->size() <= 4096;

  if (short_list) {
    const auto padded = parse_port_list(" \t" + std::string(text) + "\n ");
    check(padded.has_value() == got.has_value());
    if (got) {
      check(*padded == *got);
    } else {
      check(padded.error() == got.error());
    }
  }

  const std::string_view list = vexa::base::trim_unicode_space(text);
  std::size_t separators = 0;
  for (const char c : list) separators += (c == ',' || c == '/') ? 1 : 0;

  if (!got) {
    const std::string& error = got.error();
    constexpr std::string_view kSegment = "invalid port range segment ";
    constexpr std::string_view kValue = "invalid port value ";
    if (error == "too many ranges, maximum support 28 ranges") {
      check(separators + 1 > kMaxPortRanges);
    } else if (error.starts_with(kSegment)) {
      check(text.find(error.substr(kSegment.size())) != std::string_view::npos);
    } else {
      check(error.starts_with(kValue));
      check(text.find(error.substr(kValue.size())) != std::string_view::npos);
    }
    return 0;
  }
  check(list.empty() || list == "*" || separators + 1 <= kMaxPortRanges);
  check(got->size() <= kMaxPortRanges * 65536U);
  if (!short_list) return 0;

  // Each piece gives one ascending run, so the runs fit in the limit too.
  std::size_t runs = 0;
  const std::string written = as_runs(*got, runs);
  check(runs <= kMaxPortRanges);
  const auto again = parse_port_list(written);
  check(again.has_value() && *again == *got);
  return 0;
}
