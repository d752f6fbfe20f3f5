// Hashers of the UDP path's tables: SipHash-1-3 under one random key drawn
// once per process, so that clients choosing their source ports or peers
// cannot aim at one hash bucket.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/ip.hpp"
#include "base/siphash.hpp"

namespace vexa::tunnel {

const base::SipKey& process_hash_key();

struct SipStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const;
};

struct SipIpHash {
  std::size_t operator()(const base::IpAddr& ip) const;
};

}  // namespace vexa::tunnel
