/*
 * Translates between SOCKS5 addresses and the compact form, and frames datagrams for the shared
 * stream. Both directions look up the same row table, so an address type has to be in it to be
 * written or read. A sender passes the result of compact_addr to encode_packet; a reader either
 * walks the stream with compact_rest_len and name_rest_len or hands a buffer to decode_packet,
 * which applies the same steps. No state is kept between calls.
 */
#include "proto/uot/uot.hpp"

#include <algorithm>
#include <array>

#include "base/wire.hpp"

namespace vexa::proto::uot {

namespace {

// One address kind under both of its type bytes. The bytes after the type are the same in both
// forms, so converting replaces the first byte only.
struct CompactRow {
  std::uint8_t compact;
  std::uint8_t atyp;
  std::size_t fixed;  // bytes after the type; for a name, its length byte
};

constexpr std::array kCompactRows = {
    CompactRow{0x00, 0x01, 4 + 2},
    CompactRow{0x01, 0x04, 16 + 2},
    CompactRow{0x02, 0x03, 1},
};

const CompactRow* row_by_compact(std::uint8_t type) {
  const auto* it =
      std::find_if(kCompactRows.begin(), kCompactRows.end(), [&](const auto& r) { return r.compact == type; });
  return it == kCompactRows.end() ? nullptr : it;
}

const CompactRow* row_by_atyp(std::uint8_t atyp) {
  const auto* it =
      std::find_if(kCompactRows.begin(), kCompactRows.end(), [&](const auto& r) { return r.atyp == atyp; });
  return it == kCompactRows.end() ? nullptr : it;
}

constexpr std::uint8_t kNameAtyp = 0x03;

base::BaseError unknown_compact() { return base::BaseError::message("uot: unknown compact atyp"); }

}  // namespace

Version version_of(std::uint8_t configured) { return configured == 1 ? Version::V1 : Version::V2; }

std::string_view marker(Version version) { return version == Version::V1 ? kMarkerV1 : kMarkerV2; }

base::Result<base::Bytes> compact_addr(base::ConstByteSpan socks) {
  const CompactRow* row = socks.empty() ? nullptr : row_by_atyp(socks[0]);
  std::size_t need = 0;
  // A name needs type, length byte, name and port: 3 letters make 3 + 4 = 7 bytes. When the length
  // byte itself is absent, need is set one above the size so that the check below fails.
  if (row)
    need = row->atyp == kNameAtyp ? (socks.size() >= 2 ? std::size_t{socks[1]} + 4 : socks.size() + 1) : 1 + row->fixed;
  if (!row || socks.size() < need) return base::fail(base::BaseError::message("uot write: bad compact addr"));
  // Bytes beyond the address are dropped, so the input may have more data behind it.
  base::Bytes out(socks.begin(), socks.begin() + static_cast<std::ptrdiff_t>(need));
  out[0] = row->compact;
  return out;
}

base::Result<base::Bytes> encode_packet(base::ConstByteSpan compact, base::ConstByteSpan payload) {
  // Must precede the cast to 16 bits below, which would silently shorten the length field.
  if (payload.size() > kMaxPayload) return base::fail(base::BaseError::message("uot write: payload too large"));
  base::Bytes out(compact.size() + 2 + payload.size());
  std::copy(compact.begin(), compact.end(), out.begin());
  base::wire::store_be16(base::ByteSpan(out).subspan(compact.size()), static_cast<std::uint16_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(compact.size() + 2));
  return out;
}

base::Bytes encode_request(bool connect, base::ConstByteSpan socks) {
  base::Bytes out;
  out.reserve(1 + socks.size());
  out.push_back(connect ? 1 : 0);
  out.insert(out.end(), socks.begin(), socks.end());
  return out;
}

base::Result<std::size_t> compact_rest_len(std::uint8_t type) {
  const CompactRow* row = row_by_compact(type);
  if (!row) return base::fail(unknown_compact());
  return row->fixed;
}

// An unknown type byte is passed through unchanged; decode_packet has already refused such types
// before it calls this.
base::Bytes socks_of_compact(base::ConstByteSpan compact) {
  base::Bytes out(compact.begin(), compact.end());
  if (!out.empty()) {
    if (const CompactRow* row = row_by_compact(out[0])) out[0] = row->atyp;
  }
  return out;
}

base::Result<std::optional<DecodedPacket>> decode_packet(base::ConstByteSpan in) {
  if (in.empty()) return std::nullopt;
  auto rest = compact_rest_len(in[0]);
  if (!rest) return base::fail(std::move(rest.error()));
  // For IPv4 this is 1 + 6 = 7. For a name it is 2 until the length byte is read; a 3-letter name
  // then adds 5, giving 7.
  std::size_t addr_len = 1 + *rest;
  if (in[0] == kCompactName) {
    if (in.size() < 2) return std::nullopt;
    addr_len += name_rest_len(in[1]);
  }
  if (in.size() < addr_len + 2) return std::nullopt;
  const std::size_t len = base::wire::load_be16(in.subspan(addr_len));
  // Subtracting from the size, which the check above proved large enough, cannot wrap.
  if (in.size() - addr_len - 2 < len) return std::nullopt;
  // The address is a copy, but the payload points into `in` and is valid only as long as those
  // bytes are. With an IPv4 source and 10 payload bytes, used is 7 + 2 + 10 = 19.
  return DecodedPacket{.socks = socks_of_compact(in.first(addr_len)),
                       .payload = in.subspan(addr_len + 2, len),
                       .used = addr_len + 2 + len};
}

}  // namespace vexa::proto::uot
