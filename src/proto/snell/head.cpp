/*
 * Builds and reads the bytes in front of Snell's data, with no state kept between calls. A caller
 * sends request_header or udp_request_header, then passes the growing reply to reply_needs until
 * it gives 0 or an error. UDP payloads then travel behind udp_frame_head and come back through
 * parse_udp_response; both translate between SOCKS5 address types and the frames' own version
 * bytes.
 */
#include "proto/snell/head.hpp"

#include <array>

#include "base/utf8.hpp"
#include "base/wire.hpp"
#include "proto/snell/kdf.hpp"

namespace vexa::proto::snell {

namespace {

constexpr std::uint8_t kRequest = 0x01;
constexpr std::uint8_t kUdpCommand = 0x06;
constexpr std::uint8_t kNoClientId = 0x00;

constexpr std::uint8_t kTunnel = 0x00;
constexpr std::uint8_t kError = 0x02;

// SOCKS5 address types and the UDP frames' IP version bytes.
constexpr std::uint8_t kSocksV4 = 0x01;
constexpr std::uint8_t kSocksName = 0x03;
constexpr std::uint8_t kSocksV6 = 0x04;

struct UdpErrorRow {
  std::string_view text;
  std::string_view name;
};
// Indexed by the value of SnellUdpError, so the rows must stay in the enum's order.
constexpr std::array<UdpErrorRow, 3> kUdpErrors{{
    {"insufficient UDP length", "InsufficientLength"},
    {"ip version invalid", "IpVersionInvalid"},
    {"remote address invalid", "RemoteAddressInvalid"},
}};

// The IP version byte of a response: its SOCKS5 address type and the bytes
// of address and port that follow.
struct ResponseRow {
  std::uint8_t version;
  std::uint8_t socks_type;
  std::size_t addr_and_port;
};
constexpr std::array<ResponseRow, 2> kResponseKinds{{{4, kSocksV4, 4 + 2}, {6, kSocksV6, 16 + 2}}};

}  // namespace

// Three fixed bytes, a length byte, the host and two port bytes make up the host.size() + 6
// reserved. Version 2, host a.com and port 443 give 01 05 00 05, the five name bytes and 01 BB: 11
// bytes.
base::Result<base::Bytes> request_header(std::uint8_t version, std::string_view host, std::uint16_t port) {
  const auto traits = version_traits(version);
  if (!traits) return base::fail(base::message("snell version error: " + std::to_string(version)));
  base::Bytes out;
  out.reserve(host.size() + 6);
  base::WireWriter w(out);
  w.u8(kRequest).u8(traits->connect_command).u8(kNoClientId);
  if (!w.u8_prefixed(host)) return base::fail(base::message("fqdn too long"));
  w.be16(port);
  return out;
}

base::Bytes udp_request_header() { return {kRequest, kUdpCommand, kNoClientId}; }

// Asks for no more than surely belongs to the reply, since whatever follows a lone 00 is tunnel
// data. For 02 05 03 the total is 3 + 3 = 6, so 3 more are wanted; with those in, the call returns
// the server's error.
base::Result<std::size_t> reply_needs(base::ConstByteSpan head) {
  if (head.empty()) return 1;
  if (head[0] == kTunnel) return 0;
  if (head[0] != kError) return base::fail(base::message("command not support"));
  if (head.size() < 3) return 3 - head.size();
  const std::size_t total = 3 + std::size_t{head[2]};
  if (head.size() < total) return total - head.size();
  return base::fail(base::message("server reported code: " + std::to_string(head[1]) +
                                  ", message: " + base::utf8_lossy(head.subspan(3, total - 3))));
}

std::string_view udp_error_text(SnellUdpError e) { return kUdpErrors[static_cast<std::size_t>(e)].text; }
std::string_view udp_error_name(SnellUdpError e) { return kUdpErrors[static_cast<std::size_t>(e)].name; }

base::BaseError udp_conn_error(SnellUdpError e) {
  return base::BaseError::message("snell udp conn: " + std::string(udp_error_text(e)));
}

// `dest` must not be empty: its first byte is read to pick the form.
base::Bytes udp_frame_head(base::ConstByteSpan dest) {
  base::Bytes out;
  out.reserve(dest.size() + 2);
  base::WireWriter w(out);
  w.u8(kRequest);
  // The name keeps its length byte; an address gets 00 and its version.
  if (dest[0] == kSocksName) w.bytes(dest.subspan(1));
  else w.u8(0x00).u8(dest[0] == kSocksV4 ? 4 : 6).bytes(dest.subspan(1));
  return out;
}

std::expected<UdpResponse, SnellUdpError> parse_udp_response(base::ConstByteSpan chunk) {
  if (chunk.empty()) return std::unexpected(SnellUdpError::InsufficientLength);
  const ResponseRow* kind = nullptr;
  for (const ResponseRow& row : kResponseKinds) {
    if (row.version == chunk[0]) kind = &row;
  }
  if (kind == nullptr) return std::unexpected(SnellUdpError::IpVersionInvalid);
  // The version byte is replaced by a SOCKS5 type of the same width, so `end` is both the SOCKS
  // length and the payload's offset: 7 for version 4, 19 for version 6.
  const std::size_t end = 1 + kind->addr_and_port;
  if (chunk.size() < end) return std::unexpected(SnellUdpError::InsufficientLength);
  std::array<std::uint8_t, 1 + 16 + 2> socks{};
  socks[0] = kind->socks_type;
  std::copy(chunk.begin() + 1, chunk.begin() + static_cast<std::ptrdiff_t>(end), socks.begin() + 1);
  auto source = base::SocksAddr::from_bytes(base::ConstByteSpan(socks).first(end));
  if (!source) return std::unexpected(SnellUdpError::RemoteAddressInvalid);
  return UdpResponse{std::move(*source), end};
}

}  // namespace vexa::proto::snell
