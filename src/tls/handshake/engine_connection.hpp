// One engine connection, client or server, as its user drives it: fed the
// peer's bytes, drained of its own, and written to and read from once the
// handshake lets data flow. Bytes in, bytes out: the caller owns the
// socket. The two sides differ only in how they are created.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "base/buffer.hpp"
#include "tls/codec/error.hpp"
#include "tls/handshake/client_data.hpp"
#include "tls/record/connection.hpp"

namespace vexa::tls::handshake {

class EngineConnection {
 public:
  EngineConnection(record::Connection connection, std::shared_ptr<ConnectionData> data)
      : connection_(std::move(connection)), data_(std::move(data)) {}

  record::IoResult read_tls(record::TransportReader& transport) { return connection_.read_tls(transport); }
  // The read in two steps (see record::Connection::read_space).
  std::expected<base::ByteSpan, base::IoError> read_space(bool streaming = false) {
    return connection_.read_space(streaming);
  }
  void commit_read(std::size_t n) { connection_.commit_read(n); }
  void release_idle_buffer() { connection_.release_idle_buffer(); }
  void release_wide_buffer() { connection_.release_wide_buffer(); }
  // The stored failure once processing has failed.
  const std::optional<codec::TlsError>& error() const { return connection_.error(); }
  codec::TlsResult<record::IoStatus> process_new_packets(base::ByteSpan reader_room = {}) {
    return connection_.process_new_packets(reader_room);
  }
  std::size_t opened_into_reader() const { return connection_.opened_into_reader(); }
  record::IoResult write_tls(record::TransportWriter& writer) { return connection_.write_tls(writer); }
  bool wants_write() const { return !connection_.common().sendable_tls.empty(); }
  bool is_handshaking() const { return !data_->may_send_application_data; }

  // Plaintext accepted (maybe fewer bytes than given, never failing):
  // before the handshake ends it waits in a 64 KiB queue, after it goes out
  // as records as far as the outgoing queue has room. Keys that met their
  // write limit on the way are replaced (a failure there is reported by
  // the next processing).
  std::size_t write(base::ConstByteSpan plaintext);
  // Queues a KeyUpdate answered while reading, which otherwise waits for
  // the next record written.
  void release_queued_key_update() { connection_.common().release_queued_key_update(); }
  // Moves our sending keys on now, telling the peer to move its own too
  // (TLS 1.3 traffic only; a failure is stored as a processing failure is).
  codec::TlsResult<> send_key_update_request() {
    connection_.common().key_refresh_pending = true;
    return connection_.maybe_refresh_traffic_keys();
  }
  record::TlsReader reader() { return connection_.reader(); }
  void send_close_notify() { connection_.common().send_close_notify(); }
  // Keying material from the exporter secret into all of `out`
  // (HandshakeNotComplete until the handshake ends); a missing and an
  // empty context give the same bytes.
  codec::TlsResult<> export_keying_material(base::ByteSpan out, base::ConstByteSpan label,
                                            std::optional<base::ConstByteSpan> context = std::nullopt) const {
    return connection_.export_keying_material(out, label, context);
  }

  // The peer's ALPN choice or ours, none when there is none.
  const std::optional<base::Bytes>& alpn_protocol() const { return data_->alpn_protocol; }
  // The peer's chain as verified, end entity first.
  const std::vector<base::Bytes>& peer_certificates() const { return data_->peer_certificates; }
  const ConnectionData& data() const { return *data_; }
  record::CommonState& common() { return connection_.common(); }
  const record::CommonState& common() const { return connection_.common(); }

 private:
  record::Connection connection_;
  std::shared_ptr<ConnectionData> data_;
};

}  // namespace vexa::tls::handshake
