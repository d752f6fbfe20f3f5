/*
 * Decodes the `reality-opts` block in two stages. The Decode specialization at the end copies the
 * keys into a RealityOptionsDto as plain texts, and resolve_reality_options later turns those
 * texts into fixed-size byte arrays or refuses them. An empty public key ends the second stage
 * early, with success and no options.
 */
#include "outbound/options/reality.hpp"

#include <algorithm>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "config/option_record.hpp"

namespace vexa::outbound::options {

namespace {

base::BaseError refused(std::string_view what) {
  return base::BaseError::message("reality-opts: invalid REALITY " + std::string(what));
}

}  // namespace

base::Result<std::optional<RealityOptions>> resolve_reality_options(const RealityOptionsDto& block) {
  if (block.public_key.empty()) return std::nullopt;
  RealityOptions out;
  const auto key = base::base64_decode_lenient(block.public_key, base::Base64Mode::UrlSafeNoPad);
  // The exact size is required because the copy below fills the fixed array without a bound check
  // of its own.
  if (!key || key->size() != out.public_key.size())
    return base::fail(refused("public key (base64url RawURLEncoding, 32 bytes required)"));
  std::ranges::copy(*key, out.public_key.begin());

  const std::string_view id = block.short_id;
  // Two digits make one byte, so an odd count is refused, as are more than 16 digits. An empty id
  // passes and gives size 0.
  if (id.size() % 2 != 0 || id.size() / 2 > out.short_id_bytes.size())
    return base::fail(refused("short id (hex, max 8 bytes)"));
  for (std::size_t i = 0; i < id.size(); i += 2) {
    const int high = base::hex_value(id[i]);
    const int low = base::hex_value(id[i + 1]);
    if (high < 0 || low < 0) return base::fail(refused("short id (hex, max 8 bytes)"));
    // For "a3" the digits are 10 and 3, and 10 << 4 | 3 is 163, or 0xa3.
    out.short_id_bytes[i / 2] = static_cast<std::uint8_t>(high << 4 | low);
  }
  // Unused bytes stay zero, so only the size tells an empty id from "00".
  out.short_id_size = static_cast<std::uint8_t>(id.size() / 2);
  out.support_x25519mlkem768 = block.support_x25519mlkem768;
  return out;
}

}  // namespace vexa::outbound::options

namespace vexa::config {

using outbound::options::RealityOptionsDto;

Decoded<RealityOptionsDto> Decode<RealityOptionsDto>::read(const Node& node, const DecodeContext& ctx) {
  static const OptionFields<RealityOptionsDto> fields =
      OptionFields<RealityOptionsDto>("RealityOptionsDto")
          .field("public-key", &RealityOptionsDto::public_key)
          .field("short-id", &RealityOptionsDto::short_id)
          .field("support-x25519mlkem768", &RealityOptionsDto::support_x25519mlkem768);
  return fields.read(node, ctx);
}

}  // namespace vexa::config
