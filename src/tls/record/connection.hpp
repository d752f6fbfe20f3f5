// The receive half of a connection: bytes from the transport become
// records, records become messages, and each message goes to the alert
// handling or to the current handshake state. Also the failures that end
// the connection, each with the alert it draws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/buffer.hpp"
#include "tls/codec/enums.hpp"
#include "tls/codec/error.hpp"
#include "tls/record/common_state.hpp"
#include "tls/record/deframer.hpp"
#include "tls/record/transport.hpp"

namespace vexa::tls::record {

// A message handed to a handshake state. A handshake message is whole,
// its 4-byte header included; the bytes are a window of the receive buffer
// and live until the state returns.
struct InboundMessage {
  codec::ContentType typ;
  codec::ProtocolVersion version;
  base::ConstByteSpan payload;
  codec::HandshakeType handshake_type() const { return codec::from_code<codec::HandshakeType>(payload[0]); }
};

// One step of a client or server handshake (or of the traffic phase after
// it). handle() gives the state to continue in, null to stay; an
// unexpected message is InappropriateMessage or
// InappropriateHandshakeMessage (the record layer sends the alert for
// those); other errors come with the state's own alert already sent.
class HandshakeState {
 public:
  virtual ~HandshakeState() = default;
  virtual codec::TlsResult<std::unique_ptr<HandshakeState>> handle(CommonState& common,
                                                                   const InboundMessage& message) = 0;
  // A record failed to decrypt; called before bad_record_mac is sent.
  virtual void handle_decrypt_error() {}
  // The write limit of the current keys was met: the state that holds the
  // traffic secrets tells the peer and moves to the next keys. Others have
  // none to move to.
  virtual codec::TlsResult<> refresh_traffic_keys(CommonState& common) { return {}; }
  // Keying material (RFC 8446 section 7.5) into all of `out`; only the
  // traffic states have the secret it comes from.
  virtual codec::TlsResult<> export_keying_material(base::ByteSpan /*out*/, base::ConstByteSpan /*label*/,
                                                    std::optional<base::ConstByteSpan> /*context*/) const {
    return std::unexpected(codec::TlsError(codec::TlsError::Kind::HandshakeNotComplete));
  }
};

class Connection {
 public:
  Connection(CommonState common, std::unique_ptr<HandshakeState> state)
      : common_(std::move(common)), state_(std::move(state)) {}

  // One read from the transport into the receive buffer; 0 at its end.
  IoResult read_tls(TransportReader& transport);
  // The same read in two steps, for a transport that completes later: the
  // room to read into (empty once close_notify came: nothing more is
  // read), then the count that arrived there, 0 at the stream's end.
  // `streaming`: see RecordReadBuffer::prepare_read.
  std::expected<base::ByteSpan, base::IoError> read_space(bool streaming = false);
  void commit_read(std::size_t n);
  // Frees the receive buffer while it holds nothing but processed bytes.
  void release_idle_buffer();
  // The same for a buffer wider than a read step only: what a large
  // record's room took goes back once the record is consumed.
  void release_wide_buffer();
  // Processes every complete record buffered. Once it fails it fails the
  // same way on every later call. With `reader_room`, application data
  // is opened straight into it, in order, as long as each record fits and
  // nothing is queued before it; the rest is queued as without it.
  // opened_into_reader() is the count at the front of the room then (also
  // when the processing failed after them).
  codec::TlsResult<IoStatus> process_new_packets(base::ByteSpan reader_room = {});
  std::size_t opened_into_reader() const { return opened_into_reader_; }
  IoResult write_tls(TransportWriter& writer) { return common_.write_tls(writer); }
  TlsReader reader() { return common_.reader(); }
  // Acts on a met write limit: the KeyUpdate goes out under the old keys,
  // what follows under the new ones. A failure is stored as a processing
  // failure is.
  codec::TlsResult<> maybe_refresh_traffic_keys();
  // The failure that ended the connection, repeated by every later call.
  const std::optional<codec::TlsError>& error() const { return error_; }
  codec::TlsResult<> export_keying_material(base::ByteSpan out, base::ConstByteSpan label,
                                            std::optional<base::ConstByteSpan> context) const {
    return state_->export_keying_material(out, label, context);
  }

  CommonState& common() { return common_; }
  const CommonState& common() const { return common_; }
  const RecordReadBuffer& read_buffer() const { return read_buffer_; }

 private:
  // What one record gave.
  enum class Framed : std::uint8_t { NeedMore, Skipped, Message };

  codec::TlsResult<> process_loop();
  codec::TlsResult<Framed> next_record(InboundMessage& out);
  codec::TlsResult<> process_message(const InboundMessage& message);
  codec::TlsError handle_deframe_error(codec::TlsError error);
  void discard_processed();
  // Where the record whose header is buffered ends, counted from the first
  // buffered byte; 0 without such a header.
  std::size_t pending_record_end();

  CommonState common_;
  std::unique_ptr<HandshakeState> state_;
  std::optional<codec::TlsError> error_;
  RecordReadBuffer read_buffer_;
  HandshakeDeframer deframer_;
  // Offset of the first record not yet taken in.
  std::size_t processed_ = 0;
  std::size_t opened_into_reader_ = 0;
  std::uint8_t consecutive_empty_fragments_ = 0;
};

}  // namespace vexa::tls::record
