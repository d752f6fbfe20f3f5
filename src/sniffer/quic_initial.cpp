/*
 * Decrypts a QUIC client's Initial packets and rebuilds their CRYPTO stream until the TLS
 * ClientHello in it is complete. An Initial passes through feed(), which checks the header and
 * opens the payload, then read_frames(), which hands CRYPTO data to store_crypto(), and last
 * try_client_hello(). The stream and its received ranges outlive a packet, so a ClientHello may
 * arrive split over several packets and out of order.
 */
#include "sniffer/quic_initial.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/wire.hpp"
#include "sniffer/tls.hpp"
#include "tls/keys/provider.hpp"
#include "tls/quic/keys.hpp"

namespace vexa::sniffer {

namespace {

constexpr std::size_t kSampleLen = 16;
// Keeps the sum of a position and a field far below 64-bit overflow, so a check such as pn +
// *length > b.size() cannot wrap.
constexpr std::uint64_t kFieldLimit = std::uint64_t{1} << 32;

struct VersionKeys {
  std::uint32_t wire;
  tls::quic::QuicVersion keys;
};
constexpr std::array<VersionKeys, 2> kVersions{{
    {kQuicVersion1, tls::quic::QuicVersion::Version1},
    {kQuicDraft29, tls::quic::QuicVersion::Draft29},
}};

std::optional<tls::quic::QuicVersion> keys_version(std::uint32_t wire) {
  for (const VersionKeys& v : kVersions) {
    if (v.wire == wire) return v.keys;
  }
  return std::nullopt;
}

// A QUIC variable-length integer (RFC 9000 section 16) at `pos`, which
// advances past it; none when it runs past the end.
std::optional<std::uint64_t> read_varint(ConstByteSpan b, std::size_t& pos) {
  if (pos >= b.size()) return std::nullopt;
  // The top two bits of the first byte give the length, 1, 2, 4 or 8 bytes; its other six bits
  // begin the value. For 0x44 0xB0 the prefix is 01, so two bytes are read: (0x04 << 8) | 0xB0 =
  // 1200.
  const std::size_t len = std::size_t{1} << (b[pos] >> 6);
  if (b.size() - pos < len) return std::nullopt;
  std::uint64_t v = b[pos] & 0x3f;
  for (std::size_t i = 1; i < len; ++i) v = (v << 8) | b[pos + i];
  pos += len;
  return v;
}

// A varint that must also be below 2^32, as every length and count here.
std::optional<std::uint64_t> read_field(ConstByteSpan b, std::size_t& pos) {
  auto v = read_varint(b, pos);
  if (!v || *v >= kFieldLimit) return std::nullopt;
  return v;
}

bool skip_varints(ConstByteSpan b, std::size_t& pos, int count) {
  for (int i = 0; i < count; ++i) {
    if (!read_varint(b, pos)) return false;
  }
  return true;
}

std::uint32_t be32(ConstByteSpan b, std::size_t at) { return base::wire::load_be32(b.subspan(at)); }

}  // namespace

QuicClientHelloReader::Step QuicClientHelloReader::feed(ConstByteSpan b) {
  // The long header: flags, version, DCID, SCID, token, length, then the
  // protected packet number.
  if (b.size() < 6 || b[0] < 0xC0) return Step::End;
  const auto version = keys_version(be32(b, 1));
  if (!version) return Step::End;
  const std::size_t dcid_len = b[5];
  if (dcid_len == 0 || b.size() < 6 + dcid_len) return Step::End;
  // 0-RTT and Handshake packets carry no ClientHello but do not end it.
  if ((b[0] & 0x30) != 0) return Step::Continue;
  if (b.size() < 7 + dcid_len) return Step::End;
  // The byte after the DCID is the SCID length, and pos lands behind the SCID, on the token
  // length. An 8-byte DCID and an empty SCID give 15.
  std::size_t pos = 7 + dcid_len + b[6 + dcid_len];
  if (b.size() < pos) return Step::End;
  const auto token = read_field(b, pos);
  if (!token || b.size() - pos < *token) return Step::End;
  pos += *token;
  const auto length = read_field(b, pos);
  if (!length) return Step::End;
  const std::size_t pn = pos;
  // The sample starts four bytes after pn whatever the packet number's real length, so 20 bytes
  // must follow pn. The length field covers packet number and payload; bytes beyond it, such as a
  // coalesced packet, are left unread.
  if (b.size() < pn + 4 + kSampleLen || pn + *length > b.size()) return Step::End;

  auto keys = tls::quic::initial_keys_of(*version, tls::keys::tls13_aes_128_gcm_sha256(), b.subspan(6, dcid_len),
                                         tls::quic::Side::Client);
  if (!keys) return Step::End;
  // Per-thread scratch: the header (associated data) and the payload are
  // unmasked and opened in copies, the input stays as it came, and reusing
  // the buffers spares a reader its allocations.
  thread_local base::Bytes aad;
  thread_local base::Bytes plain;
  aad.assign(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(pn + 4));
  if (!keys->header->decrypt_in_place(b.subspan(pn + 4, kSampleLen), aad[0], base::ByteSpan(aad).subspan(pn, 4)))
    return Step::End;
  // The length bits are masked on the wire, so they can be read only now; they hold the length
  // minus one. Four bytes were copied as packet number, and those beyond pn_len are ciphertext
  // that must leave the associated data, or opening the payload fails.
  const std::size_t pn_len = (aad[0] & 3) + 1;
  if (*length < pn_len) return Step::End;
  aad.resize(pn + pn_len);
  std::uint64_t packet_number = 0;
  for (std::size_t i = 0; i < pn_len; ++i) packet_number = (packet_number << 8) | aad[pn + i];
  const ConstByteSpan sealed = b.subspan(pn + pn_len, *length - pn_len);
  plain.assign(sealed.begin(), sealed.end());
  const auto opened = keys->packet->decrypt_in_place(packet_number, aad, plain);
  if (!opened) return Step::End;
  return read_frames(*opened);
}

QuicClientHelloReader::Step QuicClientHelloReader::read_frames(ConstByteSpan p) {
  constexpr std::uint64_t kPadding = 0x00, kPing = 0x01, kAck = 0x02, kAckEcn = 0x03, kCrypto = 0x06,
                          kConnectionClose = 0x1c;
  for (std::size_t pos = 0; pos < p.size();) {
    // Clients pad their Initials to 1200 bytes: skip a run of PADDING at once.
    if (p[pos] == kPadding) {
      pos = static_cast<std::size_t>(
          std::find_if(p.begin() + static_cast<std::ptrdiff_t>(pos), p.end(), [](std::uint8_t b) { return b != 0; }) -
          p.begin());
      continue;
    }
    const auto type = read_varint(p, pos);
    if (!type) return Step::End;
    switch (*type) {
      case kPadding:
      case kPing: break;
      case kAck:
      case kAckEcn: {
        if (!skip_varints(p, pos, 2)) return Step::End;
        // The range count follows the largest acknowledged number and the delay. It leaves out the
        // first range, whose single varint is skipped separately.
        const auto ranges = read_field(p, pos);
        // Each range is two varints of at least one byte each.
        if (!ranges || !skip_varints(p, pos, 1) || *ranges > (p.size() - pos) / 2) return Step::End;
        if (!skip_varints(p, pos, static_cast<int>(*ranges) * 2)) return Step::End;
        if (*type == kAckEcn && !skip_varints(p, pos, 3)) return Step::End;
        break;
      }
      case kCrypto: {
        const auto offset = read_field(p, pos);
        const auto len = offset ? read_field(p, pos) : std::nullopt;
        if (!len || p.size() - pos < *len) return Step::End;
        if (!store_crypto(*offset, p.subspan(pos, *len))) return Step::End;
        pos += *len;
        break;
      }
      case kConnectionClose: {
        if (!skip_varints(p, pos, 2)) return Step::End;
        const auto reason = read_field(p, pos);
        if (!reason || p.size() - pos < *reason) return Step::End;
        pos += *reason;
        break;
      }
      // An unknown frame type has no known length, so the next frame cannot be located.
      default: return Step::End;
    }
  }
  return try_client_hello();
}

// Puts one frame's bytes at their stream offset and records them as received. Returns false, with
// nothing changed, when the frame would end past kQuicCryptoLimit.
bool QuicClientHelloReader::store_crypto(std::uint64_t offset, ConstByteSpan data) {
  const std::uint64_t end = offset + data.size();
  if (end > kQuicCryptoLimit) return false;
  if (crypto_.size() < end) crypto_.resize(end, 0);
  std::copy(data.begin(), data.end(), crypto_.begin() + static_cast<std::ptrdiff_t>(offset));
  ranges_.emplace_back(offset, end);
  std::ranges::stable_sort(ranges_, {}, &std::pair<std::uint64_t, std::uint64_t>::first);
  // Merges in place: kept never passes the element being read. Ends are exclusive, so touching
  // ranges join as overlapping ones do: (0,300), (300,500), (700,900) become (0,500), (700,900).
  std::size_t kept = 0;
  for (const auto& r : ranges_) {
    if (kept > 0 && r.first <= ranges_[kept - 1].second) {
      ranges_[kept - 1].second = std::max(ranges_[kept - 1].second, r.second);
    } else {
      ranges_[kept++] = r;
    }
  }
  ranges_.resize(kept);
  return true;
}

QuicClientHelloReader::Step QuicClientHelloReader::try_client_hello() {
  const std::size_t n = crypto_.size();
  // A single range from 0 to n means no gaps are left. The handshake header is a type byte and a
  // three-byte length, whose low two bytes are read here: 0x01FC is 508, so n must be 512.
  const bool complete = ranges_.size() == 1 && ranges_[0].first == 0 && ranges_[0].second == n && n >= 5 &&
                        4 + std::size_t{base::wire::load_be16(ConstByteSpan(crypto_).subspan(2))} == n;
  if (!complete) return Step::Continue;
  auto sni = parse_client_hello_sni(crypto_);
  if (!sni) return Step::End;
  host_ = std::move(*sni);
  return Step::Found;
}

}  // namespace vexa::sniffer
