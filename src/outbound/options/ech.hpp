// The `ech-opts` block of the entries whose connection runs over TLS or
// QUIC: the Encrypted Client Hello settings as written, and the one step
// that turns them into the configuration list the TLS layer is handed.
#pragma once

#include <optional>
#include <string>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "config/decode.hpp"

namespace vexa::outbound::options {

struct EchOptionsDto {
  bool enable = false;
  std::string config = {};             // the ECHConfigList in standard base64
  std::string query_server_name = {};  // kept as written; nothing looks it up

  bool operator==(const EchOptionsDto&) const = default;
};

// No list while `enable` is off, whatever `config` holds; with it, the
// decoded bytes, unexamined. An empty `config` would mean a DNS lookup of
// the list, which this build does not do: refused.
base::Result<std::optional<base::Bytes>> resolve_ech_config(const EchOptionsDto& block);

}  // namespace vexa::outbound::options

template <>
struct vexa::config::Decode<vexa::outbound::options::EchOptionsDto> {
  static Decoded<vexa::outbound::options::EchOptionsDto> read(const Node& n, const DecodeContext& c);
};
