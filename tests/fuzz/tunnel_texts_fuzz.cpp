// Fuzz target of the texts the IP-level tunnels read from their entries:
// the local address with its prefix, and AmneziaWG's magic header values
// with the junk settings the tunnel's checks take. The first input byte
// picks the reader and, for the address, the default prefix.
//
// An address taken reads back from its own text form with the same prefix,
// within its family's width; a refusal is one of the three texts. A magic
// value taken is the trimmed text's decimal, a refusal names the key. A
// checked AmneziaWG setting keeps its message types apart, its two
// handshake messages of different sizes and, with junk packets, a junk size
// range that is not empty.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "outbound/options/interface_address.hpp"
#include "proto/wireguard/amnezia.hpp"
#include "fuzz_check.hpp"

namespace {

namespace options = vexa::outbound::options;
namespace wg = vexa::proto::wireguard;

using vexa::fuzz::check;

void interface_address(std::string_view text, std::uint8_t default_prefix) {
  const auto got = options::parse_interface_address(text, default_prefix);
  if (!got) {
    const std::string& e = got.error();
    check(e.starts_with("invalid prefix length ") || e == "invalid IP address syntax" ||
          (e.starts_with("prefix length /") && e.find(" out of range for ") != std::string::npos));
    return;
  }
  check(got->prefix_len <= (got->addr.is_v4() ? 32 : 128));
  if (text.find('/') == std::string_view::npos) check(got->prefix_len == default_prefix);
  const std::string again = got->addr.to_string() + "/" + std::to_string(got->prefix_len);
  const auto back = options::parse_interface_address(again, 0);
  check(back.has_value() && *back == *got);
}

void magic(std::string_view text) {
  const auto got = wg::parse_amnezia_magic(text, "h2");
  std::string_view trimmed = vexa::base::trim_unicode_space(text);
  if (!got) {
    const std::string e = got.error().message();
    check(e.starts_with("wireguard: amnezia h2 "));
    check((e.find(" range magic ") != std::string::npos) == (trimmed.find('-') != std::string_view::npos));
    return;
  }
  if (trimmed.starts_with('+')) trimmed.remove_prefix(1);
  while (trimmed.size() > 1 && trimmed.front() == '0') trimmed.remove_prefix(1);
  check(trimmed.empty() ? *got == 0 : trimmed == std::to_string(*got));
}

void amnezia(const std::uint8_t* data, std::size_t size) {
  std::uint8_t raw[26] = {};
  std::memcpy(raw, data, size < sizeof raw ? size : sizeof raw);
  const auto u16 = [&](int i) { return static_cast<std::uint16_t>(raw[i] << 8 | raw[i + 1]); };
  const auto u32 = [&](int i) { return static_cast<std::uint32_t>(u16(i)) << 16 | u16(i + 2); };
  const std::uint16_t jc = u16(0), jmin = u16(2), jmax = u16(4), s1 = u16(6), s2 = u16(8);
  const auto got = wg::validate_amnezia(jc, jmin, jmax, s1, s2, u32(10), u32(14), u32(18), u32(22));
  if (!got) return;
  const std::uint32_t h[] = {got->h1, got->h2, got->h3, got->h4};
  for (int i = 0; i < 4; ++i) {
    check(h[i] >= 5 || h[i] == static_cast<std::uint32_t>(i + 1));
    for (int j = i + 1; j < 4; ++j) check(h[i] != h[j]);
  }
  check(148u + got->s1 != 92u + got->s2);
  check(got->jc == jc && got->jmin == jmin && got->s1 == s1 && got->s2 == s2);
  if (jc != 0) check(got->jmax > got->jmin && (jmax == jmin || got->jmax == jmax));
  else check(got->jmax == jmax);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: interface_address(rest, static_cast<std::uint8_t>(data[0] / 3 * 3)); break;
    case 1: magic(rest); break;
    default: amnezia(data + 1, size - 1); break;
  }
  return 0;
}
