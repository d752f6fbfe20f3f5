// The server's side of the Shadowsocks 2022 datagram format, written from
// the wire tables over the ciphers alone: it opens what a client seals and
// seals what a client opens. For the codec tests and the fuzz target.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "base/buffer.hpp"
#include "base/wire.hpp"
#include "crypto/aead.hpp"
#include "crypto/aes_block.hpp"
#include "crypto/chacha.hpp"
#include "proto/shadowsocks/session_keys.hpp"
#include "proto/shadowsocks/udp_2022.hpp"

namespace vexa::proto::shadowsocks::test {

using base::Bytes;

// Two layouts share this peer. The AES kinds carry a 16-byte header encrypted as one block under
// psk, then the body and its tag sealed under a session subkey. The kinds that use a nonce carry
// 24 nonce bytes, then header, body and tag sealed together under psk itself, which must hold 32
// bytes there.
struct Peer2022 {
  Udp2022Kind kind;
  Bytes psk;

  // The result is as long as psk. Both callers pass the first 8 header bytes in their plain form.
  Bytes subkey(base::ConstByteSpan session) const {
    Bytes out(psk.size());
    session_subkey_2022(psk, session, out);
    return out;
  }

  // The header's 16 bytes and the body.
  std::optional<std::pair<Bytes, Bytes>> open(Bytes d) const {
    if (udp_2022_uses_nonce(kind)) {
      Bytes nonce(d.begin(), d.begin() + 24);
      base::ByteSpan sealed = base::ByteSpan(d).subspan(24);
      // Opens inside d, which is a by-value copy, so the ranges cut out below already hold
      // plaintext.
      auto ok = crypto::xchacha_poly1305_open(kind == Udp2022Kind::ChaCha8Poly1305 ? 8 : 20,
                                              crypto::ChaChaKey(psk.data(), 32), crypto::XNonce(nonce.data(), 24),
                                              sealed.first(sealed.size() - 16),
                                              crypto::AeadConstTag(sealed.data() + sealed.size() - 16, 16));
      if (!ok) return std::nullopt;
      return std::pair{Bytes(d.begin() + 24, d.begin() + 40), Bytes(d.begin() + 40, d.end() - 16)};
    }
    auto block = crypto::AesBlock::create(psk);
    std::span<std::uint8_t, 16> head(d.data(), 16);
    // The header block is decrypted first, because its plain bytes supply both the session for the
    // subkey and the nonce.
    block->decrypt(head, head);
    auto ctx = crypto::AeadContext::create(static_cast<crypto::AeadAlgorithm>(kind), subkey(head.first(8)));
    base::ByteSpan sealed = base::ByteSpan(d).subspan(16);
    // The nonce is header bytes 4 to 15: the low half of the session id, then the whole packet id.
    // Session 0x1122334455667788 with id 2 gives 55667788 0000000000000002.
    if (!ctx->open_in_place(crypto::AeadNonce(d.data() + 4, 12), sealed)) return std::nullopt;
    return std::pair{Bytes(d.begin(), d.begin() + 16), Bytes(d.begin() + 16, d.end() - 16)};
  }

  Bytes seal(std::uint64_t session, std::uint64_t id, const Bytes& body) const {
    Bytes head(16);
    base::wire::store_be64(head, session);
    base::wire::store_be64(base::ByteSpan(head).subspan(8), id);
    Bytes out;
    if (udp_2022_uses_nonce(kind)) {
      out = Bytes(24, 0x5a);
      out.insert(out.end(), head.begin(), head.end());
      out.insert(out.end(), body.begin(), body.end());
      // Room for the tag is added before the span is taken, as growing the vector may move its
      // storage.
      out.resize(out.size() + 16);
      base::ByteSpan sealed = base::ByteSpan(out).subspan(24);
      crypto::xchacha_poly1305_seal(kind == Udp2022Kind::ChaCha8Poly1305 ? 8 : 20, crypto::ChaChaKey(psk.data(), 32),
                                    crypto::XNonce(out.data(), 24), sealed.first(sealed.size() - 16),
                                    crypto::AeadTag(sealed.data() + sealed.size() - 16, 16));
      return out;
    }
    auto ctx = crypto::AeadContext::create(static_cast<crypto::AeadAlgorithm>(kind),
                                           subkey(base::ConstByteSpan(head).first(8)));
    out = body;
    out.resize(out.size() + 16);
    // The nonce is read from head while it is still plain, so the header block is encrypted only
    // after this call.
    ctx->seal_in_place(crypto::AeadNonce(head.data() + 4, 12), out);
    auto block = crypto::AesBlock::create(psk);
    std::span<std::uint8_t, 16> h(head.data(), 16);
    block->encrypt(h, h);
    out.insert(out.begin(), head.begin(), head.end());
    return out;
  }
};

}  // namespace vexa::proto::shadowsocks::test
