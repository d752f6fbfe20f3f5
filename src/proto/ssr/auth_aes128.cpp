/*
 * Frames a TCP stream and datagrams with truncated HMACs, under MD5 or SHA-1. On the first
 * non-empty write encode_stream puts out one authentication packet carrying the first bytes of
 * data, then pack_data frames the rest; decode_stream_into undoes the server's data packets. Each
 * direction has its own counter, mixed into the packet key, so packets must be handled in order
 * and a counter moves once per packet. attach must supply the connection's ids before the first
 * write, because the authentication packet is built from them.
 */
#include "proto/ssr/auth_aes128.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/wire.hpp"
#include "proto/ssr/digest.hpp"
#include "proto/ssr/plugin_keys.hpp"

namespace vexa::proto::ssr {

namespace {

// With at most 31 bytes of padding a full packet is 8100 + 31 + 9 = 8140 bytes, under the 8192 at
// which decode_stream_into refuses a length.
constexpr std::size_t kAes128Unit = 8100;
constexpr std::size_t kPaddingLimit = 32768;

// Both the plugin's name and the salt of the authentication block's key, so changing the text
// changes the key.
std::string_view salt_of(AuthAes128Hash variant) {
  return variant == AuthAes128Hash::Md5 ? "auth_aes128_md5" : "auth_aes128_sha1";
}

// The padding header (its own length and the padding's together, one byte
// or FF and two little-endian) and the padding.
void push_padding(base::Bytes& out, base::ConstByteSpan padding) {
  base::WireWriter w(out);
  // The header counts itself, so the reader can skip header and padding in one step: 10 bytes of
  // padding give 0B, 200 give FF CB 00 (203).
  if (padding.size() < 128) w.u8(static_cast<std::uint8_t>(padding.size() + 1));
  else w.u8(0xFF).le16(static_cast<std::uint16_t>(padding.size() + 3));
  w.bytes(padding);
}

}  // namespace

// `base` is moved from first, so user_ is read from base_; this needs base_ declared before user_
// in the class.
AuthAes128::AuthAes128(AuthAes128Hash variant, ProtocolBase base, rt::RuntimeRand& rand)
    : base_(std::move(base)),
      variant_(variant),
      user_(parse_user_auth(base_.param, base_.key,
                            variant == AuthAes128Hash::Md5 ? UserKeyForm::Md5 : UserKeyForm::Sha1, rand)) {}

std::string AuthAes128::debug() const {
  // Keys are left out: debug texts reach logs.
  return "AuthAes128 { variant: " + std::string(variant_ == AuthAes128Hash::Md5 ? "Md5" : "Sha1") +
         ", overhead: " + std::to_string(base_.overhead) + ", connection_id: " + std::to_string(ids_.connection_id) +
         ", pack_id: " + std::to_string(pack_id_) + ", recv_id: " + std::to_string(recv_id_) +
         ", has_sent_header: " + (has_sent_header_ ? "true" : "false") +
         ", raw_trans: " + (raw_trans_ ? "true" : "false") + " }";
}

std::string_view AuthAes128::name() const { return salt_of(variant_); }

AuthAes128::Tag AuthAes128::mac(base::ConstByteSpan key, base::ConstByteSpan message) const {
  Tag tag{};
  if (variant_ == AuthAes128Hash::Md5) {
    const auto md5 = hmac_md5(key, message);
    std::copy(md5.begin(), md5.end(), tag.begin());
  } else {
    tag = hmac_sha1(key, message);
  }
  return tag;
}

crypto::BlockHmac AuthAes128::packet_macs(base::ConstByteSpan key) const {
  auto made = crypto::BlockHmac::create(variant_ == AuthAes128Hash::Md5 ? crypto::Digest::Md5 : crypto::Digest::Sha1, key);
  // Both digests are always made; nothing could be sent or checked without.
  if (!made) std::abort();
  return std::move(*made);
}

AuthAes128::Tag AuthAes128::mac(const crypto::BlockHmac& key, base::ConstByteSpan message) {
  Tag tag{};
  key.sign(message, base::ByteSpan(tag).first(key.tag_len()));
  return tag;
}

// Returns how many bytes of `data` went into the packet; the caller frames what is left. The 35
// fixed bytes are the check byte, 6 of MAC, 4 of id, the 16-byte block and two MACs of 4. With n =
// 100 and r = 200 the block holds the lengths 335 and 200.
std::size_t AuthAes128::push_auth_packet(base::Bytes& out, base::ConstByteSpan data, rt::RuntimeRand& rand,
                                         const base::WallClock& clock) const {
  const std::size_t n = std::min(data.size(), head_size(data) + static_cast<std::size_t>(rand.intn(32)));
  const std::size_t r = static_cast<std::size_t>(rand.intn(n <= 400 ? 1024 : 512));
  const auto check = static_cast<std::uint8_t>(rand.intn(256));
  const auto now = static_cast<std::uint32_t>(clock.unix_time_now());

  // The first two MACs are keyed with the connection's IV and the base key; the last one, over the
  // whole packet, uses the user key.
  base::Bytes header_key = ids_.iv;
  append(header_key, base_.key);
  base::Bytes block;
  base::WireWriter(block)
      .le32(now)
      .bytes(ids_.client_id)
      .le32(ids_.connection_id)
      .le16(static_cast<std::uint16_t>(n + r + 35))
      .le16(static_cast<std::uint16_t>(r));
  const auto sealed = aes128_encrypt_block(evp16(user_.key, salt_of(variant_)), block);

  const std::size_t start = out.size();
  base::WireWriter w(out);
  w.u8(check);
  w.bytes(base::ConstByteSpan(mac(header_key, base::ConstByteSpan(&check, 1))).first(6));
  const std::size_t id_at = out.size();
  w.bytes(user_.id).bytes(sealed);
  // The view of `out` is taken anew for each MAC, since the writes between them may move the
  // buffer.
  w.bytes(base::ConstByteSpan(mac(header_key, base::ConstByteSpan(out).subspan(id_at))).first(4));
  w.bytes(random_bytes(rand, r)).bytes(data.first(n));
  w.bytes(base::ConstByteSpan(mac(user_.key, base::ConstByteSpan(out).subspan(start))).first(4));
  return n;
}

// Uses up one packet id, so packets must leave in the order they are packed. The 9 is 2 of length,
// 2 of MAC, 1 of padding header and 4 of MAC; a long padding header makes it 11. A payload of 100
// with 10 bytes of padding gives the length 119.
void AuthAes128::pack_data(base::Bytes& out, base::ConstByteSpan payload, base::ConstByteSpan padding) {
  const crypto::BlockHmac key = packet_macs(packet_key_.at(user_.key, pack_id_++));
  const std::size_t start = out.size();
  base::WireWriter w(out);
  w.le16(static_cast<std::uint16_t>(payload.size() + padding.size() + (padding.size() < 128 ? 9 : 11)));
  w.bytes(base::ConstByteSpan(mac(key, base::ConstByteSpan(out).subspan(start, 2))).first(2));
  push_padding(out, padding);
  w.bytes(payload);
  w.bytes(base::ConstByteSpan(mac(key, base::ConstByteSpan(out).subspan(start))).first(4));
}

// `left` is this packet's payload, `whole` the full write it came from. Below 1451 the padding is
// drawn from the room up to 1451, so 1000 bytes get less than 451; from there up to 2911 it is a
// random share of the distance to 2911, and beyond that at most 31.
std::size_t AuthAes128::rnd_data_len(std::size_t left, std::size_t whole, rt::RuntimeRand& rand) const {
  if (whole + base_.overhead >= kPaddingLimit) return 0;
  // Keeps the draw below from being made over an empty range.
  if (left == 1451) return 0;
  if (left < 1451) {
    const std::size_t room = 1451 - left;
    if (left >= 901) return static_cast<std::size_t>(rand.intn(static_cast<std::int64_t>(room)));
    return static_cast<std::size_t>(static_cast<double>(room) * rand.next_f64());
  }
  if (left < 2911) return static_cast<std::size_t>(static_cast<double>(2911 - left) * rand.next_f64());
  return static_cast<std::size_t>(rand.intn(32));
}

base::Bytes AuthAes128::encode_stream(base::ConstByteSpan data, rt::RuntimeRand& rand, const base::WallClock& clock) {
  base::Bytes out;
  base::ConstByteSpan rest = data;
  // An empty first write leaves the authentication packet to the next
  // one: data packets sent ahead of it could never be read by the server.
  if (!has_sent_header_ && !data.empty()) {
    rest = rest.subspan(push_auth_packet(out, data, rand, clock));
    has_sent_header_ = true;
  }
  // Strictly greater, so a last piece of exactly 8100 bytes is left for the call after the loop,
  // which chooses its padding by size: 20000 bytes go as 8100, 8100 and 3800.
  for (; rest.size() > kAes128Unit; rest = rest.subspan(kAes128Unit)) {
    const std::size_t r = data.size() + base_.overhead >= kPaddingLimit ? 0 : static_cast<std::size_t>(rand.intn(32));
    pack_data(out, rest.first(kAes128Unit), random_bytes(rand, r));
  }
  if (!rest.empty()) pack_data(out, rest, random_bytes(rand, rnd_data_len(rest.size(), data.size(), rand)));
  return out;
}

// `room` counts the free bytes at the end of `out`, so the next write lands at out.end() - room. A
// packet that is cut short or does not fit leaves recv_id_ alone and is read again under the same
// key by the next call. The result holds the input bytes used and whether output space stopped the
// loop.
ProtocolResult<StreamDecode> AuthAes128::decode_stream_into(base::ByteSpan out, base::ConstByteSpan in,
                                                            std::size_t& placed) {
  if (raw_trans_) return pass_through(out, in, placed);
  std::size_t p = 0;
  std::size_t room = out.size();
  while (in.size() - p >= 5) {
    const base::ConstByteSpan f = in.subspan(p);
    const crypto::BlockHmac key = packet_macs(packet_key_.at(user_.key, recv_id_));
    if (!tag_matches(f.subspan(2), base::ConstByteSpan(mac(key, f.first(2))).first(2)))
      return refuse("auth_aes128 decode data wrong mac");
    const std::size_t len = base::wire::load_le16(f);
    // At least 7, so that a long padding header (bytes 4 to 6) can be read once the packet is
    // complete.
    if (len < 7 || len >= 8192) {
      raw_trans_ = true;
      return refuse("auth_aes128 decode data wrong length");
    }
    if (len > f.size()) break;
    // The payload is at most what the frame holds beside its length, MACs
    // and padding header.
    if (len > room + 8) return StreamDecode{p, true};
    if (!tag_matches(f.subspan(len - 4), base::ConstByteSpan(mac(key, f.first(len - 4))).first(4))) {
      raw_trans_ = true;
      return refuse("auth_aes128 decode data wrong checksum");
    }
    // `skip` covers the padding header as well. In a packet of 119 whose byte 4 is 0B, the payload
    // starts at 4 + 11 = 15 and has 119 - 8 - 11 = 100 bytes.
    const std::size_t skip = f[4] == 0xFF ? std::size_t{base::wire::load_le16(f.subspan(5))} : std::size_t{f[4]};
    if (skip + 8 > len) {
      // Padding said to run past the packet's MAC.
      raw_trans_ = true;
      return refuse("auth_aes128 decode data wrong length");
    }
    ++recv_id_;
    const base::ConstByteSpan payload = f.subspan(4 + skip, len - 8 - skip);
    std::copy(payload.begin(), payload.end(), out.end() - static_cast<std::ptrdiff_t>(room));
    room -= payload.size();
    placed += payload.size();
    p += len;
  }
  return StreamDecode{p, false};
}

ProtocolResult<> AuthAes128::decode(base::Bytes& out, base::ConstByteSpan data) const {
  return decode_on_copy(*this, out, data);
}

// This signature brings neither the random source nor the clock that framing needs; encode_stream
// takes both.
ProtocolResult<> AuthAes128::encode(base::Bytes&, base::ConstByteSpan) const {
  return refuse("auth_aes128 encode requires injection (use inherent encode)");
}

// Not the mirror of encode_packet: an incoming datagram is checked with the base key and carries
// no user id to strip.
ProtocolResult<base::Bytes> AuthAes128::decode_packet(base::ConstByteSpan data) const {
  if (data.size() < 4) return refuse("auth_aes128 decode data wrong length");
  const base::ConstByteSpan body = data.first(data.size() - 4);
  if (!tag_matches(data.subspan(body.size()), base::ConstByteSpan(mac(base_.key, body)).first(4)))
    return refuse("auth_aes128 decode data wrong checksum");
  return base::Bytes(body.begin(), body.end());
}

// Appends to `out`, and the MAC begins at `start` so that bytes already there stay out of it.
ProtocolResult<> AuthAes128::encode_packet(base::Bytes& out, base::ConstByteSpan data) const {
  const std::size_t start = out.size();
  base::WireWriter(out).bytes(data).bytes(user_.id);
  const Tag tag = mac(user_.key, base::ConstByteSpan(out).subspan(start));
  append(out, base::ConstByteSpan(tag).first(4));
  return {};
}

ProtocolResult<base::Bytes> AuthAes128::encode_datagram(base::ConstByteSpan packet, rt::RuntimeRand&) {
  base::Bytes out;
  encode_packet(out, packet);
  return out;
}

ProtocolResult<base::Bytes> AuthAes128::decode_datagram(base::ConstByteSpan datagram) {
  return decode_packet(datagram);
}

}  // namespace vexa::proto::ssr
