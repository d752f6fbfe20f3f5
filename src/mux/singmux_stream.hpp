// The sing-mux stream response around a multiplexed stream: the client's
// first read consumes the server's status (status 1 carries a message and
// fails the read with "remote error: ..."), and the server's first write
// carries the success status in front of its data.
#pragma once

#include <atomic>

#include "io/conn.hpp"
#include "net/fair_lock.hpp"

namespace vexa::mux {

class SingMuxResponseReader final : public io::ForwardingStreamConn<io::StreamConnPtr> {
 public:
  explicit SingMuxResponseReader(io::StreamConnPtr inner) : ForwardingStreamConn<io::StreamConnPtr>(std::move(inner)) {}

  io::Task<base::Result<std::size_t>> read(base::ByteSpan out) override;
  io::Task<base::Result<>> read_buffer(base::Buffer& buf) override;
  // Only past the status: before it, bytes at hand start with it.
  bool read_at_hand(base::Buffer& buf) override {
    return response_read_.load(std::memory_order_acquire) && inner_->read_at_hand(buf);
  }
  io::SpliceSource* splice_source() override {
    return response_read_.load(std::memory_order_acquire) ? inner_->splice_source() : nullptr;
  }
  io::Task<base::Result<std::size_t>> write(base::ConstByteSpan in) override { return inner_->write(in); }
  io::Task<base::Result<>> write_buffer(base::Buffer buf) override { return inner_->write_buffer(std::move(buf)); }

 private:
  // A read while the status is still to take: the status, once, read
  // together with what follows it, the data behind it moved to the front
  // of `out`. A failed status is tried again by the next read.
  io::Task<base::Result<std::size_t>> first_read(base::ByteSpan out);

  net::FairLock response_lock_;
  std::atomic<bool> response_read_{false};
};

class SingMuxResponseWriter final : public io::ForwardingStreamConn<io::StreamConnPtr> {
 public:
  explicit SingMuxResponseWriter(io::StreamConnPtr inner) : ForwardingStreamConn<io::StreamConnPtr>(std::move(inner)) {}

  io::Task<base::Result<std::size_t>> read(base::ByteSpan out) override { return inner_->read(out); }
  io::Task<base::Result<>> read_buffer(base::Buffer& buf) override { return inner_->read_buffer(buf); }
  // The first write sends the status and all of `in`, or fails; later
  // writes are the inner stream's.
  io::Task<base::Result<std::size_t>> write(base::ConstByteSpan in) override;
  io::Task<base::Result<>> write_buffer(base::Buffer buf) override;
  io::SpliceSink* splice_sink() override {
    return response_written_.load(std::memory_order_acquire) ? inner_->splice_sink() : nullptr;
  }

 private:
  // The writes that carry the status in front of their data.
  io::Task<base::Result<std::size_t>> first_write(base::ConstByteSpan in);
  io::Task<base::Result<>> first_write_buffer(base::Buffer buf);

  std::atomic<bool> response_written_{false};
};

// A stream just opened by a client session, with the stream request to
// `dest` written first and the response read before its first data.
io::Task<base::Result<io::StreamConnPtr>> with_stream_request(base::Result<io::StreamConnPtr> opened,
                                                              base::ConstByteSpan dest, bool udp, bool packet_addr);

}  // namespace vexa::mux
