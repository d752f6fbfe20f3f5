/*
 * Turns outgoing messages into queued records and sorts what arrives for the application.
 * send_msg() cuts a message into fragments, which are sealed by the record layer or framed in the
 * clear, and both kinds meet in queue_tls_message() on their way to `sendable_tls`. On a QUIC
 * connection messages and alerts are set aside for the QUIC layer instead. In the other direction,
 * process_alert() judges the peer's alerts and take_received_plaintext() places decrypted data
 * where the reader finds it. `sent_fatal_alert` is shared by the closing paths, so that a
 * close_notify is not sent after either kind of ending.
 */
#include "tls/record/common_state.hpp"

#include <functional>

#include <algorithm>

#include "base/wire.hpp"

namespace vexa::tls::record {

using codec::AlertDescription;
using codec::AlertLevel;
using codec::ContentType;
using codec::PeerMisbehaved;
using codec::ProtocolVersion;
using codec::TlsError;

const char kUnexpectedEofText[] =
    "peer closed connection without sending TLS close_notify: "
    "the data may be truncated (RFC 8446 section 6.1)";

AlertBytes alert_bytes(AlertLevel level, AlertDescription description) {
  return {codec::code_of(level), codec::code_of(description)};
}

// The buffer must already start with the five header bytes. The length field leaves them out: a
// 105-byte buffer is marked as 100.
base::Bytes encode_record(keys::SealedRecord record) {
  base::Bytes bytes = std::move(record.bytes);
  const base::ByteSpan header(bytes.data(), keys::kRecordHeaderLen);
  header[0] = codec::code_of(record.content_type);
  base::wire::store_be16(header.subspan(1), codec::code_of(record.version));
  base::wire::store_be16(header.subspan(3), static_cast<std::uint16_t>(bytes.size() - keys::kRecordHeaderLen));
  return bytes;
}

IoResult TlsReader::read(base::ByteSpan into) {
  // Buffered bytes come first, so a close or an end of stream shows only once the plaintext is
  // drained.
  const std::size_t copied = plaintext_.read(into);
  if (copied > 0 || into.empty()) return copied;
  // Tested before `saw_eof_`: a transport that ends after close_notify is still a clean end.
  if (received_close_notify_) return 0;
  if (saw_eof_)
    return std::unexpected(base::IoError::with_message(base::IoErrorKind::UnexpectedEof, kUnexpectedEofText));
  return std::unexpected(base::IoError::from_kind(base::IoErrorKind::WouldBlock));
}

codec::TlsResult<CommonState> CommonState::create(Side side, std::optional<std::size_t> max_fragment_size) {
  CommonState state;
  state.side = side;
  if (max_fragment_size) {
    if (*max_fragment_size < 32 || *max_fragment_size > kMaxFragmentLen + keys::kRecordHeaderLen) {
      return std::unexpected(TlsError(TlsError::Kind::BadMaxFragmentSize));
    }
    // 32 leaves 27 payload bytes and 16,389 the full 16,384. The lower bound also keeps this
    // subtraction from wrapping and the step in send_msg() above zero.
    state.max_fragment_size = *max_fragment_size - keys::kRecordHeaderLen;
  }
  return state;
}

void CommonState::send_msg(const PlainMessage& message, bool must_encrypt) {
  if (is_quic) {
    if (message.typ == ContentType::Alert) {
      // Byte 1 is the description; the level is not kept.
      if (message.payload.size() == 2) quic_alert = codec::from_code<AlertDescription>(message.payload[1]);
      return;
    }
    quic_handshake_queue.emplace_back(must_encrypt, base::Bytes(message.payload.begin(), message.payload.end()));
    return;
  }
  // 40,000 bytes at the default size make fragments of 16,384, 16,384 and 7,232. An empty payload
  // makes no record at all.
  for (std::size_t at = 0; at < message.payload.size(); at += max_fragment_size) {
    const std::size_t n = std::min(max_fragment_size, message.payload.size() - at);
    const PlainMessage fragment{message.typ, message.version, message.payload.subspan(at, n)};
    if (must_encrypt) send_single_fragment(fragment);
    else queue_plain_fragment(fragment);
  }
}

void CommonState::queue_plain_fragment(const PlainMessage& fragment) {
  base::Bytes bytes;
  bytes.reserve(fragment.payload.size() + keys::kRecordHeaderLen);
  bytes.resize(keys::kRecordHeaderLen);
  bytes.insert(bytes.end(), fragment.payload.begin(), fragment.payload.end());
  queue_tls_message(keys::SealedRecord{fragment.typ, fragment.version, std::move(bytes)});
}

void CommonState::send_single_fragment(const PlainMessage& fragment) {
  const PreEncryptAction action = record_layer.next_pre_encrypt_action();
  // Alerts are never held back by the write limit, but past the hard limit
  // no sequence number is left for them either.
  if (action == PreEncryptAction::Refuse) return;
  // The close_notify sent at the limit takes the limit's sequence number;
  // what follows it is past the limit and stays unsent too.
  const bool past_limit = record_layer.write_seq() > record_layer.write_seq_limit();
  if (fragment.typ != ContentType::Alert && (action == PreEncryptAction::LimitReached || past_limit)) {
    if (is_tls13()) {
      // Only a request for new keys: this fragment is still sealed below under the present ones.
      key_refresh_pending = true;
    } else {
      // No key update before TLS 1.3: the connection ends cleanly instead.
      if (!sent_fatal_alert) {
        sent_close_notify = true;
        sent_fatal_alert = true;
        // Comes back into this method through send_msg() when records are encrypted; its Alert
        // type skips this branch, so it goes no deeper. The fragment that met the limit is
        // dropped.
        send_alert(AlertLevel::Warning, AlertDescription::CloseNotify);
      }
      return;
    }
  }
  const base::ConstByteSpan pieces[] = {fragment.payload};
  auto sealed = record_layer.encrypt_outgoing(keys::PlainRecord{fragment.typ, fragment.version, pieces});
  if (!sealed) {
    // The first failure is kept, as later ones may only follow from it.
    if (!send_error_) send_error_ = std::move(sealed.error());
    return;
  }
  queue_tls_message(std::move(*sealed));
}

std::size_t CommonState::write_plaintext(base::ConstByteSpan data) {
  // A KeyUpdate answered meanwhile goes out before anything under new keys,
  // even when nothing is taken now.
  release_queued_key_update();
  // The inner min stops the subtraction from wrapping, since handshake records may take the queue
  // past the limit: 65,000 queued bytes leave room for 536, 70,000 for none.
  const std::size_t room = kSendableTlsLimit - std::min(kSendableTlsLimit, sendable_tls.len());
  const std::size_t taken = std::min(room, data.size());
  send_msg(PlainMessage{ContentType::ApplicationData, ProtocolVersion::TLSv1_2, data.first(taken)}, true);
  return taken;
}

void CommonState::queue_tls_message(keys::SealedRecord record) {
  release_queued_key_update();
  sendable_tls.append(encode_record(std::move(record)));
}

void CommonState::release_queued_key_update() {
  if (!queued_key_update_message) return;
  // Appended directly, because queue_tls_message() would call back here while the message is still
  // set. The reset matters too: a moved-from optional still holds a value and would be sent again.
  sendable_tls.append(encode_record(std::move(*queued_key_update_message)));
  queued_key_update_message.reset();
}

void CommonState::send_alert(AlertLevel level, AlertDescription description) {
  const AlertBytes payload = alert_bytes(level, description);
  send_msg(PlainMessage{ContentType::Alert, ProtocolVersion::TLSv1_2, payload}, record_layer.is_encrypting());
}

TlsError CommonState::send_fatal_alert(AlertDescription description, TlsError error) {
  send_alert(AlertLevel::Fatal, description);
  sent_fatal_alert = true;
  return error;
}

void CommonState::send_warning_alert(AlertDescription description) { send_alert(AlertLevel::Warning, description); }

TlsError CommonState::send_cert_verify_error_alert(TlsError error) {
  // Chosen in a statement of its own, before `error` is moved away.
  const AlertDescription description = codec::cert_verify_error_alert(error);
  return send_fatal_alert(description, std::move(error));
}

codec::TlsResult<> CommonState::check_aligned_handshake() {
  if (handshake_aligned) return {};
  return std::unexpected(
      send_fatal_alert(AlertDescription::UnexpectedMessage, PeerMisbehaved::KeyEpochWithPendingFragment));
}

void CommonState::send_close_notify() {
  if (sent_fatal_alert) return;
  sent_fatal_alert = true;
  sent_close_notify = true;
  send_warning_alert(AlertDescription::CloseNotify);
}

codec::TlsResult<> CommonState::process_alert(AlertLevel level, AlertDescription description) {
  if (level != AlertLevel::Warning && level != AlertLevel::Fatal) {
    return std::unexpected(send_fatal_alert(AlertDescription::IllegalParameter, TlsError::alert_received(description)));
  }
  // A close_notify before application data may flow is no clean close.
  if (may_receive_app_data && description == AlertDescription::CloseNotify) {
    received_close_notify = true;
    return {};
  }
  if (level == AlertLevel::Fatal) return std::unexpected(TlsError::alert_received(description));
  // With the initial allowance of 4, the fifth warning ends the connection.
  if (warning_alerts_left == 0) {
    return std::unexpected(TlsError(PeerMisbehaved::TooManyWarningAlertsReceived));
  }
  --warning_alerts_left;
  // TLS 1.3 has no warnings but user_canceled.
  if (is_tls13() && description != AlertDescription::UserCanceled) {
    return std::unexpected(send_fatal_alert(AlertDescription::DecodeError, TlsError::alert_received(description)));
  }
  return {};
}

IoStatus CommonState::current_io_state() const {
  return IoStatus{sendable_tls.len(), received_plaintext.len(), received_close_notify};
}

// Tries three places in order: the reader's own room, the lent receive window, a copy.
void CommonState::take_received_plaintext(base::ConstByteSpan bytes) {
  // The address shows that the record was opened exactly at the next free byte of the room, so
  // counting it is enough. Queued plaintext rules this out, since the reader must get those older
  // bytes first.
  if (!reader_room_.empty() && bytes.data() == reader_room_.data() + reader_taken_ && received_plaintext.empty()) {
    reader_taken_ += bytes.size();
    return;
  }
  // std::less orders pointers into unrelated buffers, which the built-in < does not promise.
  const std::less<const std::uint8_t*> before;
  const std::uint8_t* window_end = receive_window_.data() + receive_window_.size();
  // The end may equal the window's end: bytes that fill it to the last one still count as inside.
  const bool in_window = !receive_window_.empty() && !before(bytes.data(), receive_window_.data()) &&
                         !before(window_end, bytes.data() + bytes.size());
  if (in_window) {
    received_plaintext.append_lent(bytes);
    return;
  }
  // Bytes from anywhere else carry no promise to stay in place, so the queue takes its own copy.
  received_plaintext.append(base::Bytes(bytes.begin(), bytes.end()));
}

}  // namespace vexa::tls::record
