// Fuzz target of the record openers. Raw bytes as a protected record must
// be refused as undecryptable; an inner plaintext of the fuzzer's choice,
// sealed under the right key, must open to what the record format says:
// its padding stripped, its last non-zero byte the type, or the error of
// an all-zero or oversized inner plaintext.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/wire.hpp"
#include "crypto/aead.hpp"
#include "tls/keys/record.hpp"

namespace {

using vexa::crypto::AeadAlgorithm;
using vexa::tls::codec::ContentType;
using vexa::tls::codec::ProtocolVersion;
using vexa::tls::codec::TlsError;
namespace keys = vexa::tls::keys;

const keys::TrafficIv kIv{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::uint8_t> key_of(AeadAlgorithm algorithm) {
  return std::vector<std::uint8_t>(vexa::crypto::aead_key_len(algorithm), 0x42);
}

// The TLS 1.3 openers over an inner plaintext sealed by hand.
void sealed_tls13(AeadAlgorithm algorithm, const keys::Tls13Aead& aead, std::uint64_t seq,
                  vexa::base::ConstByteSpan inner) {
  auto ctx = vexa::crypto::AeadContext::create(algorithm, key_of(algorithm));
  check(ctx.has_value());
  std::vector<std::uint8_t> payload(inner.begin(), inner.end());
  payload.resize(inner.size() + keys::kRecordTagLen);
  std::uint8_t aad[5] = {0x17, 0x03, 0x03, 0, 0};
  vexa::base::wire::store_be16(vexa::base::ByteSpan(aad).subspan(3), static_cast<std::uint16_t>(payload.size()));
  check(ctx->seal_in_place(keys::record_nonce(kIv, seq), payload, aad));
  auto dec = aead.decrypter(keys::TrafficKey(key_of(algorithm)), kIv);
  // Opened apart first (the in-place open overwrites the payload), into
  // a room as short as the decrypter allows: the same outcome.
  const std::optional<std::size_t> room_len = dec->room_to_open_apart(payload.size());
  check(room_len.has_value() == !inner.empty());
  std::vector<std::uint8_t> room(room_len.value_or(0));
  std::optional<keys::OpenedRecord> apart;
  std::optional<TlsError> apart_error;
  if (room_len) {
    auto r = dec->decrypt_to(ContentType::ApplicationData, ProtocolVersion::TLSv1_2, payload, room, seq);
    if (r) apart = *r;
    else apart_error = r.error();
  }
  auto opened = dec->decrypt(ContentType::ApplicationData, ProtocolVersion::TLSv1_2, payload, seq);
  if (room_len && opened) {
    check(apart && apart->content_type == opened->content_type && apart->plaintext.data() == room.data() &&
          std::equal(apart->plaintext.begin(), apart->plaintext.end(), opened->plaintext.begin(),
                     opened->plaintext.end()));
  } else if (room_len) {
    check(apart_error && *apart_error == opened.error());
  }
  std::size_t end = inner.size();
  while (end > 0 && inner[end - 1] == 0) --end;
  if (inner.size() > keys::kMaxTls13InnerPlaintext) {
    check(!opened && opened.error().kind() == TlsError::Kind::PeerSentOversizedRecord);
  } else if (end == 0) {
    check(!opened && opened.error() == TlsError(vexa::tls::codec::PeerMisbehaved::IllegalTlsInnerPlaintext));
  } else {
    check(opened && opened->content_type == static_cast<ContentType>(inner[end - 1]) &&
          opened->plaintext.size() == end - 1 && opened->plaintext.data() == payload.data() &&
          opened->version == ProtocolVersion::TLSv1_3);
    for (std::size_t i = 0; i + 1 < end; ++i) check(opened->plaintext[i] == inner[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  const std::uint8_t selector = data[0];
  const std::uint64_t seq = vexa::base::wire::load_be64({data + 1, 8});
  const vexa::base::ConstByteSpan rest(data + 9, size - 9);
  const AeadAlgorithm algorithms[] = {AeadAlgorithm::Aes128Gcm, AeadAlgorithm::Aes256Gcm,
                                      AeadAlgorithm::ChaCha20Poly1305};
  const keys::Tls13Aead* tls13[] = {&keys::tls13_aes128_gcm(), &keys::tls13_aes256_gcm(),
                                    &keys::tls13_chacha20_poly1305()};
  const keys::Tls12Aead* tls12[] = {&keys::tls12_aes128_gcm(), &keys::tls12_aes256_gcm(),
                                    &keys::tls12_chacha20_poly1305()};
  const std::size_t which = (selector & 0x7F) % 3;
  if (selector & 0x80) {
    sealed_tls13(algorithms[which], *tls13[which], seq, rest);
    return 0;
  }
  // Raw bytes under either version: no forged tag opens.
  std::vector<std::uint8_t> payload(rest.begin(), rest.end());
  const auto key = key_of(algorithms[which]);
  std::unique_ptr<keys::RecordDecrypter> dec;
  if (selector & 0x40) {
    dec = tls13[which]->decrypter(keys::TrafficKey(key), kIv);
  } else {
    const std::size_t fixed = tls12[which]->key_block_shape().fixed_iv_len;
    dec = tls12[which]->decrypter(keys::TrafficKey(key), vexa::base::ConstByteSpan(kIv).first(fixed));
  }
  auto opened = dec->decrypt(static_cast<ContentType>(data[1]), ProtocolVersion::TLSv1_2, payload, seq);
  check(!opened && opened.error().kind() == TlsError::Kind::DecryptError);
  return 0;
}
