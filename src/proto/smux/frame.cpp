/*
 * Converts the fixed smux header to and from bytes, refusing an unknown version or command before
 * the length and stream id are read.
 */
#include "proto/smux/frame.hpp"

#include "base/wire.hpp"

namespace vexa::proto::smux {

void encode_header(base::ByteSpan out, const Header& header) {
  out[0] = kVersion;
  out[1] = static_cast<std::uint8_t>(header.cmd);
  base::wire::store_le16(out.subspan(2), header.length);
  base::wire::store_le32(out.subspan(4), header.stream_id);
}

std::expected<Header, HeaderError> decode_header(base::ConstByteSpan in) {
  if (in[0] != kVersion) return std::unexpected(HeaderError::BadVersion);
  // Commands run from 0 to Nop without a gap, so this one bound makes the cast below valid.
  if (in[1] > static_cast<std::uint8_t>(Cmd::Nop)) return std::unexpected(HeaderError::BadCommand);
  return Header{static_cast<Cmd>(in[1]), base::wire::load_le16(in.subspan(2)), base::wire::load_le32(in.subspan(4))};
}

}  // namespace vexa::proto::smux
