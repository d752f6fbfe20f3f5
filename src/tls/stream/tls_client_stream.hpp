// A TLS connection, client or server, whose handshake is over, as a stream connection:
// the protocols above read and write plaintext as on a plain one.
//
// One reader and one writer at a time, each direction served in arrival
// order; each direction has its own deadline, read once when an operation
// starts. close() (from any thread) ends every waiting operation and every
// later one with Closed; it sends nothing, and the connection ends when the
// stream is dropped or after close_write, which says close_notify once.
// When a close, ready data and a passed deadline meet, the close wins,
// then the data.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/deadline_cell.hpp"
#include "net/fair_lock.hpp"
#include "tls/codec/enums.hpp"
#include "tls/connector.hpp"
#include "tls/stream/record_io.hpp"

namespace vexa::tls::stream {

class TlsClientStream final : public net::WithDeadlines<TlsStream>, public io::CloseWrite {
 public:
  // `io` has finished its handshake; the addresses are the inner
  // connection's, taken before it.
  TlsClientStream(RecordIo io, std::optional<base::SocketAddr> local, std::optional<base::SocketAddr> remote);

  io::Task<Result<std::size_t>> read(base::ByteSpan out) override;
  io::Task<Result<>> read_buffer(base::Buffer& buf) override;
  io::Task<Result<std::size_t>> write(base::ConstByteSpan in) override;
  io::Task<Result<>> write_buffer(base::Buffer buf) override;
  Result<> close() override;
  // A close after which nothing more of the server's is wanted: the inner
  // connection is aborted too, or its release would read on to the end of
  // whatever the server still sends.
  Result<> abort() override;
  std::optional<base::SocketAddr> local_addr() const override { return local_; }
  std::optional<base::SocketAddr> remote_addr() const override { return remote_; }
  io::CloseWrite* as_close_write() override { return this; }
  io::Task<Result<>> close_write() override;
  // Completes once a read would not wait (plaintext, the end, a failure),
  // under the read deadline, so that a relay holds no buffer of its own
  // while the peer is idle. Whole records only: a record still arriving,
  // or one that brings no plaintext, is waited past.
  io::Task<Result<>> wait_readable() override;

  std::string_view alpn() const override { return alpn_ ? std::string_view(*alpn_) : std::string_view(); }
  // The key exchange group the handshake settled on.
  std::optional<codec::NamedGroup> key_exchange_group() const { return group_; }

  // For tests of key updates: our keys change after at most `records`
  // records each.
  void lower_key_limit_for_test(std::uint64_t records) {
    io_.connection().common().record_layer.lower_write_limit_for_test(records);
  }

 private:
  // Runs `step` until it completes, the stream is closed or the deadline
  // read from `deadline` passes.
  template <class T>
  io::Task<Result<T>> with_io_deadline(const net::DeadlineCell& deadline, io::Task<Result<T>> step);
  // Plaintext out as records from `done` on (what a write without waiting
  // took already), all of `in` when `whole`, else as much as one
  // RecordIo::write takes unless something was taken; what is left queued
  // is written too.
  io::Task<Result<std::size_t>> write_records(base::ConstByteSpan in, bool whole, std::size_t done);
  // write_records behind the write lock and under the write deadline.
  io::Task<Result<std::size_t>> deadline_write(base::ConstByteSpan in, bool whole);
  // The plaintext read shared by read and read_buffer; 0 at a clean end.
  io::Task<Result<std::size_t>> read_into(base::ByteSpan out);
  bool closed() const { return closed_.load(); }

  std::optional<base::SocketAddr> local_;
  std::optional<base::SocketAddr> remote_;
  net::FairLock read_lock_;
  net::FairLock write_lock_;
  std::optional<codec::NamedGroup> group_;
  std::optional<std::string> alpn_;
  std::atomic<bool> closed_{false};
  RecordIo io_;
};

}  // namespace vexa::tls::stream
