/*
 * Searches packets for TLS handshake records and settles whether the inner connection chose TLS
 * 1.3 with a permitted suite. filter_tls is called once per packet and keeps its progress in
 * FilterState: a ServerHello at the start of a packet sets how many bytes to scan, and later calls
 * use that count up until the TLS 1.3 extension turns up or the record ends.
 */
#include "proto/vision/filter.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

#include "base/wire.hpp"

namespace vexa::proto::vision {

namespace {

constexpr std::array<std::uint8_t, 3> kServerHelloStart{0x16, 0x03, 0x03};
// The minor version is left open, since a ClientHello record may carry 0x0301 instead of 0x0303.
constexpr std::array<std::uint8_t, 2> kHandshakeStart{0x16, 0x03};
// supported_versions carrying the single version TLS 1.3.
constexpr std::array<std::uint8_t, 6> kTls13Selected{0x00, 0x2B, 0x00, 0x02, 0x03, 0x04};
constexpr std::uint8_t kClientHello = 1;
constexpr std::uint8_t kServerHello = 2;
// Record header (5), handshake header (4), version (2), random (32): the
// session id length sits at offset 43 of the record.
constexpr std::size_t kSessionIdLengthAt = 43;
constexpr std::size_t kMinServerHello = 79;

std::optional<std::size_t> find(base::ConstByteSpan hay, base::ConstByteSpan needle) {
  const auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  if (it == hay.end()) return std::nullopt;
  return static_cast<std::size_t>(it - hay.begin());
}

// A suite that was never read is 0, which lies outside the range and so rules out direct copying.
bool suite_allows_direct(std::uint16_t cipher) { return cipher >= 0x1301 && cipher <= 0x1304; }

}  // namespace

void filter_tls(FilterState& state, base::ConstByteSpan packet) {
  if (state.done()) return;
  --state.packets_left;
  const std::size_t n = packet.size();
  std::optional<std::size_t> start = find(packet, kServerHelloStart);
  if (start) {
    const std::size_t p = *start;
    if (p + 5 < n && p == 0) {
      state.is_tls = true;
      if (packet[5] == kServerHello) {
        state.is_tls12_plus = true;
        const auto record_len = base::wire::load_be16(packet.subspan(p + 3));
        state.server_hello_left = static_cast<std::uint16_t>(record_len + 5);
        if (n - p >= kMinServerHello && state.server_hello_left >= kMinServerHello) {
          const std::size_t session_id_len = packet[p + kSessionIdLengthAt];
          // With a 32-byte session id the suite sits at 43 + 1 + 32 = 76, so the packet needs at
          // least 78 bytes.
          const std::size_t at = p + kSessionIdLengthAt + 1 + session_id_len;
          // A session id running past the packet leaves the suite unread.
          if (at + 2 <= n) state.cipher = base::wire::load_be16(packet.subspan(at));
        }
      }
    }
  } else {
    start = find(packet, kHandshakeStart);
    if (start && *start + 5 < n && packet[*start + 5] == kClientHello) state.is_tls = true;
  }
  if (state.server_hello_left == 0) return;
  const std::size_t scan = start && *start >= 1 ? *start : 0;
  if (scan > n) return;
  base::ConstByteSpan region = packet.subspan(scan);
  // A record that goes on past this packet leaves its remainder for the next call. Otherwise the
  // scan stops at the record's end, so that bytes after it cannot match.
  if (region.size() < state.server_hello_left) {
    state.server_hello_left = static_cast<std::uint16_t>(state.server_hello_left - region.size());
  } else {
    region = region.first(state.server_hello_left);
    state.server_hello_left = 0;
  }
  if (region.size() >= kTls13Selected.size() && find(region, kTls13Selected)) {
    state.direct_ok = suite_allows_direct(state.cipher);
    state.packets_left = 0;
    return;
  }
  if (state.server_hello_left == 0) state.packets_left = 0;
}

}  // namespace vexa::proto::vision
