// The record of "cache.db" and its MessagePack form.
//
// On disk it is always written as an array of five maps (etag,
// subscription_info, fakeip, fakeip6, selected), with no field names, and
// byte strings as arrays of byte values. Reading also takes the map form of
// a record (fields by name or position, in any order) and bin values where
// bytes or text are expected, as other writers of the format produce them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <unordered_map>
#include <vector>

#include "cachefile/byte_map.hpp"
#include "msgpack/msgpack.hpp"

namespace vexa::cachefile {

struct EtagWithHash {
  std::array<std::uint8_t, 16> hash{};
  std::string etag;
  std::int64_t time_unix = 0;
  friend bool operator==(const EtagWithHash&, const EtagWithHash&) = default;
};

using TextMap = std::unordered_map<std::string, std::string>;

struct CacheData {
  std::unordered_map<std::string, EtagWithHash> etag;
  TextMap subscription_info;
  ByteMap fakeip;
  ByteMap fakeip6;
  TextMap selected;

  bool empty() const {
    return etag.empty() && subscription_info.empty() && fakeip.empty() && fakeip6.empty() && selected.empty();
  }

  // Fails only when memory runs out.
  std::expected<std::vector<std::uint8_t>, std::string> encode() const;
  // One record from the start of the bytes; what follows it is ignored.
  static msgpack::Decoded<CacheData> decode(msgpack::Bytes bytes);
};

}  // namespace vexa::cachefile
