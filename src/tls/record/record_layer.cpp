/*
 * Keeps the cipher and the record sequence number of each direction. Both directions start with
 * ciphers that refuse everything, until prepare_encrypter or prepare_decrypter installs real ones
 * and restarts the count at 0. Each record then passes through the cipher together with its
 * number, and the two directions count independently.
 */
#include "tls/record/record_layer.hpp"

#include <algorithm>
#include <utility>

namespace vexa::tls::record {
namespace {

// Before any keys exist nothing may be sealed or opened.
class RefusingEncrypter final : public keys::RecordEncrypter {
 public:
  // Fails instead of passing the plaintext through, so a record sealed too early is an error and
  // not a leak.
  codec::TlsResult<keys::SealedRecord> encrypt(const keys::PlainRecord&, std::uint64_t) override {
    return std::unexpected(codec::TlsError(codec::TlsError::Kind::EncryptError));
  }
  std::size_t encrypted_payload_len(std::size_t plaintext_len) const override { return plaintext_len; }
};

class RefusingDecrypter final : public keys::RecordDecrypter {
 public:
  codec::TlsResult<keys::OpenedRecord> decrypt(codec::ContentType, codec::ProtocolVersion, base::ByteSpan,
                                               std::uint64_t) override {
    return std::unexpected(codec::TlsError(codec::TlsError::Kind::DecryptError));
  }
};

}  // namespace

// Equality is tested first, so the limit is reported at exactly one number. With a limit of 1,000,
// number 999 proceeds, 1,000 gives LimitReached and 1,001 proceeds again, up to the hard limit
// where everything else is refused.
PreEncryptAction pre_encrypt_action(std::uint64_t write_seq, std::uint64_t write_seq_limit) {
  if (write_seq == write_seq_limit) return PreEncryptAction::LimitReached;
  if (write_seq >= kSeqHardLimit) return PreEncryptAction::Refuse;
  return PreEncryptAction::Proceed;
}

RecordLayer::RecordLayer()
    : encrypter_(std::make_unique<RefusingEncrypter>()), decrypter_(std::make_unique<RefusingDecrypter>()) {}

// The count restarts because sequence numbers belong to one key. The lowest of the three limits
// applies. The state becomes Prepared, not yet active.
void RecordLayer::prepare_encrypter(std::unique_ptr<keys::RecordEncrypter> encrypter,
                                    std::uint64_t confidentiality_limit) {
  encrypter_ = std::move(encrypter);
  write_seq_ = 0;
  write_seq_limit_ = std::min({confidentiality_limit, kSeqSoftLimit, test_write_limit_});
  encrypt_state_ = KeyState::Prepared;
}

// decrypted_any_ is left alone: it tells whether any record was ever opened, under whichever key.
void RecordLayer::prepare_decrypter(std::unique_ptr<keys::RecordDecrypter> decrypter) {
  decrypter_ = std::move(decrypter);
  read_seq_ = 0;
  decrypt_state_ = KeyState::Prepared;
}

codec::TlsResult<keys::SealedRecord> RecordLayer::encrypt_outgoing(const keys::PlainRecord& record) {
  // The number is used up even when encryption fails, so it is not used twice under one key.
  const std::uint64_t seq = write_seq_++;
  return encrypter_->encrypt(record, seq);
}

std::size_t RecordLayer::encrypted_len(std::size_t plaintext_len) const {
  return encrypter_->encrypted_payload_len(plaintext_len);
}

codec::TlsResult<keys::OpenedRecord> RecordLayer::decrypt_incoming(codec::ContentType type,
                                                                   codec::ProtocolVersion version,
                                                                   base::ByteSpan payload) {
  auto opened = decrypter_->decrypt(type, version, payload, read_seq_);
  // Only a record that opened advances the count. Records skipped in trial decryption therefore
  // leave it alone, and the first genuine one is still tried with number 0.
  if (opened) {
    ++read_seq_;
    decrypted_any_ = true;
  }
  return opened;
}

codec::TlsResult<keys::OpenedRecord> RecordLayer::decrypt_incoming_to(codec::ContentType type,
                                                                      codec::ProtocolVersion version,
                                                                      base::ConstByteSpan payload, base::ByteSpan out) {
  // Shares read_seq_ with decrypt_incoming, so records can switch between the two ways of opening.
  auto opened = decrypter_->decrypt_to(type, version, payload, out, read_seq_);
  if (opened) {
    ++read_seq_;
    decrypted_any_ = true;
  }
  return opened;
}

}  // namespace vexa::tls::record
