/*
 * Converts a yamux header to and from its 12 wire bytes, with both directions using the same
 * offsets: version at 0, type at 1, flags at 2, stream id at 4 and length at 8.
 */
#include "proto/yamux/frame.hpp"

#include "base/wire.hpp"

namespace vexa::proto::yamux {

HeaderBytes encode_header(const Header& header) {
  HeaderBytes out{};
  base::ByteSpan b(out);
  b[0] = kVersion;
  b[1] = static_cast<std::uint8_t>(header.type);
  base::wire::store_be16(b.subspan(2), header.flags);
  base::wire::store_be32(b.subspan(4), header.stream_id);
  base::wire::store_be32(b.subspan(8), header.length);
  return out;
}

std::expected<Header, HeaderError> decode_header(base::ConstByteSpan in) {
  if (in[0] != kVersion) return std::unexpected(HeaderError::BadVersion);
  // Checked before the cast below, so a decoded type is one of the four enumerators.
  if (in[1] > static_cast<std::uint8_t>(Type::GoAway)) return std::unexpected(HeaderError::BadType);
  return Header{static_cast<Type>(in[1]), base::wire::load_be16(in.subspan(2)), base::wire::load_be32(in.subspan(4)),
                base::wire::load_be32(in.subspan(8))};
}

}  // namespace vexa::proto::yamux
