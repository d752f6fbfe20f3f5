/*
 * Frames a stream as a chain in which each packet's HMAC-MD5 masks the next one's length and feeds
 * its padding length, with bodies under a running RC4 keystream. The first encode_stream sends the
 * authentication packet, which also starts both hash chains and both ciphers, so a stream cannot
 * be decoded before something was encoded. decode_stream_into reads packets singly or, for
 * unpadded ones, several at once on a guess; keystream drawn for a wrong guess is kept for the
 * packets that follow. Datagrams stand alone and derive their key from their own trailing bytes.
 */
#include "proto/ssr/auth_chain.hpp"

#include <algorithm>
#include <cstring>

#include "base/wire.hpp"
#include "crypto/wipe.hpp"
#include "proto/ssr/digest.hpp"
#include "proto/ssr/plugin_keys.hpp"

namespace vexa::proto::ssr {

namespace {

constexpr std::size_t kChainUnit = 2800;
constexpr std::size_t kMaxBody = 4095;
// One byte beyond the 8 that end a datagram: 7 that seed its hash and 1 of MAC.
constexpr std::size_t kMinDatagram = 9;

// `out[k] = a[k] ^ b[k]` for `n` bytes, eight at a time: byte pointers may
// alias as far as the compiler knows, which keeps it from widening the loop
// itself. `out` may be `a`.
void xor_bytes(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    // Copying through memcpy allows pointers of any alignment, and both words are loaded before
    // the store, so `out` may be `a`.
    std::uint64_t x, y;
    std::memcpy(&x, a + k, 8);
    std::memcpy(&y, b + k, 8);
    x ^= y;
    std::memcpy(out + k, &x, 8);
  }
  for (; k < n; ++k) out[k] = static_cast<std::uint8_t>(a[k] ^ b[k]);
}

}  // namespace

AuthChain::AuthChain(AuthChainVariant variant, ProtocolBase base, rt::RuntimeRand& rand)
    : base_(std::move(base)),
      variant_(variant),
      user_(parse_user_auth(base_.param, base_.key, UserKeyForm::Text, rand)) {}

std::string AuthChain::debug() const {
  // Keys and keystreams are left out: debug texts reach logs.
  return "AuthChain { variant: " + std::string(variant_ == AuthChainVariant::A ? "A" : "B") +
         ", overhead: " + std::to_string(base_.overhead) + ", connection_id: " + std::to_string(ids_.connection_id) +
         ", pack_id: " + std::to_string(pack_id_) + ", recv_id: " + std::to_string(recv_id_) +
         ", has_sent_header: " + (has_sent_header_ ? "true" : "false") +
         ", raw_trans: " + (raw_trans_ ? "true" : "false") + " }";
}

std::string_view AuthChain::name() const { return variant_ == AuthChainVariant::A ? "auth_chain_a" : "auth_chain_b"; }

void AuthChain::attach(ConnectionIds ids) {
  ids_ = std::move(ids);
  // Made here because variant B's padding lengths are worked out from these tables, so attach has
  // to come before the first packet.
  if (variant_ == AuthChainVariant::B) tables_ = build_data_size_lists(base_.key);
}

// Writes 36 bytes: 4 random, 8 of their hash, the user id masked with the hash's next 4, the
// 16-byte block and 4 of MAC. The hash of the random bytes starts the client's chain.
void AuthChain::pack_auth_data(base::Bytes& out, rt::RuntimeRand& rand, const base::WallClock& clock) {
  const base::Bytes check = random_bytes(rand, 4);
  base::Bytes header_key = ids_.iv;
  append(header_key, base_.key);
  last_client_hash_ = hmac_md5(header_key, check);

  const std::size_t start = out.size();
  base::WireWriter w(out);
  w.bytes(check).bytes(base::ConstByteSpan(last_client_hash_).first(8));
  for (std::size_t i = 0; i < 4; ++i) w.u8(user_.id[i] ^ last_client_hash_[8 + i]);

  enc_time_ = static_cast<std::uint32_t>(clock.unix_time_now());
  base::Bytes block;
  base::WireWriter(block)
      .le32(enc_time_)
      .bytes(ids_.client_id)
      .le32(ids_.connection_id)
      .le16(static_cast<std::uint16_t>(base_.overhead))
      .le16(0);
  w.bytes(aes128_encrypt_block(evp16(user_.key, name()), block));

  // Covers the masked id and the block, the 20 bytes from offset 12. The full hash starts the
  // server's chain, though only 4 bytes of it are sent.
  last_server_hash_ = hmac_md5(user_.key, base::ConstByteSpan(out).subspan(start + 12, 20));
  w.bytes(base::ConstByteSpan(last_server_hash_).first(4));

  // Must be derived before pack_data replaces last_client_hash_. Both directions share the key,
  // but each cipher keeps its own position in the keystream.
  const base::Bytes rc4_key = evp16(user_.key, last_client_hash_);
  encrypter_.emplace(rc4_key);
  decrypter_.emplace(rc4_key);
}

// Writes the masked length, the body with padding on either side, and two bytes of MAC. A payload
// of 300 (0x012C) has its length sent as 2C ^ h[14] and 01 ^ h[15]. The body is enciphered in
// packet order, as the keystream runs on from one packet to the next.
void AuthChain::pack_data(base::Bytes& out, base::ConstByteSpan payload, rt::RuntimeRand& rand) {
  base::Bytes body(payload.begin(), payload.end());
  encrypter_->apply(body);
  const base::ConstByteSpan key = packet_key_.at(user_.key, pack_id_++);
  // A reference, not a copy: the length and the padding must be worked out before
  // last_client_hash_ is overwritten below.
  const Hash& h = last_client_hash_;
  const auto len = static_cast<std::uint32_t>(payload.size());

  const std::size_t start = out.size();
  base::WireWriter w(out);
  w.u8(static_cast<std::uint8_t>(len & 0xFF) ^ h[14]).u8(static_cast<std::uint8_t>((len >> 8) & 0xFF) ^ h[15]);
  const std::uint32_t padding_len =
      auth_chain::padding_length(variant_, len, h, random_client_, tables_, base_.overhead);
  const base::Bytes padding = random_bytes(rand, padding_len);
  if (len == 0 || padding_len == 0) {
    w.bytes(padding).bytes(body);
  } else {
    // Drawn from the same generator right after padding_length, and only if there are both body
    // and padding; the decoder makes its calls under the same condition and in the same order.
    const std::size_t split = auth_chain::padding_split(random_client_, padding_len);
    const base::ConstByteSpan pad(padding);
    w.bytes(pad.first(split)).bytes(body).bytes(pad.subspan(split));
  }
  // The MAC covers the length, the padding and the body, and in full it becomes the hash that
  // masks the next packet's length.
  last_client_hash_ = hmac_md5(key, base::ConstByteSpan(out).subspan(start));
  w.u8(last_client_hash_[0]).u8(last_client_hash_[1]);
}

// An empty first write still sends the authentication packet and one empty data packet. After the
// first piece, 6000 remaining bytes go as 2800, 2800 and 400.
base::Bytes AuthChain::encode_stream(base::ConstByteSpan data, rt::RuntimeRand& rand, const base::WallClock& clock) {
  base::Bytes out;
  base::ConstByteSpan rest = data;
  if (!has_sent_header_) {
    const std::size_t first = std::min(data.size(), head_size(data) + static_cast<std::size_t>(rand.intn(32)));
    pack_auth_data(out, rand, clock);
    pack_data(out, data.first(first), rand);
    rest = rest.subspan(first);
    has_sent_header_ = true;
  }
  for (; rest.size() > kChainUnit; rest = rest.subspan(kChainUnit)) pack_data(out, rest.first(kChainUnit), rand);
  if (!rest.empty()) pack_data(out, rest, rand);
  return out;
}

ProtocolResult<StreamDecode> AuthChain::decode_stream_into(base::ByteSpan out, base::ConstByteSpan in,
                                                           std::size_t& placed) {
  if (raw_trans_) return pass_through(out, in, placed);
  std::size_t p = 0;
  std::size_t room = out.size();
  while (in.size() - p >= 5) {
    // The ciphers come from pack_auth_data, so there is nothing to decode with until the first
    // encode_stream.
    if (!decrypter_) return refuse("auth_chain decode requires a connection");
    const base::ConstByteSpan f = in.subspan(p);
    const Hash& h = last_server_hash_;
    const std::uint32_t len = std::uint32_t{static_cast<std::uint8_t>(f[0] ^ h[14])} +
                              256 * std::uint32_t{static_cast<std::uint8_t>(f[1] ^ h[15])};
    const std::uint32_t padding_len =
        auth_chain::padding_length(variant_, len, h, random_server_, tables_, base_.overhead);
    // Checked before waiting for the body, so that a wrong length is refused at once and not
    // waited for.
    if (std::size_t{padding_len} + len > kMaxBody) {
      raw_trans_ = true;
      return refuse("auth_chain decode data wrong length");
    }
    const std::size_t body = std::size_t{padding_len} + len;
    if (f.size() < body + 4) break;
    if (len > room) return StreamDecode{p, true};
    // A bulk download is a run of packets of one unpadded size: the next
    // packets' MACs are worked out beside this one's before this one's MAC
    // tells where the next starts, and kept as far as they start there.
    if (recv_id_ > 1 && auth_chain::never_padded(variant_, len)) {
      // Whole packets at hand, limited by how many payloads fit in `out`.
      const std::size_t whole = std::min(f.size() / (body + 4), room / len);
      if (whole >= 2) {
        const base::ByteSpan landed = out.last(room);
        const auto run = decode_widest_run(f, len, whole, landed);
        if (!run) return std::unexpected(run.error());
        room -= *run * len;
        placed += *run * len;
        recv_id_ += static_cast<std::uint32_t>(*run);
        p += *run * (body + 4);
        continue;
      }
    }
    std::size_t at = 2;
    if (len > 0 && padding_len > 0) at += auth_chain::padding_split(random_server_, padding_len);
    // Deciphered where it lands in `out`, in the same pass as the MAC over
    // the wire bytes; left uncounted if the MAC is wrong.
    const base::ByteSpan landed = out.last(room).first(len);
    std::copy_n(f.begin() + static_cast<std::ptrdiff_t>(at), len, landed.begin());
    // Keystream left from an earlier run comes first in the stream, so it must be used up before
    // decrypter_ draws more.
    const std::size_t ahead = take_keystream_ahead(landed);
    const Hash m = decrypter_->apply_beside_hmac_md5(landed.subspan(ahead), packet_key_.at(user_.key, recv_id_),
                                                     f.first(body + 2));
    if (f[body + 2] != m[0] || f[body + 3] != m[1]) {
      raw_trans_ = true;
      return refuse("auth_chain decode data wrong checksum");
    }
    // Moved on only once the MAC holds. `h` refers to this same hash, so nothing below may use it
    // as the old one.
    last_server_hash_ = m;
    // The server's first packet leads with two bytes of its own; a packet
    // shorter than that delivers nothing.
    std::size_t delivered = len;
    // A first packet of 100 bytes delivers 98, moved down over the two dropped. Since `room`
    // shrinks by 98, the next packet overwrites the two stale bytes at the end.
    if (recv_id_ == 1) {
      const std::size_t skip = std::min<std::size_t>(2, len);
      std::copy(landed.begin() + static_cast<std::ptrdiff_t>(skip), landed.end(), landed.begin());
      delivered -= skip;
    }
    room -= delivered;
    placed += delivered;
    ++recv_id_;
    p += body + 4;
  }
  return StreamDecode{p, false};
}

// Deciphers N packets on the guess that all have the first one's length and returns how many
// proved so, at least 1. The caller advances its counts by that number, so payloads past it stay
// uncounted in `out` and are overwritten later.
template <std::size_t N>
ProtocolResult<std::size_t> AuthChain::decode_unpadded_run(base::ConstByteSpan f, std::size_t len,
                                                            base::ByteSpan landed) {
  const std::size_t unit = len + 4;
  std::array<base::ConstByteSpan, N> keys, macced;
  for (std::size_t k = 0; k < N; ++k) {
    // Closes the gaps left by lengths and MACs, so that the payloads form one stretch the
    // keystream can run over.
    std::copy_n(f.begin() + static_cast<std::ptrdiff_t>(k * unit + 2), len,
                landed.begin() + static_cast<std::ptrdiff_t>(k * len));
    // Each lane has its own CounterKey, so that all N key views hold at the same time.
    keys[k] = run_keys_[k].at(user_.key, recv_id_ + static_cast<std::uint32_t>(k));
    macced[k] = f.subspan(k * unit, len + 2);
  }
  const base::ByteSpan run = landed.first(N * len);
  const std::size_t ahead = take_keystream_ahead(run);
  const auto tags = decrypter_->apply_beside_hmac_md5s<N>(run.subspan(ahead), keys, macced);
  // The caller has already unmasked the first packet's length, so its MAC alone decides; a
  // mismatch here is a real error and not a wrong guess.
  if (f[len + 2] != tags[0][0] || f[len + 3] != tags[0][1]) {
    raw_trans_ = true;
    return refuse("auth_chain decode data wrong checksum");
  }
  // Each later packet stands only if its real length (unmasked with the
  // MAC before it) is the one taken and its own MAC holds; a bad one is
  // refused once read on its own.
  std::size_t taken = 1;
  for (; taken < N; ++taken) {
    const base::ConstByteSpan g = f.subspan(taken * unit);
    const Hash& m = tags[taken - 1];
    const std::size_t real_len =
        std::size_t{static_cast<std::uint8_t>(g[0] ^ m[14])} + 256 * std::size_t{static_cast<std::uint8_t>(g[1] ^ m[15])};
    if (real_len != len || g[len + 2] != tags[taken][0] || g[len + 3] != tags[taken][1]) break;
  }
  last_server_hash_ = tags[taken - 1];
  if (taken < N) {
    // The keystream under the packets not taken is the next packets' own,
    // whatever their lengths: it is kept for them (the bytes it was XORed
    // into give it back) rather than drawn again, ahead of any kept before.
    base::Bytes kept((N - taken) * len);
    for (std::size_t k = taken; k < N; ++k)
      xor_bytes(kept.data() + (k - taken) * len, run.data() + k * len, f.data() + k * unit + 2, len);
    kept.insert(kept.end(), keystream_ahead_.begin() + static_cast<std::ptrdiff_t>(ahead_pos_),
                keystream_ahead_.end());
    // The old buffer is wiped after its tail has been copied and before the move lets go of it.
    crypto::secure_wipe(keystream_ahead_);
    keystream_ahead_ = std::move(kept);
    ahead_pos_ = 0;
  }
  return taken;
}

// Takes the widest form that both the packets at hand and the lanes on offer allow, and relies on
// `whole` being at least 2. With 6 packets and 8 lanes it runs 4, and the caller's loop comes back
// for the other 2.
ProtocolResult<std::size_t> AuthChain::decode_widest_run(base::ConstByteSpan f, std::size_t len, std::size_t whole,
                                                        base::ByteSpan landed) {
  constexpr std::size_t most = crypto::Rc4::kHmacMd5MaxLanes;
  const std::size_t lanes = std::min(whole, crypto::Rc4::hmac_md5_lanes());
  if constexpr (most >= 8) {
    if (lanes >= 8) return decode_unpadded_run<8>(f, len, landed);
  }
  if constexpr (most >= 4) {
    if (lanes >= 4) return decode_unpadded_run<4>(f, len, landed);
  }
  return decode_unpadded_run<2>(f, len, landed);
}

// Applies kept keystream to the front of `data` and returns how many bytes it covered; the caller
// must decipher the rest with decrypter_. Once used up, the buffer is wiped and swapped away,
// which releases its memory where clear would keep it.
std::size_t AuthChain::take_keystream_ahead(base::ByteSpan data) {
  const std::size_t n = std::min(data.size(), keystream_ahead_.size() - ahead_pos_);
  xor_bytes(data.data(), data.data(), keystream_ahead_.data() + ahead_pos_, n);
  ahead_pos_ += n;
  if (n > 0 && ahead_pos_ == keystream_ahead_.size()) {
    crypto::secure_wipe(keystream_ahead_);
    base::Bytes().swap(keystream_ahead_);
    ahead_pos_ = 0;
  }
  return n;
}

ProtocolResult<> AuthChain::decode(base::Bytes& out, base::ConstByteSpan data) const {
  return decode_on_copy(*this, out, data);
}

ProtocolResult<> AuthChain::encode(base::Bytes&, base::ConstByteSpan) const {
  return refuse("auth_chain encode requires injection (use inherent encode)");
}

// decode_datagram works with random_server_ and is not const, so a copy takes the changes.
ProtocolResult<base::Bytes> AuthChain::decode_packet(base::ConstByteSpan data) const {
  AuthChain copy = *this;
  return copy.decode_datagram(data);
}

ProtocolResult<> AuthChain::encode_packet(base::Bytes&, base::ConstByteSpan) const {
  return refuse("auth_chain encode_packet requires injection (use inherent encode_packet)");
}

// The result is the ciphertext, padding, 3 random bytes, the masked user id and one byte of MAC.
// The padding's length is not sent: it follows from the hash of the 3 random bytes, which also
// gives the RC4 key.
ProtocolResult<base::Bytes> AuthChain::encode_datagram(base::ConstByteSpan packet, rt::RuntimeRand& rand) {
  const base::Bytes tag = random_bytes(rand, 3);
  const Hash d = hmac_md5(base_.key, tag);
  const base::Bytes padding = random_bytes(rand, auth_chain::udp_padding_length(random_client_, d));
  base::Bytes out(packet.begin(), packet.end());
  crypto::Rc4(evp16(user_.key, d)).apply(out);
  base::WireWriter w(out);
  w.bytes(padding).bytes(tag);
  for (std::size_t i = 0; i < 4; ++i) w.u8(user_.id[i] ^ d[i]);
  // The HMAC is computed over `out` before its first byte is appended.
  w.u8(hmac_md5(user_.key, out)[0]);
  return out;
}

ProtocolResult<base::Bytes> AuthChain::decode_datagram(base::ConstByteSpan datagram) {
  const std::size_t n = datagram.size();
  if (n < kMinDatagram) return refuse("auth_chain decode data wrong length");
  if (hmac_md5(user_.key, datagram.first(n - 1))[0] != datagram[n - 1])
    return refuse("auth_chain decode data wrong checksum");
  // Incoming datagrams hash all 7 bytes before the MAC, where encode_datagram hashes only its 3
  // random ones.
  const Hash d = hmac_md5(base_.key, datagram.subspan(n - 8, 7));
  const std::size_t padding_len = auth_chain::udp_padding_length(random_server_, d);
  // Keeps the subtraction below from wrapping. With n = 50 and 12 bytes of padding, 50 - 8 - 12 =
  // 30 bytes are deciphered.
  if (padding_len > n - 8) return refuse("auth_chain decode data wrong length");
  base::Bytes plain(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(n - 8 - padding_len));
  crypto::Rc4(evp16(user_.key, d)).apply(plain);
  return plain;
}

}  // namespace vexa::proto::ssr
