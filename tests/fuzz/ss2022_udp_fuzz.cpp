// Fuzz target of the Shadowsocks 2022 datagram reader: the input is a
// script of server datagrams, each either raw bytes or a body of any bytes
// sealed under the right key with the session and packet id the script
// names (its tag broken or the datagram cut on request). Every datagram is
// opened, run past the session tracker and parsed as the packet connection
// does. A refusal is one of the reader's "ss2022 udp conn: " texts, an
// accepted payload lies inside its datagram, and an accepted datagram fed
// again at once is refused.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "../proto/shadowsocks/udp_2022_peer.hpp"
#include "base/base64.hpp"
#include "fuzz_check.hpp"
#include "proto/shadowsocks/udp_2022.hpp"

namespace {

namespace ss = vexa::proto::shadowsocks;
using vexa::base::Bytes;
using vexa::fuzz::check;

constexpr std::string_view kMethods[] = {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm",
                                         "2022-blake3-chacha20-poly1305", "2022-blake3-chacha8-poly1305"};
constexpr std::uint64_t kClient = 0x0102030405060708;
constexpr std::int64_t kNow = 1'700'000'000;

bool refused_as_reader(const vexa::base::BaseError& error) { return error.message().starts_with("ss2022 udp conn: "); }

// What the packet connection does with one datagram: true when accepted.
bool take(const ss::Udp2022Keys& keys, ss::ServerSessionTracker& tracker, Bytes datagram, std::int64_t now) {
  const std::uint8_t* lo = datagram.data();
  const std::uint8_t* hi = datagram.data() + datagram.size();
  auto reply = ss::open_udp_2022_reply(keys, datagram);
  if (!reply) {
    check(refused_as_reader(reply.error()));
    return false;
  }
  check(reply->body.data() >= lo && reply->body.data() + reply->body.size() <= hi);
  if (!tracker.check(reply->server_session, reply->packet_id, now, reply->timestamp)) return false;
  auto body = ss::parse_udp_2022_reply_body(reply->body, kClient);
  if (!body) {
    check(refused_as_reader(body.error()));
    return true;  // seen by the tracker all the same
  }
  check(body->payload.data() >= lo && body->payload.data() + body->payload.size() <= hi);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto& method = kMethods[data[0] % 4];
  const Bytes psk(method == kMethods[0] ? 16 : 32, 0x42);
  auto keys = ss::udp_2022_keys(
      method, vexa::base::base64_encode(psk, vexa::base::Base64Alphabet::Standard, vexa::base::Base64Padding::Padded));
  check(keys.has_value() && keys->psk.has_value());
  const ss::test::Peer2022 peer{keys->kind, psk};
  ss::ServerSessionTracker tracker;
  std::size_t i = 1;
  std::int64_t now = kNow;
  // Records: flags, session, two id bytes, a length byte, then that many
  // bytes. Flags: bit 0 raw, bit 1 break the tag, bit 2 cut to half,
  // bits 3-7 seconds to move the clock on.
  while (i + 5 <= size) {
    const std::uint8_t flags = data[i];
    const std::uint64_t session = data[i + 1];
    const std::uint64_t id = std::uint64_t{data[i + 2]} << 8 | data[i + 3];
    const std::size_t len = std::min<std::size_t>(data[i + 4], size - i - 5);
    Bytes bytes(data + i + 5, data + i + 5 + len);
    i += 5 + len;
    now += flags >> 3;
    Bytes datagram;
    if (flags & 1) {
      datagram = std::move(bytes);
    } else {
      // A body that starts like a reply, so the checks past the cipher run:
      // type 1, the clock's time and this client, then the script's bytes.
      Bytes body(1 + 8 + 8, 0);
      body[0] = 1;
      vexa::base::wire::store_be64(vexa::base::ByteSpan(body).subspan(1), static_cast<std::uint64_t>(now));
      vexa::base::wire::store_be64(vexa::base::ByteSpan(body).subspan(9), kClient);
      body.insert(body.end(), bytes.begin(), bytes.end());
      datagram = peer.seal(session, id, body);
      if (flags & 2) datagram.back() ^= 1;
      if (flags & 4) datagram.resize(datagram.size() / 2);
    }
    const Bytes again = datagram;
    if (take(*keys, tracker, datagram, now)) check(!take(*keys, tracker, again, now));
  }
  return 0;
}
