/*
 * Turns writes into length-prefixed, checksummed frames and turns received frames back into
 * payload. The first encode_stream call puts an authentication frame in front, carrying the start
 * of the data, and has_sent_header_ keeps later calls from repeating it; what remains is cut into
 * data frames. decode_stream_into works on whole frames and leaves an incomplete one unconsumed,
 * so the caller must offer those bytes again. Once a bad length or Adler-32 has set raw_trans_,
 * later decode calls go to pass_through. ids_ must be attached before the first encode, because
 * that frame carries the ids and is keyed with the IV.
 */
#include "proto/ssr/auth_sha1_v4.hpp"

#include <algorithm>

#include "base/wire.hpp"
#include "crypto/checksum.hpp"
#include "proto/ssr/digest.hpp"
#include "proto/ssr/plugin_keys.hpp"

namespace vexa::proto::ssr {

namespace {

constexpr std::size_t kSha1V4Unit = 8100;
constexpr std::size_t kSha1V4TagLen = 10;

// The frame's whole length with `padding` bytes of padding around `data`
// and `fixed` bytes of its own fields.
std::uint16_t frame_len(std::size_t data, std::size_t padding, std::size_t fixed) {
  // The 1 or 3 is the size of the padding header push_rand_len writes, so both must switch at 128.
  // For 100 payload bytes, 200 of padding and 8 fixed, the length is 100 + 200 + 8 + 3 = 311.
  return static_cast<std::uint16_t>(data + padding + fixed + (padding < 128 ? 1 : 3));
}

// Short payloads get the widest spread of padding and those above 1200 bytes none, so a full
// 8100-byte unit never grows.
std::size_t last_frame_padding(std::size_t n, rt::RuntimeRand& rand) {
  if (n > 1200) return 0;
  if (n > 400) return static_cast<std::size_t>(rand.intn(256));
  return static_cast<std::size_t>(rand.intn(512));
}

void push_data_frame(base::Bytes& out, base::ConstByteSpan payload, base::ConstByteSpan padding) {
  const std::size_t start = out.size();
  base::WireWriter w(out);
  // The 8 fixed bytes are the length (2), the cut CRC (2) and the Adler-32 (4).
  w.be16(frame_len(payload.size(), padding.size(), 8));
  // The CRC covers the two length bytes alone, which lets a reader check the length before the
  // rest of the frame has arrived.
  const std::uint32_t crc = crypto::crc32(base::ConstByteSpan(out).subspan(start, 2));
  w.le16(static_cast<std::uint16_t>(crc));
  push_rand_len(out, padding);
  w.bytes(payload);
  // The checksum is computed before its own four bytes are appended, so it covers everything from
  // the length to the end of the payload.
  w.le32(crypto::adler32(base::ConstByteSpan(out).subspan(start)));
}

}  // namespace

std::string AuthSha1V4::debug() const {
  // The key is left out: debug texts reach logs.
  return "AuthSha1V4 { overhead: " + std::to_string(base_.overhead) +
         ", connection_id: " + std::to_string(ids_.connection_id) +
         ", has_sent_header: " + (has_sent_header_ ? "true" : "false") +
         ", raw_trans: " + (raw_trans_ ? "true" : "false") + " }";
}

std::size_t AuthSha1V4::push_auth_frame(base::Bytes& out, base::ConstByteSpan data, rt::RuntimeRand& rand,
                                        const base::WallClock& clock) const {
  // The cap at data.size() keeps first(datalen) and the caller's subspan in range when the write
  // is short.
  const std::size_t datalen = std::min(data.size(), head_size(data) + static_cast<std::size_t>(rand.intn(32)));
  std::size_t n = 0;
  if (datalen < 389) n = static_cast<std::size_t>(rand.intn(512));
  else if (datalen < 1189) n = static_cast<std::size_t>(rand.intn(256));
  const base::Bytes padding = random_bytes(rand, n);
  const auto now = static_cast<std::uint32_t>(clock.unix_time_now());

  const std::size_t start = out.size();
  base::WireWriter w(out);
  // The 28 fixed bytes are length 2, CRC 4, time 4, connection id 4 and tag 10, which leaves 4 for
  // client_id.
  w.be16(frame_len(datalen, n, 28));
  // The CRC here runs over the length, the plugin name and the key. They are joined in a copy so
  // that neither name nor key enters the output.
  base::Bytes crc_input(out.begin() + static_cast<std::ptrdiff_t>(start), out.end());
  base::WireWriter(crc_input).bytes(std::string_view("auth_sha1_v4")).bytes(base_.key);
  w.le32(crypto::crc32(crc_input));
  push_rand_len(out, padding);
  w.le32(now).bytes(ids_.client_id).le32(ids_.connection_id).bytes(data.first(datalen));

  base::Bytes mac_key = ids_.iv;
  append(mac_key, base_.key);
  // The tag covers the whole frame so far, length and CRC included, so it has to be computed last.
  const auto tag = hmac_sha1(mac_key, base::ConstByteSpan(out).subspan(start));
  w.bytes(base::ConstByteSpan(tag).first(kSha1V4TagLen));
  return datalen;
}

base::Bytes AuthSha1V4::encode_stream(base::ConstByteSpan data, rt::RuntimeRand& rand, const base::WallClock& clock) {
  base::Bytes out;
  base::ConstByteSpan rest = data;
  if (!has_sent_header_) {
    rest = rest.subspan(push_auth_frame(out, data, rand, clock));
    has_sent_header_ = true;
  }
  // The strict comparison leaves the last unit, even one of exactly 8100 bytes, to the line below.
  // If the authentication frame took 50 of 10000 bytes, the remaining 9950 go out as 8100 and
  // 1850, both unpadded.
  for (; rest.size() > kSha1V4Unit; rest = rest.subspan(kSha1V4Unit)) push_data_frame(out, rest.first(kSha1V4Unit), {});
  if (!rest.empty()) push_data_frame(out, rest, random_bytes(rand, last_frame_padding(rest.size(), rand)));
  return out;
}

ProtocolResult<StreamDecode> AuthSha1V4::decode_stream_into(base::ByteSpan out, base::ConstByteSpan in,
                                                            std::size_t& placed) {
  if (raw_trans_) return pass_through(out, in, placed);
  std::size_t pos = 0;
  std::size_t room = out.size();
  // Five bytes are the least that include the first padding header byte, f[4].
  while (in.size() - pos > 4) {
    const base::ConstByteSpan f = in.subspan(pos);
    if (base::wire::load_le16(f.subspan(2)) != static_cast<std::uint16_t>(crypto::crc32(f.first(2))))
      return refuse("auth_sha1_v4 decode data wrong crc32");
    const std::size_t len = base::wire::load_be16(f);
    // The lower bound of 7 keeps f[5] and f[6], read for the long padding header, inside the
    // frame.
    if (len >= 8192 || len < 7) {
      raw_trans_ = true;
      return refuse("auth_sha1_v4 decode data wrong length");
    }
    if (f.size() < len) break;
    // The payload is at most what the frame holds beside its length, CRC
    // and checksum.
    if (len > room + 8) return StreamDecode{pos, true};
    if (base::wire::load_le32(f.subspan(len - 4)) != crypto::adler32(f.first(len - 4))) {
      raw_trans_ = true;
      return refuse("auth_sha1_v4 decode data wrong adler32");
    }
    // The header's value counts itself and the padding, so adding the 4 bytes before it gives the
    // payload's start: f[4] = 1 means no padding and a payload at 5.
    const std::size_t begin =
        f[4] == 0xFF ? std::size_t{base::wire::load_be16(f.subspan(5))} + 4 : std::size_t{f[4]} + 4;
    if (begin > len - 4) {
      // Padding said to run past the frame's end.
      raw_trans_ = true;
      return refuse("auth_sha1_v4 decode data wrong length");
    }
    const base::ConstByteSpan payload = f.subspan(begin, len - 4 - begin);
    // `room` is what is left of `out`, so out.end() - room is the write position and payloads land
    // back to back.
    std::copy(payload.begin(), payload.end(), out.end() - static_cast<std::ptrdiff_t>(room));
    room -= payload.size();
    // Counted per frame, so payloads already copied are still reported when a later frame is
    // refused.
    placed += payload.size();
    pos += len;
  }
  return StreamDecode{pos, false};
}

ProtocolResult<> AuthSha1V4::decode(base::Bytes& out, base::ConstByteSpan data) const {
  return decode_on_copy(*this, out, data);
}

ProtocolResult<> AuthSha1V4::encode(base::Bytes&, base::ConstByteSpan) const {
  // Framing needs a random source and a clock, which this signature does not bring, and has to set
  // has_sent_header_, which a const method cannot.
  return refuse("auth_sha1_v4 encode requires injection (use inherent encode)");
}

ProtocolResult<base::Bytes> AuthSha1V4::decode_packet(base::ConstByteSpan data) const {
  return base::Bytes(data.begin(), data.end());
}

ProtocolResult<> AuthSha1V4::encode_packet(base::Bytes& out, base::ConstByteSpan data) const {
  append(out, data);
  return {};
}

ProtocolResult<base::Bytes> AuthSha1V4::encode_datagram(base::ConstByteSpan packet, rt::RuntimeRand&) {
  return base::Bytes(packet.begin(), packet.end());
}

ProtocolResult<base::Bytes> AuthSha1V4::decode_datagram(base::ConstByteSpan datagram) {
  return base::Bytes(datagram.begin(), datagram.end());
}

}  // namespace vexa::proto::ssr
