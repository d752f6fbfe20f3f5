// Fuzz target of the REALITY key and short id texts, which downloaded
// provider lists hand over as they like. The first input byte says where
// the key text ends and the short id begins. A key is taken exactly when
// it decodes as unpadded base64url to 32 bytes, a short id exactly when it
// is up to 16 hex digits in pairs; whatever is taken reads back as written.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "outbound/options/reality.hpp"
#include "fuzz_check.hpp"

namespace {

using vexa::outbound::options::RealityOptionsDto;

using vexa::fuzz::check;

bool is_short_id(std::string_view text) {
  return text.size() % 2 == 0 && text.size() <= 16 &&
         std::ranges::all_of(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::string lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t cut = std::min<std::size_t>(data[0], rest.size());
  const RealityOptionsDto block{.public_key = std::string(rest.substr(0, cut)),
                                .short_id = std::string(rest.substr(cut)),
                                .support_x25519mlkem768 = (data[0] & 1) != 0};
  const auto got = vexa::outbound::options::resolve_reality_options(block);
  if (block.public_key.empty()) {
    check(got.has_value() && !got->has_value());
    return 0;
  }
  const auto key = vexa::base::base64_decode_lenient(block.public_key, vexa::base::Base64Mode::UrlSafeNoPad);
  const bool key_ok = key.has_value() && key->size() == 32;
  if (!key_ok || !is_short_id(block.short_id)) {
    check(!got.has_value());
    const std::string text = got.error().message();
    check(text.find(key_ok ? "short id" : "public key") != std::string::npos);
    return 0;
  }
  check(got.has_value() && got->has_value());
  const auto& options = **got;
  check(std::ranges::equal(options.public_key, *key));
  std::string id = block.short_id;
  std::ranges::transform(id, id.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  check(lower_hex(options.short_id()) == id);
  check(options.support_x25519mlkem768 == block.support_x25519mlkem768);
  return 0;
}
