// Record protection of one connection: the encrypter and decrypter in use,
// their sequence numbers and the write limit after which the keys must
// change.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "tls/codec/error.hpp"
#include "tls/keys/record.hpp"

namespace vexa::tls::record {

// Keys of one direction: none yet, installed, in use.
enum class KeyState : std::uint8_t { Absent, Prepared, Active };

// What to do before protecting the next outgoing record.
enum class PreEncryptAction : std::uint8_t { Proceed, LimitReached, Refuse };

// Sequence numbers never come within 2^16 of their end, whatever the suite
// allows; past 2^64 - 2 nothing is protected any more.
inline constexpr std::uint64_t kSeqSoftLimit = 0xFFFF'FFFF'FFFF'0000ULL;
inline constexpr std::uint64_t kSeqHardLimit = 0xFFFF'FFFF'FFFF'FFFEULL;

PreEncryptAction pre_encrypt_action(std::uint64_t write_seq, std::uint64_t write_seq_limit);

class RecordLayer {
 public:
  // Starts with the refusing encrypter and decrypter.
  RecordLayer();

  // A new key for outgoing records: sequence 0 and a fresh limit, the
  // smaller of the suite's confidentiality limit and kSeqSoftLimit.
  void prepare_encrypter(std::unique_ptr<keys::RecordEncrypter> encrypter, std::uint64_t confidentiality_limit);
  void prepare_decrypter(std::unique_ptr<keys::RecordDecrypter> decrypter);
  void start_encrypting() { encrypt_state_ = KeyState::Active; }
  void start_decrypting() { decrypt_state_ = KeyState::Active; }

  PreEncryptAction next_pre_encrypt_action() const { return pre_encrypt_action(write_seq_, write_seq_limit_); }
  // Protects one record under the next write sequence number.
  codec::TlsResult<keys::SealedRecord> encrypt_outgoing(const keys::PlainRecord& record);
  std::size_t encrypted_len(std::size_t plaintext_len) const;
  // Opens one record under the next read sequence number, in place.
  codec::TlsResult<keys::OpenedRecord> decrypt_incoming(codec::ContentType type, codec::ProtocolVersion version,
                                                        base::ByteSpan payload);
  // The same into `out`, which holds at least room_to_open_apart bytes
  // (see keys::RecordDecrypter::decrypt_to).
  codec::TlsResult<keys::OpenedRecord> decrypt_incoming_to(codec::ContentType type, codec::ProtocolVersion version,
                                                           base::ConstByteSpan payload, base::ByteSpan out);
  std::optional<std::size_t> room_to_open_apart(std::size_t payload_len) const {
    return decrypter_->room_to_open_apart(payload_len);
  }

  KeyState encrypt_state() const { return encrypt_state_; }
  KeyState decrypt_state() const { return decrypt_state_; }
  bool is_encrypting() const { return encrypt_state_ == KeyState::Active; }
  bool is_decrypting() const { return decrypt_state_ == KeyState::Active; }
  std::uint64_t write_seq() const { return write_seq_; }
  std::uint64_t write_seq_limit() const { return write_seq_limit_; }
  std::uint64_t read_seq() const { return read_seq_; }
  bool decrypted_any() const { return decrypted_any_; }
  // The next record opened is the last before the read keys must change.
  bool wants_close_before_decrypt() const { return read_seq_ == kSeqSoftLimit; }

  // Bytes of undecryptable early data still to skip after 0-RTT was refused.
  std::optional<std::size_t>& trial_decrypt_budget() { return trial_decrypt_budget_; }

  // For tests of the limits: move the sequence numbers near their end.
  void set_write_seq_for_test(std::uint64_t seq) { write_seq_ = seq; }
  // For tests of key updates: this key's write limit and every later one's
  // at most `limit` records.
  void lower_write_limit_for_test(std::uint64_t limit) {
    test_write_limit_ = limit;
    write_seq_limit_ = std::min(write_seq_limit_, limit);
  }
  void set_read_seq_for_test(std::uint64_t seq) { read_seq_ = seq; }

 private:
  std::unique_ptr<keys::RecordEncrypter> encrypter_;
  std::unique_ptr<keys::RecordDecrypter> decrypter_;
  std::uint64_t write_seq_ = 0;
  std::uint64_t write_seq_limit_ = kSeqSoftLimit;
  std::uint64_t test_write_limit_ = kSeqSoftLimit;
  std::uint64_t read_seq_ = 0;
  KeyState encrypt_state_ = KeyState::Absent;
  KeyState decrypt_state_ = KeyState::Absent;
  bool decrypted_any_ = false;
  std::optional<std::size_t> trial_decrypt_budget_;
};

}  // namespace vexa::tls::record
