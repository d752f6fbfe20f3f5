/*
 * Writes and reads the VLESS request header, checks the head of the response and decodes the
 * addons block. make_target puts the address in its wire form, a name's length byte included, and
 * encode_request_header copies it unchanged behind the port and type. decode_request yields the
 * same form, so both sides share RequestTarget. It starts from the first byte on each call and
 * keeps no state, so a caller told NeedMore has to come back with the same bytes and more.
 * decode_addons moves through its block with read_varint.
 */
#include "proto/vless/header.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "base/wire.hpp"

namespace vexa::proto::vless {

using base::BaseError;

namespace {

// Length of the address field. A name's length byte counts itself, so a first byte of 11 gives 12.
// Every type other than the two IP ones takes the name path, which is why decode_request rejects
// unknown types before it calls this.
std::size_t address_len(std::uint8_t type, std::uint8_t first) {
  switch (type) {
    case address_type::kIpv4: return 4;
    case address_type::kIpv6: return 16;
    default: return std::size_t{1} + first;
  }
}

}  // namespace

base::Result<RequestTarget> make_target(std::string_view host, const std::optional<base::IpAddr>& ip,
                                        std::uint16_t port, bool udp, bool mux) {
  RequestTarget target{.address = {},
                       .port = port,
                       .network = static_cast<std::uint8_t>(udp ? 1 : 0),
                       .mux = mux && udp,
                       .address_type = address_type::kDomain};
  base::WireWriter w(target.address);
  // The name form also covers having neither host nor IP, so the branches below can dereference
  // ip.
  if (!host.empty() || !ip) {
    if (!w.u8_prefixed(host)) return base::fail(BaseError::message("fqdn too long"));
  } else if (ip->is_v4()) {
    const auto v4 = ip->v4_bytes();
    w.bytes(v4);
    target.address_type = address_type::kIpv4;
  } else {
    w.bytes(ip->v6_bytes());
    target.address_type = address_type::kIpv6;
  }
  return target;
}

Bytes encode_request_header(const UserId& id, ConstByteSpan addons, const RequestTarget& target,
                            ConstByteSpan payload) {
  // Must agree with what is written below. With no addons and no payload, an IPv4 target takes 1 +
  // 16 + 1 + 0 + 1 = 19 bytes, then 2 + 1 + 4 = 7, so 26 in all.
  std::size_t size = 1 + id.size() + 1 + addons.size() + 1 + payload.size();
  if (!target.mux) size += 2 + 1 + target.address.size();
  Bytes out;
  out.reserve(size);
  base::WireWriter w(out);
  w.u8(kVersion).bytes(id).u8(static_cast<std::uint8_t>(addons.size())).bytes(addons);
  if (target.mux) {
    w.u8(command::kMux);
  } else {
    // Network 0 or 1 becomes command 1 or 2; decode_request subtracts the 1 again.
    w.u8(static_cast<std::uint8_t>(target.network + 1)).be16(target.port).u8(target.address_type).bytes(target.address);
  }
  w.bytes(payload);
  return out;
}

base::Result<std::uint8_t> response_addons_len(ConstByteSpan head) {
  // The size test comes first so that head[0] exists. A short head gives the same error as a wrong
  // version, so both bytes have to be read before the call.
  if (head.size() < kResponseHeadLen || head[0] != kVersion)
    return base::fail(BaseError::message("unexpected response version"));
  return head[1];
}

std::string AddonsError::to_string() const {
  if (kind == Kind::Truncated) return "Truncated";
  return "BadWireType(" + std::to_string(tag) + ")";
}

std::expected<std::pair<std::uint64_t, std::size_t>, AddonsError> read_varint(ConstByteSpan in, std::size_t pos) {
  std::uint64_t value = 0;
  // Seven bits a byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300. Nine bytes fill 63
  // bits, hence the limit of ten; a longer varint is reported as Truncated too.
  for (unsigned i = 0; i < 10; ++i) {
    if (pos >= in.size()) return std::unexpected(AddonsError{});
    const std::uint8_t b = in[pos++];
    // The tenth byte holds the 64th bit alone.
    if (i == 9 && b > 1) return std::unexpected(AddonsError{});
    value |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) return std::pair{value, pos};
  }
  return std::unexpected(AddonsError{});
}

std::expected<VlessAddons, AddonsError> decode_addons(ConstByteSpan in) {
  VlessAddons out;
  std::size_t pos = 0;
  const auto skip = [&](std::uint64_t n) -> bool {
    // Compared with what remains instead of adding n to pos, since n comes from the input and the
    // sum could wrap.
    if (n > in.size() - pos) return false;
    pos += static_cast<std::size_t>(n);
    return true;
  };
  while (pos < in.size()) {
    auto tag = read_varint(in, pos);
    if (!tag) return std::unexpected(tag.error());
    pos = tag->second;
    // Tag 0x0A, for example, is wire type 2 and field 1.
    const std::uint64_t wire_type = tag->first & 7;
    const std::uint64_t field = tag->first >> 3;
    switch (wire_type) {
      case 0: {
        auto ignored = read_varint(in, pos);
        if (!ignored) return std::unexpected(ignored.error());
        pos = ignored->second;
        break;
      }
      case 1:
        if (!skip(8)) return std::unexpected(AddonsError{});
        break;
      case 5:
        if (!skip(4)) return std::unexpected(AddonsError{});
        break;
      case 2: {
        auto len = read_varint(in, pos);
        if (!len) return std::unexpected(len.error());
        pos = len->second;
        const std::size_t start = pos;
        if (!skip(len->first)) return std::unexpected(AddonsError{});
        const ConstByteSpan body = in.subspan(start, pos - start);
        // A repeated field replaces the earlier value. Other field numbers are passed over, as
        // skip has already moved pos.
        if (field == 1)
          out.flow = base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
        else if (field == 2) out.seed.assign(body.begin(), body.end());
        break;
      }
      default: return std::unexpected(AddonsError{.kind = AddonsError::Kind::BadWireType, .tag = tag->first});
    }
  }
  return out;
}

base::Result<RequestDecode> decode_request(ConstByteSpan in) {
  base::WireReader r(in);
  auto version = r.u8();
  // Running out of bytes is a NeedMore value and not an error, here and at each field below. Bad
  // values fail as soon as their byte is there: a wrong version does not wait for the id.
  if (!version) return NeedMore{};
  if (*version != kVersion) return base::fail(BaseError::message("unknown vless version: " + std::to_string(*version)));
  Request req;
  auto id = r.take(req.id.size());
  if (!id) return NeedMore{};
  std::ranges::copy(*id, req.id.begin());
  auto addons = r.u8_prefixed();
  if (!addons) return NeedMore{};
  req.addons.assign(addons->begin(), addons->end());
  auto cmd = r.u8();
  if (!cmd) return NeedMore{};
  req.command = *cmd;
  if (*cmd == command::kMux) {
    // The header ends at the command byte. Network 1 agrees with make_target, which sets mux only
    // for UDP.
    req.target = RequestTarget{.address = {}, .port = 0, .network = 1, .mux = true, .address_type = 0};
    req.used = r.pos();
    return req;
  }
  if (*cmd != command::kTcp && *cmd != command::kUdp)
    return base::fail(BaseError::message("unknown vless command: " + std::to_string(*cmd)));
  auto port = r.be16();
  if (!port) return NeedMore{};
  auto type = r.u8();
  if (!type) return NeedMore{};
  if (*type != address_type::kIpv4 && *type != address_type::kDomain && *type != address_type::kIpv6)
    return base::fail(BaseError::message("unknown vless address type: " + std::to_string(*type)));
  // Peeked and not taken: a name's length byte belongs to the stored address, and address_len
  // counts it.
  auto first = r.peek(1);
  if (!first) return NeedMore{};
  auto address = r.take(address_len(*type, (*first)[0]));
  if (!address) return NeedMore{};
  req.target = RequestTarget{.address = Bytes(address->begin(), address->end()),
                             .port = *port,
                             .network = static_cast<std::uint8_t>(*cmd - 1),
                             .mux = false,
                             .address_type = *type};
  req.used = r.pos();
  return req;
}

}  // namespace vexa::proto::vless
