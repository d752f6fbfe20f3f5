/*
 * Seals and opens Shadowsocks 2022 datagrams on the client side and tracks which reply packets
 * were already accepted. The ChaCha kinds seal header and body together under the PSK with a nonce
 * sent in front; the AES kinds seal the body under a per-session subkey and encrypt the 16-byte
 * header as a single block. A reply passes through open_udp_2022_reply, which decrypts it and
 * reads the ids and timestamp, while parse_udp_2022_reply_body reads the remaining fields.
 * ServerSessionTracker judges the session, packet id and timestamp, keeping replay windows for the
 * current and the previous server session.
 */
#include "proto/shadowsocks/udp_2022.hpp"

#include <algorithm>
#include <limits>

#include "base/base64.hpp"
#include "base/wire.hpp"
#include "crypto/aead.hpp"
#include "crypto/aes_block.hpp"
#include "crypto/chacha.hpp"
#include "crypto/sodium.hpp"
#include "proto/shadowsocks/session_keys.hpp"

namespace vexa::proto::shadowsocks {

namespace udp2022 {

struct KindRow {
  std::string_view method;
  Udp2022Kind kind;
  std::size_t key_len;
  bool nonce;  // a random nonce per datagram, header sealed with the body
};

constexpr std::array kKinds = {
    KindRow{"2022-blake3-aes-128-gcm", Udp2022Kind::Aes128Gcm, 16, false},
    KindRow{"2022-blake3-aes-256-gcm", Udp2022Kind::Aes256Gcm, 32, false},
    KindRow{"2022-blake3-chacha20-poly1305", Udp2022Kind::ChaCha20Poly1305, 32, true},
    KindRow{"2022-blake3-chacha8-poly1305", Udp2022Kind::ChaCha8Poly1305, 32, true},
};

// The result of the search is dereferenced unchecked, so every Udp2022Kind needs a row in kKinds.
const KindRow& row(Udp2022Kind kind) {
  return *std::find_if(kKinds.begin(), kKinds.end(), [&](const KindRow& r) { return r.kind == kind; });
}

constexpr std::string_view kLayer = "ss2022 udp conn: ";
constexpr std::size_t kReplyFixedLen = 1 + 8 + 8 + 2;  // type, timestamp, client session, padding length

base::BaseError fail_text(std::string_view cause) {
  return base::BaseError::message(std::string(kLayer) + std::string(cause));
}
base::BaseError fail_cipher(const CipherError& error) { return fail_text("密码层错误: " + error.text()); }
base::BaseError fail_truncated() { return fail_text("字节不足"); }

using Block = std::span<std::uint8_t, kUdp2022HeaderLen>;

}  // namespace udp2022

std::optional<Udp2022Kind> udp_2022_kind(std::string_view method) {
  for (const auto& r : udp2022::kKinds) {
    if (r.method == method) return r.kind;
  }
  return std::nullopt;
}

bool udp_2022_uses_nonce(Udp2022Kind kind) { return udp2022::row(kind).nonce; }

// An unknown method fails at once, but a bad password is stored in `psk`, and sealing and opening
// report it later.
std::expected<Udp2022Keys, CipherError> udp_2022_keys(std::string_view method, std::string_view password) {
  const auto kind = udp_2022_kind(method);
  if (!kind) return std::unexpected(CipherError::unsupported(method));
  Udp2022Keys keys{.kind = *kind};
  auto decoded = base::base64_decode_lenient(password, base::Base64Mode::Standard);
  // The exact length matters further on: the ChaCha key is read as a fixed number of bytes from
  // psk.data(), and the AES subkey takes its size from the PSK.
  if (!decoded || decoded->size() != udp2022::row(*kind).key_len)
    keys.psk = std::unexpected(CipherError{CipherFault::PskDecode});
  else keys.psk = std::move(*decoded);
  return keys;
}

// Lays out nonce (ChaCha kinds only), header, body and tag in one buffer, then encrypts in place.
// The caller must not repeat a packet id within a session, since for the AES kinds the two ids
// determine both subkey and nonce.
base::Result<base::Bytes> seal_udp_2022_request(const Udp2022Keys& keys, const Udp2022Request& request,
                                                base::ConstByteSpan address, base::ConstByteSpan payload,
                                                const Udp2022Nonce& nonce) {
  if (!keys.psk) return base::fail(udp2022::fail_cipher(keys.psk.error()));
  const base::Bytes& psk = *keys.psk;
  const bool chacha = udp_2022_uses_nonce(keys.kind);
  const std::size_t lead = chacha ? kUdp2022NonceLen : 0;
  // Type, timestamp and padding length take 11 bytes, so 20 bytes of padding, a 7-byte address and
  // 100 bytes of payload make 138.
  const std::size_t body_len = 1 + 8 + 2 + request.padding + address.size() + payload.size();
  base::Bytes out(lead + kUdp2022HeaderLen + body_len + crypto::kAeadTagLen, 0);
  const base::ByteSpan header = base::ByteSpan(out).subspan(lead, kUdp2022HeaderLen);
  base::wire::store_be64(header, request.client_session);
  base::wire::store_be64(header.subspan(8), request.packet_id);
  base::ByteSpan body = base::ByteSpan(out).subspan(lead + kUdp2022HeaderLen, body_len);
  body[0] = 0;
  base::wire::store_be64(body.subspan(1), request.timestamp);
  // The field holds 16 bits, so padding must not exceed 65535 or it would disagree with the bytes
  // laid out below.
  base::wire::store_be16(body.subspan(9), static_cast<std::uint16_t>(request.padding));
  // The padding bytes are already zero.
  std::copy(address.begin(), address.end(), body.begin() + static_cast<std::ptrdiff_t>(11 + request.padding));
  std::copy(payload.begin(), payload.end(), body.end() - static_cast<std::ptrdiff_t>(payload.size()));
  const auto tag = crypto::AeadTag(out.data() + out.size() - crypto::kAeadTagLen, crypto::kAeadTagLen);
  if (chacha) {
    std::copy(nonce.begin(), nonce.end(), out.begin());
    const crypto::ChaChaKey key(psk.data(), crypto::kChaChaKeyLen);
    const crypto::XNonce xnonce(nonce);
    // The span starts behind the nonce, which travels in the clear because the receiver needs it
    // to open the rest.
    const base::ByteSpan sealed = base::ByteSpan(out).subspan(lead, kUdp2022HeaderLen + body_len);
    const bool ok = keys.kind == Udp2022Kind::ChaCha20Poly1305
                        ? crypto::xchacha20_poly1305_seal(key, xnonce, sealed, tag)
                        : crypto::xchacha_poly1305_seal(8, key, xnonce, sealed, tag);
    if (!ok) return base::fail(udp2022::fail_cipher(CipherError{CipherFault::Aead}));
    return out;
  }
  std::array<std::uint8_t, kMaxSaltLen> subkey{};
  // Fits the 32-byte array because the key lengths in kKinds are 16 and 32.
  const base::ByteSpan sub(subkey.data(), psk.size());
  // The client session id, the first 8 header bytes, serves as the salt, so all packets of a
  // session share one subkey.
  session_subkey_2022(psk, header.first(8), sub);
  // The cast needs the two AES kinds to have the same numbers in Udp2022Kind and AeadAlgorithm.
  auto ctx = crypto::AeadContext::create(static_cast<crypto::AeadAlgorithm>(keys.kind), sub);
  std::fill(subkey.begin(), subkey.end(), std::uint8_t{0});
  auto block = crypto::AesBlock::create(psk);
  if (!ctx || !block) return base::fail(udp2022::fail_cipher(CipherError{CipherFault::Aead}));
  // The last 12 bytes of the plain header: the low 4 bytes of the session id and the whole packet
  // id.
  const crypto::AeadNonce body_nonce(header.data() + 4, crypto::kAeadNonceLen);
  if (!ctx->seal(body_nonce, body, tag)) return base::fail(udp2022::fail_cipher(CipherError{CipherFault::Aead}));
  const udp2022::Block hblock(header.data(), kUdp2022HeaderLen);
  // Encrypting the header comes last, because the subkey and the body nonce are both taken from
  // its plain bytes.
  if (!block->encrypt(hblock, hblock)) return base::fail(udp2022::fail_cipher(CipherError{CipherFault::Aead}));
  return out;
}

// Decrypts the datagram in place, so its original bytes are gone afterwards, even when opening
// fails partway.
base::Result<Udp2022Reply> open_udp_2022_reply(const Udp2022Keys& keys, base::ByteSpan datagram) {
  if (!keys.psk) return base::fail(udp2022::fail_cipher(keys.psk.error()));
  const base::Bytes& psk = *keys.psk;
  const bool chacha = udp_2022_uses_nonce(keys.kind);
  const std::size_t lead = chacha ? kUdp2022NonceLen : 0;
  // Keeps the subtraction for the body length from wrapping. An AES datagram needs at least 16 +
  // 16 = 32 bytes, which leaves an empty body.
  if (datagram.size() < lead + kUdp2022HeaderLen + crypto::kAeadTagLen) return base::fail(udp2022::fail_truncated());
  const crypto::AeadConstTag tag(datagram.data() + datagram.size() - crypto::kAeadTagLen, crypto::kAeadTagLen);
  base::ByteSpan header = datagram.subspan(lead, kUdp2022HeaderLen);
  base::ByteSpan body =
      datagram.subspan(lead + kUdp2022HeaderLen, datagram.size() - lead - kUdp2022HeaderLen - crypto::kAeadTagLen);
  const auto aead_failure = [] { return base::fail(udp2022::fail_cipher(CipherError{CipherFault::Aead})); };
  if (chacha) {
    const crypto::ChaChaKey key(psk.data(), crypto::kChaChaKeyLen);
    const crypto::XNonce xnonce(datagram.data(), kUdp2022NonceLen);
    const base::ByteSpan sealed = datagram.subspan(lead, kUdp2022HeaderLen + body.size());
    const bool ok = keys.kind == Udp2022Kind::ChaCha20Poly1305
                        ? crypto::xchacha20_poly1305_open(key, xnonce, sealed, tag)
                        : crypto::xchacha_poly1305_open(8, key, xnonce, sealed, tag);
    if (!ok) return aead_failure();
  } else {
    auto block = crypto::AesBlock::create(psk);
    const udp2022::Block hblock(header.data(), kUdp2022HeaderLen);
    // The reverse of sealing: the header must be decrypted first to obtain the subkey's salt and
    // the nonce. The block itself has no tag, but a changed header gives another subkey or nonce,
    // so opening the body fails.
    if (!block || !block->decrypt(hblock, hblock)) return aead_failure();
    std::array<std::uint8_t, kMaxSaltLen> subkey{};
    const base::ByteSpan sub(subkey.data(), psk.size());
    session_subkey_2022(psk, header.first(8), sub);
    auto ctx = crypto::AeadContext::create(static_cast<crypto::AeadAlgorithm>(keys.kind), sub);
    std::fill(subkey.begin(), subkey.end(), std::uint8_t{0});
    const crypto::AeadNonce body_nonce(header.data() + 4, crypto::kAeadNonceLen);
    if (!ctx || !ctx->open(body_nonce, body, tag)) return aead_failure();
  }
  Udp2022Reply reply{.server_session = base::wire::load_be64(header),
                     .packet_id = base::wire::load_be64(header.subspan(8))};
  // An empty body can still carry a valid tag, so this must precede the read of body[0].
  if (body.empty()) return base::fail(udp2022::fail_truncated());
  // Replies carry type 1 where requests carry 0, so a request sent back to the client is refused.
  if (body[0] != 1) return base::fail(udp2022::fail_text("头类型错误: 期望 1, 实际 " + std::to_string(body[0])));
  // Nine bytes cover the type and timestamp read here; the later fields are checked in
  // parse_udp_2022_reply_body.
  if (body.size() < 9) return base::fail(udp2022::fail_truncated());
  reply.timestamp = base::wire::load_be64(body.subspan(1));
  reply.body = body;
  return reply;
}

base::Result<Udp2022ReplyBody> parse_udp_2022_reply_body(base::ConstByteSpan body, std::uint64_t client_session) {
  if (body.size() < udp2022::kReplyFixedLen) return base::fail(udp2022::fail_truncated());
  // The padding length sits behind type (1), timestamp (8) and client session (8), hence offset
  // 17. With 10 bytes of padding the address starts at 19 + 10 = 29.
  const std::size_t padding = base::wire::load_be16(body.subspan(17));
  const std::size_t at = udp2022::kReplyFixedLen + padding;
  if (at > body.size()) return base::fail(udp2022::fail_text("padding 长度越界"));
  auto source = base::SocksAddr::decode_at(body, at);
  if (!source) return base::fail(udp2022::fail_text("SOCKS 地址错误: " + source.error().message()));
  // Compared after the address is decoded, so a malformed body is reported as such even when the
  // session is also wrong.
  if (base::wire::load_be64(body.subspan(9)) != client_session)
    return base::fail(layer_error("ss2022 udp conn", CipherError{CipherFault::BadClientSessionId}));
  // `second` is used as an offset from the start of `body`, not as the length of the address.
  return Udp2022ReplyBody{.source = std::move(source->first), .payload = body.subspan(source->second)};
}

// An id above the highest is new. One more than kReplayReach behind counts as seen, because the
// window can no longer tell. In between, one bit per id decides: id 130 is bit 2 of word 2, modulo
// kWords.
bool ServerSessionTracker::seen(const Slot& slot, std::uint64_t id) {
  if (id > slot.highest) return false;
  if (slot.highest - id > kReplayReach) return true;
  return (slot.window[(id >> 6) % kWords] >> (id & 63)) & 1;
}

void ServerSessionTracker::mark(Slot& slot, std::uint64_t id) {
  if (id > slot.highest) {
    const std::uint64_t from = slot.highest >> 6;
    const std::uint64_t to = id >> 6;
    // Words entered by the advance still hold bits of much older ids and must be zeroed. Going
    // from 100 to 200 moves from word 1 to word 3 and clears 2 and 3; a longer jump needs no more
    // than kWords steps to clear the whole ring.
    const std::uint64_t span = std::min<std::uint64_t>(to - from, kWords);
    for (std::uint64_t k = 1; k <= span; ++k) slot.window[(from + k) % kWords] = 0;
    slot.highest = id;
  }
  slot.window[(id >> 6) % kWords] |= std::uint64_t{1} << (id & 63);
}

// Tests replay, then time, then session turnover, and marks the id only when all pass, so a
// refused packet does not use up its id.
std::expected<void, CipherError> ServerSessionTracker::check(std::uint64_t session, std::uint64_t id, std::int64_t now,
                                                             std::uint64_t timestamp) {
  // Before any turnover the previous slot is the empty one of session 0.
  const bool is_previous = previous_ ? session == previous_->session : session == 0;
  // Reached with session 0 while another session is current: the implied empty slot is made real
  // so that it can be marked.
  if (session != current_.session && is_previous && !previous_) previous_ = std::make_unique<Slot>();
  // Null means a session that neither slot knows.
  Slot* slot = session == current_.session ? &current_ : is_previous ? previous_.get() : nullptr;
  if (slot && seen(*slot, id)) return std::unexpected(CipherError{CipherFault::PacketIdNotUnique});
  // Compared without a difference that could overflow either way.
  const bool in_time =
      timestamp <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
      (static_cast<std::int64_t>(timestamp) >= now ? static_cast<std::int64_t>(timestamp) - kTimestampSlack <= now
                                                   : now - kTimestampSlack <= static_cast<std::int64_t>(timestamp));
  // The limits are inclusive: a timestamp exactly kTimestampSlack from `now` passes on either
  // side.
  if (!in_time) return std::unexpected(CipherError{CipherFault::BadTimestamp});
  if (!slot) {
    // Session 0 marks a current slot not yet taken, so the first server session moves in without a
    // turnover.
    if (current_.session != 0) {
      // Only two windows are kept, so a further session is refused while the previous one was
      // heard from less than kSessionTurnover ago; replacing it would forget which of its packets
      // were seen.
      if (previous_seen_ && now - *previous_seen_ < kSessionTurnover)
        return std::unexpected(CipherError{CipherFault::TooManyServerSessions});
      if (previous_) *previous_ = current_;
      else previous_ = std::make_unique<Slot>(current_);
      previous_seen_ = now;
    }
    current_ = Slot{.session = session};
    slot = &current_;
  }
  mark(*slot, id);
  // A late packet of the previous session renews its time and so postpones the next turnover.
  if (slot == previous_.get()) previous_seen_ = now;
  return {};
}

}  // namespace vexa::proto::shadowsocks
