/*
 * Frames the first payload as the session ticket of a ClientHello and later ones as
 * application-data records, and takes payloads back out of the server's records by length alone.
 * The payload stays where it is: seal writes only the header in front of it and the trailer behind
 * it. Those room sizes depend on hello_sent_, so they must be asked for before the seal they
 * belong to. Reading has separate state, first_record_ and announced_, and does not wait for the
 * hello to be sent.
 */
#include "proto/obfs/tls_codec.hpp"

#include <algorithm>
#include <utility>

namespace vexa::proto::obfs {

namespace {

// The cipher suites, compression methods and extensions of a common TLS
// 1.2 client around the ticket and the server name, as the wire has them.
constexpr std::array<std::uint8_t, 60> kHelloSuites = {
    0x00, 0x38, 0xc0, 0x2c, 0xc0, 0x30, 0x00, 0x9f, 0xcc, 0xa9, 0xcc, 0xa8, 0xcc, 0xaa, 0xc0,
    0x2b, 0xc0, 0x2f, 0x00, 0x9e, 0xc0, 0x24, 0xc0, 0x28, 0x00, 0x6b, 0xc0, 0x23, 0xc0, 0x27,
    0x00, 0x67, 0xc0, 0x0a, 0xc0, 0x14, 0x00, 0x39, 0xc0, 0x09, 0xc0, 0x13, 0x00, 0x33, 0x00,
    0x9d, 0x00, 0x9c, 0x00, 0x3d, 0x00, 0x3c, 0x00, 0x35, 0x00, 0x2f, 0x00, 0xff, 0x01, 0x00};
constexpr std::array<std::uint8_t, 66> kHelloTailExtensions = {
    0x00, 0x0b, 0x00, 0x04, 0x03, 0x01, 0x00, 0x02,                                            // EC point formats
    0x00, 0x0a, 0x00, 0x0a, 0x00, 0x08, 0x00, 0x1d, 0x00, 0x17, 0x00, 0x19, 0x00, 0x18,        // groups
    0x00, 0x0d, 0x00, 0x20, 0x00, 0x1e, 0x06, 0x01, 0x06, 0x02, 0x06, 0x03, 0x05, 0x01, 0x05,  // signatures
    0x02, 0x05, 0x03, 0x04, 0x01, 0x04, 0x02, 0x04, 0x03, 0x03, 0x01, 0x03, 0x02, 0x03, 0x03,  //
    0x02, 0x01, 0x02, 0x02, 0x02, 0x03,                                                        //
    0x00, 0x16, 0x00, 0x00,                                                                    // encrypt-then-MAC
    0x00, 0x17, 0x00, 0x00};                                                                   // extended master secret

// Big-endian writer that only advances at_; the span must already have room for every byte
// written.
class TlsHelloWriter {
 public:
  explicit TlsHelloWriter(base::ByteSpan out) : out_(out) {}
  void u8(std::size_t v) { out_[at_++] = static_cast<std::uint8_t>(v); }
  void u16(std::size_t v) {
    u8(v >> 8);
    u8(v);
  }
  void u32(std::uint32_t v) {
    u16(v >> 16);
    u16(v & 0xFFFF);
  }
  void bytes(base::ConstByteSpan b) {
    std::copy(b.begin(), b.end(), out_.begin() + static_cast<std::ptrdiff_t>(at_));
    at_ += b.size();
  }
  std::size_t at() const { return at_; }

 private:
  base::ByteSpan out_;
  std::size_t at_ = 0;
};

base::ConstByteSpan text_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

TlsObfsCodec::TlsObfsCodec(std::string host, TlsObfsDraw draw) : host_(std::move(host)), draw_(draw) {}

std::size_t TlsObfsCodec::max_payload() const {
  if (hello_sent_) return kTlsObfsMaxRecord;
  // With an 11-byte host the bare hello is 142 + 75 + 11 = 228 bytes, which leaves 16384 - 228 =
  // 16156 for the ticket. A host so long that nothing is left still gets 1, so the limit is never
  // zero.
  const std::size_t bare = tls_obfs_hello_len(host_.size());
  return bare < kTlsObfsMaxRecord ? kTlsObfsMaxRecord - bare : 1;
}

std::size_t TlsObfsCodec::max_frame() const { return kTlsObfsFirstSkip + 2 + std::max(kTlsObfsMaxRecord, announced_); }

base::Result<> TlsObfsCodec::seal_hello(base::ByteSpan header, base::ConstByteSpan ticket,
                                        base::ByteSpan trailer) const {
  const std::size_t s = ticket.size();
  const std::size_t h = host_.size();
  // This sum is the record's 16-bit length field. The bound also lets the handshake's 24-bit
  // length be written as a zero byte and a u16.
  if (212 + s + h > 0xFFFF)
    return base::fail(base::BaseError::message("obfs tls: host name of " + std::to_string(h) + " bytes too long"));
  TlsHelloWriter w(header);
  w.u8(0x16);
  w.u16(0x0301);
  w.u16(212 + s + h);
  w.u8(0x01);
  w.u8(0x00);
  // Four less than the record length: the handshake type and its 3-byte length are not counted.
  w.u16(208 + s + h);
  w.u16(0x0303);
  w.u32(draw_.unix_time);
  w.bytes(draw_.random);
  w.u8(draw_.session_id.size());
  w.bytes(draw_.session_id);
  w.bytes(kHelloSuites);
  // Length of all extensions: 4 + s for the ticket, 9 + h for the server name and 66 for the fixed
  // tail.
  w.u16(79 + s + h);
  w.u16(0x0023);
  w.u16(s);
  TlsHelloWriter t(trailer);
  t.u16(0x0000);
  // The nested lengths of the server name extension: h + 3 covers the name type, the name length
  // and the name, and h + 5 adds the list's own length field.
  t.u16(h + 5);
  t.u16(h + 3);
  t.u8(0x00);
  t.u16(h);
  t.bytes(text_bytes(host_));
  t.bytes(kHelloTailExtensions);
  if (w.at() != header.size() || t.at() != trailer.size())
    return base::fail(base::BaseError::message("obfs tls: hello room mismatch"));
  return {};
}

base::Result<> TlsObfsCodec::seal(base::ByteSpan header, base::ByteSpan payload, base::ByteSpan trailer) {
  if (!hello_sent_) {
    // The payload itself serves as the ticket, and hello_sent_ changes only on success.
    if (auto ok = seal_hello(header, payload, trailer); !ok) return ok;
    hello_sent_ = true;
    return {};
  }
  TlsHelloWriter w(header);
  w.u8(0x17);
  w.u16(0x0303);
  w.u16(payload.size());
  return {};
}

base::Result<stream::Opened> TlsObfsCodec::open(base::ByteSpan in) {
  const std::size_t at = skip();
  if (in.size() < at + 2) return stream::Opened{};
  const std::size_t len = std::size_t{in[at]} << 8 | in[at + 1];
  if (in.size() - at - 2 < len) {
    // Remembered so that max_frame grows to fit this record; nothing is consumed, and the next
    // call reads the same length again.
    announced_ = len;
    return stream::Opened{};
  }
  announced_ = 0;
  first_record_ = false;
  // A first record of 300 bytes consumes 105 + 2 + 300 = 407 bytes, a later one 3 + 2 + 300 = 305.
  return stream::Opened{at + 2 + len, at + 2, len};
}

}  // namespace vexa::proto::obfs
