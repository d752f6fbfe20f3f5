/*
 * Models how a sender treats TLS inside a tunnel, as a reference for tests. The filter is fed
 * packet by packet and keeps its verdict in the caller's state; cutting and framing are stateless.
 * Cutting returns views into the caller's data, framing a new buffer.
 */
#include "support/vision_rules.hpp"

#include <algorithm>
#include <optional>

#include "base/wire.hpp"

namespace vexa::testing {

namespace {

constexpr std::size_t kCutAt = 8171;
constexpr std::size_t kFallbackCut = 4096;

std::optional<std::size_t> find_first(base::ConstByteSpan in, base::ConstByteSpan pattern) {
  if (in.size() < pattern.size()) return std::nullopt;
  for (std::size_t p = 0; p + pattern.size() <= in.size(); ++p) {
    if (std::equal(pattern.begin(), pattern.end(), in.begin() + static_cast<std::ptrdiff_t>(p))) return p;
  }
  return std::nullopt;
}

}  // namespace

// The inner traffic's verdict, from the first packets of both directions.
void vision_filter(VisionFilterState& st, base::ConstByteSpan pkt) {
  static constexpr std::uint8_t kServerHelloStart[] = {0x16, 0x03, 0x03};
  static constexpr std::uint8_t kHandshakeStart[] = {0x16, 0x03};
  static constexpr std::uint8_t kTls13Selected[] = {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04};
  // Once the budget is spent or a verdict has set it to 0, further packets change nothing.
  if (st.packets_left <= 0) return;
  --st.packets_left;
  const std::size_t n = pkt.size();
  std::size_t start = 0;
  if (auto p = find_first(pkt, kServerHelloStart)) {
    start = *p;
    if (*p + 5 < n && *p == 0) {
      st.is_tls = true;
      if (pkt[5] == 2) {
        st.is_tls12_plus = true;
        // Record length plus its 5-byte header: the bytes of the hello still to be searched,
        // possibly over several packets.
        st.server_hello_left = static_cast<std::uint16_t>(base::wire::load_be16(pkt.subspan(*p + 3)) + 5);
        if (n - *p >= 79 && st.server_hello_left >= 79) {
          // The session id's length is at offset 43. An id of 32 bytes puts the cipher at 44 + 32
          // = 76.
          const std::size_t at = *p + 44 + pkt[*p + 43];
          // An id length pointing past the packet leaves the cipher alone.
          if (at + 2 <= n) st.cipher = base::wire::load_be16(pkt.subspan(at));
        }
      }
    }
  } else if (auto q = find_first(pkt, kHandshakeStart)) {
    start = *q;
    if (*q + 5 < n && pkt[*q + 5] == 1) st.is_tls = true;
  }
  if (st.server_hello_left == 0) return;
  std::size_t len = st.server_hello_left;
  // The hello goes on in the next packet: with 2000 bytes left and 1400 here, 600 remain.
  if (start + len > n) {
    len = n - start;
    st.server_hello_left = static_cast<std::uint16_t>(st.server_hello_left - len);
  } else {
    st.server_hello_left = 0;
  }
  const auto region = pkt.subspan(start, len);
  if (region.size() >= 6 && find_first(region, kTls13Selected)) {
    // TLS 1.3 alone is not enough: cipher 0x1305 leaves this false.
    st.direct_ok = st.cipher >= 0x1301 && st.cipher <= 0x1304;
    st.packets_left = 0;
    return;
  }
  if (st.server_hello_left == 0) st.packets_left = 0;
}

// The sender's cut of a write: at the last application-data record header
// that leaves a chunk of 21 to 8171 bytes, else at 4096.
std::vector<base::ConstByteSpan> vision_cut(base::ConstByteSpan data) {
  std::vector<base::ConstByteSpan> out;
  while (data.size() >= kCutAt) {
    std::size_t cut = kFallbackCut;
    // Starts at size - 3 so that all three bytes compared are in range.
    for (std::size_t off = data.size() - 3; off >= 1; --off) {
      if (data[off] == 0x17 && data[off + 1] == 0x03 && data[off + 2] == 0x03) {
        // Only the last header counts. In 10000 bytes with it at 9000, the cut falls back to 4096
        // and no earlier header is tried.
        if (off >= 21 && off <= kCutAt) cut = off;
        break;
      }
    }
    out.push_back(data.first(cut));
    data = data.subspan(cut);
  }
  if (!data.empty()) out.push_back(data);
  return out;
}

// A null `user_id` leaves the id out. Both lengths are 16-bit, so content and padding may each
// have at most 65535 bytes.
base::Bytes vision_frame(std::uint8_t command, base::ConstByteSpan content, const std::array<std::uint8_t, 16>* user_id,
                         base::ConstByteSpan padding) {
  base::Bytes out;
  base::WireWriter w(out);
  if (user_id) w.bytes(base::ConstByteSpan(*user_id));
  w.u8(command).be16(static_cast<std::uint16_t>(content.size())).be16(static_cast<std::uint16_t>(padding.size()));
  w.bytes(content).bytes(padding);
  return out;
}

}  // namespace vexa::testing
