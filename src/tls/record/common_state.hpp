// The state every connection keeps, client or server: record protection,
// the records waiting for the transport, the plaintext waiting for the
// application, the alert and close flags and the limits on what a peer may
// send. The handshake states drive it; the stream adapters drain it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/buffer.hpp"
#include "tls/codec/enums.hpp"
#include "tls/codec/error.hpp"
#include "tls/keys/record.hpp"
#include "tls/keys/secret_block.hpp"
#include "tls/record/chunk_queue.hpp"
#include "tls/record/record_layer.hpp"
#include "tls/record/transport.hpp"

namespace vexa::tls::record {

inline constexpr std::size_t kMaxFragmentLen = 16384;
inline constexpr std::size_t kReceivedPlaintextLimit = 16384;
inline constexpr std::size_t kSendableTlsLimit = 65536;

enum class Side : std::uint8_t { Client, Server };

// A message as it goes into records: content type, record version and the
// encoded payload.
struct PlainMessage {
  codec::ContentType typ;
  codec::ProtocolVersion version;
  base::ConstByteSpan payload;
};

// An alert's two payload bytes: level, description.
using AlertBytes = std::array<std::uint8_t, 2>;
AlertBytes alert_bytes(codec::AlertLevel level, codec::AlertDescription description);

// Writes the header into a record's reserved first five bytes; returns the
// whole record.
base::Bytes encode_record(keys::SealedRecord record);

struct IoStatus {
  std::size_t pending_tls_bytes = 0;
  std::size_t readable_plaintext_bytes = 0;
  bool peer_closed = false;
  friend bool operator==(const IoStatus&, const IoStatus&) = default;
};

// Reads the application's plaintext, telling a clean close (close_notify)
// from a stream that just stopped.
class TlsReader {
 public:
  TlsReader(ChunkQueue& plaintext, bool received_close_notify, bool saw_eof)
      : plaintext_(plaintext), received_close_notify_(received_close_notify), saw_eof_(saw_eof) {}

  // Bytes copied; 0 is a clean end after close_notify (or an empty span).
  // Nothing buffered: UnexpectedEof after a bare end of stream, WouldBlock
  // while the stream is open.
  IoResult read(base::ByteSpan into);
  base::ConstByteSpan fill() const { return plaintext_.fill(); }
  void consume(std::size_t n) { plaintext_.consume(n); }

 private:
  ChunkQueue& plaintext_;
  bool received_close_notify_;
  bool saw_eof_;
};

// The text of UnexpectedEof from TlsReader::read.
extern const char kUnexpectedEofText[];

class CommonState {
 public:
  // `max_fragment_size` counts the record header, as configured: 32 to
  // 16,389, or BadMaxFragmentSize.
  static codec::TlsResult<CommonState> create(Side side, std::optional<std::size_t> max_fragment_size);

  // Cuts a message into fragments; each becomes a record, protected when
  // `must_encrypt`, and is queued. QUIC connections hand the message to the
  // QUIC layer instead.
  void send_msg(const PlainMessage& message, bool must_encrypt);
  // Protects and queues one fragment, minding the write limit.
  void send_single_fragment(const PlainMessage& fragment);
  // Queues a finished record, after any pending KeyUpdate record.
  void queue_tls_message(keys::SealedRecord record);
  // Queues the pending KeyUpdate record, if any, with nothing behind it:
  // an answer to the peer's request need not wait for our next record.
  void release_queued_key_update();

  // Sends a fatal alert and hands `error` back for the caller to return.
  codec::TlsError send_fatal_alert(codec::AlertDescription description, codec::TlsError error);
  void send_warning_alert(codec::AlertDescription description);
  // A refused certificate or handshake signature: one fatal alert chosen by
  // the error, which is handed back.
  codec::TlsError send_cert_verify_error_alert(codec::TlsError error);
  // Keys may change only between whole handshake messages: a message still
  // being joined would straddle two key epochs.
  codec::TlsResult<> check_aligned_handshake();
  void send_close_notify();
  // A received alert: close_notify after the handshake, tolerated
  // warnings, or the error that ends the connection.
  codec::TlsResult<> process_alert(codec::AlertLevel level, codec::AlertDescription description);

  IoStatus current_io_state() const;
  TlsReader reader() { return TlsReader(received_plaintext, received_close_notify, saw_eof); }
  // Protects application data as records, as much as the sendable queue's
  // limit leaves room for; returns the count taken.
  std::size_t write_plaintext(base::ConstByteSpan data);
  // Queues decrypted application data for the reader: counted as handed
  // out when it was opened into the reader's room, by reference when it
  // lies in the lent receive window, else as a copy.
  void take_received_plaintext(base::ConstByteSpan bytes);
  // Bytes (of the receive buffer) that stay in place until the plaintext
  // queued from them is read or owned; empty when none are.
  void lend_receive_window(base::ConstByteSpan window) { receive_window_ = window; }
  // A reader's buffer that application data is opened into, in order,
  // while nothing is queued before it; empty when none is lent.
  void lend_reader_room(base::ByteSpan room) {
    reader_room_ = room;
    reader_taken_ = 0;
  }
  // What is left of that room for the next record: nothing once plaintext
  // is queued, which the reader takes first.
  base::ByteSpan reader_room_left() const {
    return received_plaintext.empty() ? reader_room_.subspan(reader_taken_) : base::ByteSpan();
  }
  // The plaintext bytes at the front of the room.
  std::size_t reader_taken() const { return reader_taken_; }
  IoResult write_tls(TransportWriter& writer) { return sendable_tls.write_to(writer); }

  // A protection failure on the send path, which has no error channel of
  // its own; the next processing of received bytes reports it.
  std::optional<codec::TlsError> take_send_error() { return std::exchange(send_error_, std::nullopt); }

  bool is_tls13() const { return negotiated_version == codec::ProtocolVersion::TLSv1_3; }

  // The handshake states read and set these; the record layer keeps them.
  RecordLayer record_layer;
  std::optional<codec::ProtocolVersion> negotiated_version;
  Side side = Side::Client;
  std::size_t max_fragment_size = kMaxFragmentLen;
  // Whole records for the transport; the limit bounds what the plaintext
  // writer takes, never the records the handshake queues.
  ChunkQueue sendable_tls{kSendableTlsLimit};
  // Decrypted application data; above its limit the transport is not read.
  ChunkQueue received_plaintext{kReceivedPlaintextLimit};
  // One protected KeyUpdate record, sent ahead of the next record.
  std::optional<keys::SealedRecord> queued_key_update_message;

  // The TLS half of a QUIC connection: messages go to the QUIC layer, with
  // their need for protection, and an alert only names itself.
  bool is_quic = false;
  std::optional<codec::AlertDescription> quic_alert;
  std::vector<std::pair<bool, base::Bytes>> quic_handshake_queue;
  // A QUIC server's client early traffic secret while its early data is
  // accepted: the QUIC layer opens 0-RTT packets with it.
  std::optional<keys::SecretBlock> quic_early_secret;

  bool may_receive_app_data = false;  // also makes a close_notify a clean end
  bool sent_fatal_alert = false;      // or a close_notify: nothing more is said
  bool sent_close_notify = false;
  bool received_close_notify = false;
  bool saw_eof = false;  // the transport ended, maybe without close_notify
  // TLS 1.3: the write limit was met; the next key update is due.
  bool key_refresh_pending = false;
  // No handshake message is partly received.
  bool handshake_aligned = true;

  // How much of each kind of peer chatter is still put up with.
  std::uint8_t warning_alerts_left = 4;
  std::uint8_t renegotiation_requests_left = 1;
  std::uint8_t key_update_requests_left = 32;
  std::uint8_t middlebox_ccs_left = 2;

 private:
  CommonState() = default;
  void send_alert(codec::AlertLevel level, codec::AlertDescription description);
  void queue_plain_fragment(const PlainMessage& fragment);

  std::optional<codec::TlsError> send_error_;
  base::ConstByteSpan receive_window_;
  base::ByteSpan reader_room_;
  std::size_t reader_taken_ = 0;
};

}  // namespace vexa::tls::record
