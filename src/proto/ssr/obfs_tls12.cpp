/*
 * Builds and parses the byte sequences of a session that looks like TLS 1.2. The key from
 * tls12_auth_key feeds the truncated HMACs of the hello, the finish and the server check, so a
 * connection must use the same one for all three. Once the handshake is done, payloads go out
 * through tls12_append_record and come back through the two deframers, which share one record
 * walker. No function keeps state between calls: the caller holds the key, the unread input and
 * the order of the steps.
 */
#include "proto/ssr/obfs_tls12.hpp"

#include <algorithm>
#include <cstring>

#include "base/wire.hpp"
#include "proto/ssr/digest.hpp"

namespace vexa::proto::ssr {

namespace {

using base::WireWriter;

constexpr std::uint8_t kCipherSuites[] = {0x00, 0x1c, 0xc0, 0x2b, 0xc0, 0x2f, 0xcc, 0xa9, 0xcc, 0xa8,
                                          0xcc, 0x14, 0xcc, 0x13, 0xc0, 0x0a, 0xc0, 0x14, 0xc0, 0x09,
                                          0xc0, 0x13, 0x00, 0x9c, 0x00, 0x35, 0x00, 0x2f, 0x00, 0x0a};
constexpr std::uint8_t kRenegotiationInfo[] = {0xff, 0x01, 0x00, 0x01, 0x00};
constexpr std::uint8_t kExtendedMasterSecret[] = {0x00, 0x17, 0x00, 0x00};
// signature_algorithms, status_request, signed_certificate_timestamp, the
// empty 0x7550, ec_point_formats and supported_groups, in that order.
constexpr std::uint8_t kTrailingExtensions[] = {0x00, 0x0d, 0x00, 0x16, 0x00, 0x14, 0x06, 0x01, 0x06, 0x03, 0x05, 0x01,
                                                0x05, 0x03, 0x04, 0x01, 0x04, 0x03, 0x03, 0x01, 0x03, 0x03, 0x02, 0x01,
                                                0x02, 0x03, 0x00, 0x05, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                0x12, 0x00, 0x00, 0x75, 0x50, 0x00, 0x00, 0x00, 0x0b, 0x00, 0x02, 0x01,
                                                0x00, 0x00, 0x0a, 0x00, 0x06, 0x00, 0x04, 0x00, 0x17, 0x00, 0x18};
constexpr std::uint8_t kApplicationData[] = {0x17, 0x03, 0x03};
constexpr std::uint8_t kChangeCipherSpec[] = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01};
constexpr std::uint8_t kFinishedHead[] = {0x16, 0x03, 0x03, 0x00, 0x20};
constexpr std::size_t kHostMax = 255;

// Keeps the first 10 of the 20 bytes HMAC-SHA1 yields. The result is a copy, so it stays valid
// when the buffer that `message` views grows afterwards.
std::array<std::uint8_t, kTagLen> tag(base::ConstByteSpan auth_key, base::ConstByteSpan message) {
  const auto full = hmac_sha1(auth_key, message);
  std::array<std::uint8_t, kTagLen> out{};
  std::copy_n(full.begin(), kTagLen, out.begin());
  return out;
}

bool same(base::ConstByteSpan a, base::ConstByteSpan b) { return std::ranges::equal(a, b); }

// The 16-bit length of what was written from `from` on, put at `at`.
void fill_be16(WireWriter& w, std::size_t at, std::size_t from) {
  // The cast keeps the low 16 bits, so the measured part must stay below 65536 bytes.
  base::wire::store_be16(w.at(at, 2), static_cast<std::uint16_t>(w.size() - from));
}

}  // namespace

std::string_view tls12_error_text(Tls12Error e) {
  switch (e) {
    case Tls12Error::TooShort: return "tls1.2_ticket_auth too short data";
    case Tls12Error::Hmac: return "tls1.2_ticket_auth hmac verify failed";
    // Leaves the switch for the shared return below, which gives the function a result on every
    // path.
    case Tls12Error::Magic: break;
  }
  return "tls1.2_ticket_auth incorrect magic number";
}

base::Bytes tls12_auth_key(base::ConstByteSpan key, base::ConstByteSpan client_id) {
  base::Bytes out(key.begin(), key.end());
  out.insert(out.end(), client_id.begin(), client_id.end());
  return out;
}

std::string_view tls12_sni_hosts(std::string_view host, std::string_view param) {
  const std::string_view text = param.empty() ? host : param;
  if (text.empty() || (text.back() >= '0' && text.back() <= '9')) return {};
  return text;
}

base::Bytes tls12_client_hello(base::ConstByteSpan auth_key, base::ConstByteSpan client_id,
                               const ClientHelloParts& parts) {
  // An over-long name is dropped whole, not cut. The server_name extension is still written, then
  // with a name length of 0.
  const std::string_view host = parts.host.size() > kHostMax ? std::string_view() : parts.host;
  base::Bytes out;
  out.reserve(256 + parts.ticket.size() + host.size());
  WireWriter w(out);
  w.u8(0x16).be16(0x0301);
  const std::size_t record_len_at = w.size();
  w.be16(0).u8(0x01);
  const std::size_t body_len_at = w.size();
  // The handshake length has 24 bits. Its high byte stays 0 and only the two low bytes are filled
  // in later, hence the `body_len_at + 1` below.
  w.u8(0).be16(0);
  const std::size_t body_from = w.size();
  w.be16(0x0303);
  const std::size_t random_from = w.size();
  w.be32(parts.unix_time).bytes(parts.random);
  // The tag covers the 4 time bytes and the 18 random ones; with its own 10 bytes it completes the
  // 32-byte random field of a TLS hello.
  const auto random_tag = tag(auth_key, base::ConstByteSpan(out).subspan(random_from, 4 + kHelloRandomLen));
  w.bytes(random_tag);
  w.u8(static_cast<std::uint8_t>(client_id.size())).bytes(client_id);
  w.bytes(kCipherSuites).u8(0x01).u8(0x00);
  const std::size_t ext_len_at = w.size();
  w.be16(0);
  const std::size_t ext_from = w.size();
  w.bytes(kRenegotiationInfo);
  const auto n = static_cast<std::uint16_t>(host.size());
  // Three nested lengths: for an 11-byte host the extension holds 16 bytes, the name list in it
  // 14, and the name itself 11. The 5 and 3 count the length and type fields in between.
  w.be16(0x0000).be16(static_cast<std::uint16_t>(n + 5)).be16(static_cast<std::uint16_t>(n + 3)).u8(0x00).be16(n);
  w.bytes(host);
  w.bytes(kExtendedMasterSecret);
  w.be16(0x0023).be16(static_cast<std::uint16_t>(parts.ticket.size())).bytes(parts.ticket);
  w.bytes(kTrailingExtensions);
  // Each length is measured up to the current end of the buffer, so these calls must follow the
  // last byte written.
  fill_be16(w, ext_len_at, ext_from);
  fill_be16(w, body_len_at + 1, body_from);
  fill_be16(w, record_len_at, record_len_at + 2);
  return out;
}

base::Bytes tls12_client_finish(base::ConstByteSpan auth_key, const std::array<std::uint8_t, kFinishRandomLen>& random,
                                base::ConstByteSpan queued) {
  base::Bytes out;
  out.reserve(sizeof kChangeCipherSpec + sizeof kFinishedHead + kFinishRandomLen + kTagLen + queued.size());
  WireWriter w(out);
  w.bytes(kChangeCipherSpec).bytes(kFinishedHead).bytes(random);
  // Computed over the 33 bytes written so far: 6 of ChangeCipherSpec, 5 of the Finished head and
  // 22 random. Those 22 and the 10 tag bytes make the 0x20 the head announces.
  w.bytes(tag(auth_key, out));
  w.bytes(queued);
  return out;
}

std::expected<void, Tls12Error> tls12_check_server_hello(base::ConstByteSpan auth_key, base::ConstByteSpan hello) {
  if (hello.size() < kServerHelloMin) return std::unexpected(Tls12Error::TooShort);
  // Offset 11 skips the record header (5), the handshake header (4) and the version (2). The 22
  // bytes there are covered by the tag at 33 to 42; the size test above keeps both ranges inside
  // `hello`.
  const auto random_tag = tag(auth_key, hello.subspan(11, 22));
  // The second tag is taken from the very end of the input, so `hello` must stop exactly where the
  // server's handshake bytes stop.
  const auto whole_tag = tag(auth_key, hello.first(hello.size() - kTagLen));
  if (!same(random_tag, hello.subspan(33, kTagLen)) || !same(whole_tag, hello.last(kTagLen)))
    return std::unexpected(Tls12Error::Hmac);
  return {};
}

void tls12_append_record(base::Bytes& out, base::ConstByteSpan payload) {
  // The length field holds 16 bits, so callers must split anything longer before it gets here.
  WireWriter(out).bytes(kApplicationData).be16(static_cast<std::uint16_t>(payload.size())).bytes(payload);
}

namespace {

// Walks the whole records at the front of `in`, handing each payload to
// `take` in order.
template <typename Take>
Deframed each_record(base::ConstByteSpan in, Take take) {
  Deframed d;
  // A bad head is refused as soon as its three bytes are in: a server that
  // sent one and then waits must not hold the read until it closes.
  while (in.size() - d.used >= std::size(kApplicationData)) {
    const base::ConstByteSpan rest = in.subspan(d.used);
    if (!same(rest.first(3), kApplicationData)) {
      // Records before the bad head stay taken: `used` points at that head, and their payloads
      // have already been handed on.
      d.error = Tls12Error::Magic;
      return d;
    }
    // An input of exactly five bytes waits as well, so an empty record at the very end is taken
    // only when the next byte arrives.
    if (rest.size() <= kRecordHeaderLen) break;
    const std::size_t len = base::wire::load_be16(rest.subspan(3, 2));
    if (rest.size() < kRecordHeaderLen + len) break;
    take(d.used + kRecordHeaderLen, len);
    // The size test above keeps `used` within in.size(), so the unsigned subtraction in the loop
    // condition cannot wrap.
    d.used += kRecordHeaderLen + len;
  }
  return d;
}

}  // namespace

// `in` must not view `plain`, because growing it may move the storage being read.
Deframed tls12_deframe(base::ConstByteSpan in, base::Bytes& plain) {
  return each_record(in, [&](std::size_t at, std::size_t len) {
    const base::ConstByteSpan payload = in.subspan(at, len);
    plain.insert(plain.end(), payload.begin(), payload.end());
  });
}

Deframed tls12_deframe_in_place(base::ByteSpan bytes, std::size_t& plain) {
  plain = 0;
  // Each payload lands before the bytes still to be walked: a record's
  // head lies between them, so nothing unread is overwritten.
  return each_record(bytes, [&](std::size_t at, std::size_t len) {
    // Source and target may overlap, which memcpy does not allow. With payloads of 100 and 50
    // bytes, the first moves from 5 to 0 and the second from 110 to 100.
    std::memmove(bytes.data() + plain, bytes.data() + at, len);
    plain += len;
  });
}

}  // namespace vexa::proto::ssr
