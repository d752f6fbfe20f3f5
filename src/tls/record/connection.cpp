/*
 * Turns received bytes into messages and feeds them to the current handshake state. Callers
 * alternate between filling the receive buffer (read_tls, or read_space and then commit_read) and
 * process_new_packets, which loops over records: header check, decryption, joining of handshake
 * messages, dispatch. The processed_ offset, the deframer's spans and the buffer's front share one
 * origin, so discard_processed shifts them together. Plaintext may still lie inside the receive
 * buffer after processing, which limits what can be dropped or moved. The first failure is kept in
 * error_ and ends all further processing.
 */
#include "tls/record/connection.hpp"

#include <cstring>
#include <utility>

#include "tls/codec/messages.hpp"

namespace vexa::tls::record {

using codec::AlertDescription;
using codec::ContentType;
using codec::HandshakeType;
using codec::PeerMisbehaved;
using codec::TlsError;

namespace {

// With the counter starting at 0, 32 empty records in a row pass and the 33rd is refused.
constexpr std::uint8_t kMaxConsecutiveEmptyFragments = 32;

}  // namespace

IoResult Connection::read_tls(TransportReader& transport) {
  auto room = read_space();
  if (!room) return std::unexpected(std::move(room.error()));
  // Empty room means close_notify was received: the transport is not touched, and saw_eof is not
  // set on this path.
  if (room->empty()) return 0;
  auto n = transport.read(*room);
  // A failed read commits nothing, so the buffer and saw_eof stay as they were.
  if (n) commit_read(*n);
  return n;
}

std::expected<base::ByteSpan, base::IoError> Connection::read_space(bool streaming) {
  if (common_.received_plaintext.is_full()) {
    return std::unexpected(base::IoError::with_message(base::IoErrorKind::Other, "received plaintext buffer full"));
  }
  if (common_.received_close_notify) return base::ByteSpan();
  // The read may move the buffered bytes: plaintext still unread there is
  // copied out first (the stream reads only once it is all taken).
  discard_processed();
  // The first discard had to stop at the oldest lent plaintext. Once that is copied out, the
  // second can drop the bytes it was holding back.
  if (common_.received_plaintext.first_lent()) {
    common_.received_plaintext.own_lent();
    discard_processed();
  }
  // pending_record_end counts from the first buffered byte, so it has to be computed after the
  // discards above have settled the front.
  return read_buffer_.prepare_read(!deframer_.empty(), streaming, pending_record_end());
}

std::size_t Connection::pending_record_end() {
  const base::ConstByteSpan unprocessed = base::ConstByteSpan(read_buffer_.filled()).subspan(processed_);
  // A refused header is the processing's to report; it needs no room.
  auto header = read_record_header(unprocessed);
  if (!header) return 0;
  // With nothing processed and a header announcing 16,401 bytes this gives 16,406, and
  // prepare_read opens room for the whole record instead of a single 4,096-byte step.
  return processed_ + keys::kRecordHeaderLen + header->len;
}

void Connection::commit_read(std::size_t n) {
  read_buffer_.commit(n);
  // A count of 0 is taken as the end of the stream, so a transport that merely has nothing yet
  // must not commit 0.
  if (n == 0) common_.saw_eof = true;
}

codec::TlsResult<> Connection::maybe_refresh_traffic_keys() {
  // The pending flag is cleared only after the state has moved to new keys. A failure goes into
  // error_, and later calls return that instead of trying again.
  if (!common_.key_refresh_pending) return {};
  if (error_) return std::unexpected(*error_);
  auto refreshed = state_->refresh_traffic_keys(common_);
  if (!refreshed) {
    error_ = refreshed.error();
    return refreshed;
  }
  common_.key_refresh_pending = false;
  return {};
}

codec::TlsResult<IoStatus> Connection::process_new_packets(base::ByteSpan reader_room) {
  // Reset ahead of the early returns, so that a call which fails at once does not report the count
  // of the call before.
  opened_into_reader_ = 0;
  if (error_) return std::unexpected(*error_);
  if (auto send_error = common_.take_send_error()) {
    error_ = std::move(*send_error);
    return std::unexpected(*error_);
  }
  // Both loans last only for the loop. The count taken from the reader's room is fetched before
  // that loan ends and before the error check, so plaintext delivered ahead of a failing record is
  // still reported.
  common_.lend_receive_window(read_buffer_.filled());
  common_.lend_reader_room(reader_room);
  auto done = process_loop();
  opened_into_reader_ = common_.reader_taken();
  common_.lend_reader_room({});
  common_.lend_receive_window({});
  discard_processed();
  if (!done) {
    error_ = done.error();
    return std::unexpected(std::move(done.error()));
  }
  return common_.current_io_state();
}

void Connection::release_idle_buffer() {
  discard_processed();
  read_buffer_.release_if_empty();
}

void Connection::release_wide_buffer() {
  discard_processed();
  read_buffer_.release_wide_if_empty();
}

// Drops the longest front part nobody needs: the smallest of the processed bytes, the start of the
// oldest unjoined message and the oldest lent plaintext. With processed_ at 500, a message
// starting at 200 and no lent bytes, n is 200; the message then starts at 0 and processed_ becomes
// 300.
void Connection::discard_processed() {
  // Bytes of a message still being joined stay where they are, and so
  // does plaintext not yet read.
  std::size_t n = deframer_.empty() ? processed_ : std::min(processed_, deframer_.front_start());
  if (const std::uint8_t* lent = common_.received_plaintext.first_lent()) {
    n = std::min(n, static_cast<std::size_t>(lent - read_buffer_.filled().data()));
  }
  read_buffer_.discard(n);
  deframer_.rebase(n);
  processed_ -= n;
}

// Handshake messages already found go out before another record is taken, which keeps the order of
// arrival when one record packs several. The loop ends when no whole record is left, on an error
// or on close_notify.
codec::TlsResult<> Connection::process_loop() {
  for (;;) {
    InboundMessage message{};
    // The popped span no longer holds its bytes in the buffer, so the message has to be processed
    // before the discard at the end of the round.
    if (auto span = deframer_.pop_complete()) {
      message =
          InboundMessage{ContentType::Handshake, span->version,
                         base::ConstByteSpan(read_buffer_.filled()).subspan(span->start, span->end - span->start)};
    } else {
      auto framed = next_record(message);
      if (!framed) return std::unexpected(std::move(framed.error()));
      if (*framed == Framed::NeedMore) return {};
      if (*framed == Framed::Skipped) continue;
    }
    if (auto processed = process_message(message); !processed) return processed;
    if (common_.received_close_notify) {
      // Whatever follows a close_notify is not read.
      deframer_.clear();
      processed_ = read_buffer_.used();
      return {};
    }
    discard_processed();
  }
}

// Takes one record off the buffer. Handshake plaintext goes to the deframer and yields Skipped;
// process_loop picks up whole messages from there. Other types come back directly in `out`.
codec::TlsResult<Connection::Framed> Connection::next_record(InboundMessage& out) {
  const base::ByteSpan buffer = read_buffer_.filled();
  const base::ByteSpan unprocessed = buffer.subspan(processed_);
  auto header = read_record_header(unprocessed);
  if (!header) {
    if (header.error() == HeaderError::TooShort) return Framed::NeedMore;
    return std::unexpected(handle_deframe_error(header_error_detail(header.error())));
  }
  // Nothing is consumed yet, so the same header is read again once more bytes arrive. The
  // subtraction cannot wrap, because a header that parsed means its five bytes are there.
  if (unprocessed.size() - keys::kRecordHeaderLen < header->len) return Framed::NeedMore;
  base::ByteSpan payload = unprocessed.subspan(keys::kRecordHeaderLen, header->len);
  processed_ += keys::kRecordHeaderLen + header->len;

  ContentType typ = header->typ;
  codec::ProtocolVersion version = header->version;
  RecordLayer& layer = common_.record_layer;
  // A compatibility ChangeCipherSpec, and a TLS 1.3 server's plaintext
  // alert answering a ClientHello, come before any keys do.
  const bool plain_allowed = typ == ContentType::ChangeCipherSpec || (typ == ContentType::Alert && common_.is_tls13() &&
                                                                      !layer.decrypted_any() && payload.size() <= 2);
  // An alert is two bytes, while a protected one is longer by its tag, hence the size test above.
  // With a handshake message half joined this way out is closed, and the record meets the checks
  // below.
  if (plain_allowed && deframer_.aligned()) {
    out = InboundMessage{typ, version, payload};
    return Framed::Message;
  }
  if (layer.is_decrypting()) {
    // Asked before the record is opened, since opening advances the read sequence number; the
    // close_notify itself waits until the record has opened.
    const bool want_close = layer.wants_close_before_decrypt();
    // Straight into the reader's room when the record fits there: the
    // plaintext then needs no copy of its own on its way out.
    const base::ByteSpan room = common_.reader_room_left();
    const std::optional<std::size_t> needs = room.empty() ? std::nullopt : layer.room_to_open_apart(payload.size());
    // Any other case opens the record in place: too little room, a handshake message half joined,
    // or trial decryption still running, where a failure may be forgiven.
    const bool apart = needs && *needs <= room.size() && deframer_.aligned() && !layer.trial_decrypt_budget();
    auto opened = apart ? layer.decrypt_incoming_to(typ, version, payload, room)
                        : layer.decrypt_incoming(typ, version, payload);
    if (opened && apart && opened->content_type != ContentType::ApplicationData) {
      // Handshake messages and alerts are read from the receive buffer:
      // their bytes go back where the record lay.
      std::memmove(payload.data(), opened->plaintext.data(), opened->plaintext.size());
      opened->plaintext = payload.first(opened->plaintext.size());
    }
    if (!opened) {
      // During trial decryption a record that fails to open is dropped while the budget covers it.
      // With 1,000 left, a failing 400-byte payload leaves 600; a failing 700-byte one after it is
      // a real decryption error.
      auto& budget = layer.trial_decrypt_budget();
      if (opened.error().kind() == TlsError::Kind::DecryptError && budget && payload.size() <= *budget) {
        if (!deframer_.aligned()) {
          return std::unexpected(TlsError(PeerMisbehaved::RejectedEarlyDataInterleavedWithHandshakeMessage));
        }
        *budget -= payload.size();
        return Framed::Skipped;
      }
      return std::unexpected(handle_deframe_error(std::move(opened.error())));
    }
    if (want_close) common_.send_close_notify();
    // TLS 1.3 hides the real content type inside the protected record, so the checks below must
    // judge the opened type and not the header's.
    typ = opened->content_type;
    version = opened->version;
    payload = opened->plaintext;
  }

  // Once a handshake message is split, only handshake records may follow until it is whole.
  if (!deframer_.aligned() && typ != ContentType::Handshake) {
    return std::unexpected(TlsError(PeerMisbehaved::MessageInterleavedWithHandshakeMessage));
  }
  if (payload.empty()) {
    if (consecutive_empty_fragments_ == kMaxConsecutiveEmptyFragments) {
      return std::unexpected(TlsError(PeerMisbehaved::TooManyEmptyFragments));
    }
    ++consecutive_empty_fragments_;
  } else {
    consecutive_empty_fragments_ = 0;
  }
  if (typ != ContentType::Handshake) {
    out = InboundMessage{typ, version, payload};
    return Framed::Message;
  }
  // Spans are offsets into the receive buffer, so the plaintext must lie there; this is why
  // handshake bytes opened into the reader's room were moved back.
  const auto start = static_cast<std::size_t>(payload.data() - buffer.data());
  deframer_.input_message(buffer, start, start + payload.size(), version);
  if (auto joined = deframer_.coalesce(buffer); !joined) return std::unexpected(TlsError(joined.error()));
  common_.handshake_aligned = deframer_.aligned();
  // Trial decryption ends with the first whole handshake message after it.
  if (deframer_.has_complete()) layer.trial_decrypt_budget().reset();
  return Framed::Skipped;
}

// Picks the alert for a record that could not be taken in and returns the error to report. On QUIC
// a decode error is only noted in quic_alert and no alert is sent here. Kinds not listed pass
// through unchanged.
TlsError Connection::handle_deframe_error(TlsError error) {
  switch (error.kind()) {
    case TlsError::Kind::InvalidMessage:
      if (common_.is_quic) {
        common_.quic_alert = AlertDescription::DecodeError;
        return error;
      }
      return common_.send_fatal_alert(AlertDescription::DecodeError, std::move(error));
    case TlsError::Kind::DecryptError:
      state_->handle_decrypt_error();
      return common_.send_fatal_alert(AlertDescription::BadRecordMac, std::move(error));
    case TlsError::Kind::PeerSentOversizedRecord:
      return common_.send_fatal_alert(AlertDescription::RecordOverflow, std::move(error));
    default: return error;
  }
}

codec::TlsResult<> Connection::process_message(const InboundMessage& message) {
  // In TLS 1.3, before application data may arrive, these records are checked, counted and dropped
  // without reaching the state. With one left the first passes and the second ends the connection.
  if (message.typ == ContentType::ChangeCipherSpec && common_.is_tls13() && !common_.may_receive_app_data) {
    // Only the compatibility form passes, whatever else is wrong with it.
    codec::Reader r(message.payload);
    if (!codec::ChangeCipherSpecPayload::read(r)) {
      return std::unexpected(common_.send_fatal_alert(AlertDescription::UnexpectedMessage,
                                                      PeerMisbehaved::IllegalMiddleboxChangeCipherSpec));
    }
    if (common_.middlebox_ccs_left == 0) return std::unexpected(PeerMisbehaved::IllegalMiddleboxChangeCipherSpec);
    --common_.middlebox_ccs_left;
    return {};
  }

  if (message.typ == ContentType::Alert) {
    codec::Reader r(message.payload);
    auto alert = codec::AlertMessagePayload::read(r);
    if (!alert) return std::unexpected(common_.send_fatal_alert(codec::alert_for(alert.error()), alert.error()));
    return common_.process_alert(alert->level, alert->description);
  }
  // Only the form is checked here; a well-formed one goes on to the state below.
  if (message.typ == ContentType::ChangeCipherSpec) {
    codec::Reader r(message.payload);
    if (auto ccs = codec::ChangeCipherSpecPayload::read(r); !ccs) {
      return std::unexpected(common_.send_fatal_alert(codec::alert_for(ccs.error()), ccs.error()));
    }
  }

  // Before TLS 1.3 a peer may ask to renegotiate an established connection. The request is
  // declined with a warning and never reaches the state, until the allowance is used up and the
  // next one is an error. Reading the type is in range because a popped message holds at least its
  // 4-byte header.
  if (message.typ == ContentType::Handshake && common_.may_receive_app_data && !common_.is_tls13()) {
    const HandshakeType type = message.handshake_type();
    const bool renegotiation = (common_.side == Side::Client && type == HandshakeType::HelloRequest) ||
                               (common_.side == Side::Server && type == HandshakeType::ClientHello);
    if (renegotiation) {
      if (common_.renegotiation_requests_left == 0) {
        return std::unexpected(PeerMisbehaved::TooManyRenegotiationRequests);
      }
      --common_.renegotiation_requests_left;
      common_.send_warning_alert(AlertDescription::NoRenegotiation);
      return {};
    }
  }

  auto next = state_->handle(common_, message);
  if (!next) {
    const auto kind = next.error().kind();
    if (kind == TlsError::Kind::InappropriateMessage || kind == TlsError::Kind::InappropriateHandshakeMessage) {
      return std::unexpected(common_.send_fatal_alert(AlertDescription::UnexpectedMessage, std::move(next.error())));
    }
    return std::unexpected(std::move(next.error()));
  }
  // The old state is destroyed here, after its handle() has returned; null keeps it.
  if (*next) state_ = std::move(*next);
  return {};
}

}  // namespace vexa::tls::record
