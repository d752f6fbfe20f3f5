// The `reality-opts` block: the server key and short id with which the TLS
// layer runs the REALITY handshake in place of certificate checks. The
// block keeps the texts as written; resolve_reality_options checks and
// decodes them when the outbound is built.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.hpp"
#include "config/decode.hpp"

namespace vexa::outbound::options {

struct RealityOptionsDto {
  std::string public_key = {};  // unpadded base64url of 32 bytes
  std::string short_id = {};    // hex, up to 8 bytes
  bool support_x25519mlkem768 = false;

  bool operator==(const RealityOptionsDto&) const = default;
};

struct RealityOptions {
  std::array<std::uint8_t, 32> public_key{};  // the server's X25519 key
  std::array<std::uint8_t, 8> short_id_bytes{};
  std::uint8_t short_id_size = 0;
  bool support_x25519mlkem768 = false;

  std::span<const std::uint8_t> short_id() const { return std::span(short_id_bytes).first(short_id_size); }
  bool operator==(const RealityOptions&) const = default;
};

// No REALITY when `public-key` is empty, whatever `short-id` holds;
// otherwise the decoded key and short id, or the refusal of either.
base::Result<std::optional<RealityOptions>> resolve_reality_options(const RealityOptionsDto& block);

}  // namespace vexa::outbound::options

template <>
struct vexa::config::Decode<vexa::outbound::options::RealityOptionsDto> {
  static Decoded<vexa::outbound::options::RealityOptionsDto> read(const Node& n, const DecodeContext& c);
};
