/*
 * Writes the outgoing frames of the single session, and checks and reads the metadata of incoming
 * ones.
 */
#include "proto/plugin_mux/frame.hpp"

#include <algorithm>

#include "base/wire.hpp"

namespace vexa::proto::plugin_mux {

namespace {

constexpr std::uint8_t kNetworkTcp = 1;
constexpr std::uint8_t kAddressIpv4 = 1;
constexpr std::size_t kFieldsLen = 4;  // session, status, option

}  // namespace

void append_new_frame(base::Bytes& out) {
  base::WireWriter w(out);
  // The 12 counts what follows it: session 2, status 1, option 1, network 1, port 2, address type
  // 1 and address 4.
  w.be16(12).be16(0).u8(status::kNew).u8(0).u8(kNetworkTcp).be16(0).u8(kAddressIpv4).u8(127).u8(0).u8(0).u8(1);
}

void append_keep_frames(base::Bytes& out, base::ConstByteSpan data) {
  // Testing at the end gives empty data its one frame, with length 0; 70000 bytes become frames of
  // 65535 and 4465.
  do {
    const std::size_t n = std::min(data.size(), kMaxData);
    base::WireWriter w(out);
    w.be16(kFieldsLen)
        .be16(0)
        .u8(status::kKeep)
        .u8(kOptionData)
        .be16(static_cast<std::uint16_t>(n))
        .bytes(data.first(n));
    data = data.subspan(n);
  } while (!data.empty());
}

base::Result<std::size_t> check_metalen(std::uint16_t metalen) {
  if (metalen > kMaxMetadata || metalen < kFieldsLen)
    return base::fail(base::BaseError::message(std::string(kInvalidMetalen)));
  return metalen;
}

// Needs at least the 4 bytes that check_metalen guarantees.
Metadata parse_metadata(base::ConstByteSpan metadata) {
  return {base::wire::load_be16(metadata), metadata[2], metadata[3]};
}

}  // namespace vexa::proto::plugin_mux
