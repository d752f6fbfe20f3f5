// The server settings every ShadowsocksR obfuscation plugin keeps its own
// copy of: what its disguise names (host, port, the `obfs-param` text) and
// keys its tags with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/buffer.hpp"

namespace vexa::proto::ssr {

struct ObfsBase {
  std::string host = {};
  std::uint16_t port = 0;
  base::Bytes key = {};     // the stream cipher's master key
  std::size_t iv_size = 0;  // the stream cipher's IV length, 0 for none
  std::string param = {};   // `obfs-param`, empty when absent
};

}  // namespace vexa::proto::ssr
