// The running hash of a handshake transcript, from the moment the suite
// (and so the hash) is known. What was received before that is fed in at
// the start; a copy of every hashed byte is kept for client
// authentication when the handshake asked for it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/buffer.hpp"
#include "tls/keys/hash.hpp"
#include "tls/keys/secret_block.hpp"

namespace vexa::tls::keys {

// The handshake type of the synthetic message a HelloRetryRequest leaves
// in place of the first ClientHello.
inline constexpr std::uint8_t kMessageHashType = 254;

class TranscriptHash {
 public:
  // The hash over `buffered` (the bytes seen before the suite was chosen).
  // With `client_auth_enabled` those bytes start the client-auth copy;
  // otherwise there is none.
  static TranscriptHash start(const Hash& hash, base::ConstByteSpan buffered, bool client_auth_enabled);

  // One encoded handshake message, or a flight of them, exactly as sent or
  // received. Alerts, ChangeCipherSpec and application data are never
  // added.
  TranscriptHash& add(base::ConstByteSpan encoded);
  // The hash of everything added so far; the transcript goes on.
  SecretBlock current_hash() const { return ctx_->fork_finish(); }
  // The hash of everything so far followed by `extra`, which is not added.
  SecretBlock hash_with(base::ConstByteSpan extra) const {
    auto fork = ctx_->fork();
    fork->update(extra);
    return fork->finish();
  }
  const Hash& hash() const { return *hash_; }
  // RFC 8446 section 4.4.1: the transcript so far becomes one message_hash
  // message holding its hash. The client-auth copy keeps what it held and
  // gains that message.
  void rollup_for_hrr();

  const std::optional<base::Bytes>& client_auth() const { return client_auth_; }
  std::optional<base::Bytes> take_client_auth() { return std::exchange(client_auth_, std::nullopt); }

 private:
  TranscriptHash(const Hash& hash, std::unique_ptr<HashContext> ctx, std::optional<base::Bytes> client_auth)
      : hash_(&hash), ctx_(std::move(ctx)), client_auth_(std::move(client_auth)) {}

  const Hash* hash_;
  std::unique_ptr<HashContext> ctx_;
  std::optional<base::Bytes> client_auth_;
};

// Several handshake messages sent as one message, hashing exactly the bytes
// that go out. The record layer cuts the finished flight into records, so
// messages share records: a TLS 1.2 flight goes in the clear, a TLS 1.3
// flight under the current handshake keys.
class HandshakeFlight {
 public:
  enum class Kind : std::uint8_t { Tls12, Tls13 };

  HandshakeFlight(TranscriptHash& transcript, Kind kind) : transcript_(&transcript), kind_(kind) {}

  // `encode` appends one message's encoding to the flight's bytes; the new
  // bytes, and only they, are added to the transcript.
  template <class Encode>
  void add(Encode&& encode) {
    const std::size_t from = body_.size();
    encode(body_);
    transcript_->add(base::ConstByteSpan(body_).subspan(from));
  }

  struct Finished {
    Kind kind;
    base::Bytes body;
  };
  // The flight's bytes, to send as one handshake message.
  Finished finish() && { return Finished{kind_, std::move(body_)}; }

 private:
  TranscriptHash* transcript_;
  Kind kind_;
  base::Bytes body_;
};

}  // namespace vexa::tls::keys
