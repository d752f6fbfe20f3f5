// SnellConn: the client's Snell stream over a carrier (TCP, or the
// simple-obfs disguise). Writes are the AEAD chunks as they are; the first
// read or readiness wait of each request takes the server's reply byte (and
// its refusal, when it sends one) before the answer's bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "io/conn.hpp"
#include "proto/snell/chunk_codec.hpp"
#include "stream/framed_stream.hpp"

namespace vexa::outbound::snell {

using SnellStream = stream::FramedStream<proto::snell::SnellChunkCodec>;
static_assert(stream::OpensInto<proto::snell::SnellChunkCodec>);
static_assert(stream::SealsApart<proto::snell::SnellChunkCodec>);

class SnellConn final : public SnellStream {
 public:
  // `use`: Requests for a stream that carries one request after another
  // (the pooled version), whose server's zero chunk ends an answer instead
  // of breaking the stream. No I/O.
  SnellConn(io::StreamConnPtr inner, proto::snell::PskPtr psk, std::uint8_t version, proto::snell::Salt salt,
            proto::snell::ChunkUse use)
      : SnellStream(std::move(inner), proto::snell::SnellChunkCodec(std::move(psk), version, salt, use)),
        version_(version) {}

  io::Task<base::Result<std::size_t>> read(base::ByteSpan out) override;
  io::Task<base::Result<>> read_buffer(base::Buffer& buf) override;
  // Ready once the answer's first byte is in: a reply that comes alone is
  // taken here and the wait goes on, so that a caller that takes a buffer
  // only once this is ready (the relay) holds none while the server has
  // sent no more than that.
  io::Task<base::Result<>> wait_readable() override;

  std::uint8_t version() const { return version_; }
  bool reply_consumed() const { return reply_consumed_.load(std::memory_order_acquire); }
  // The server's answer to the current request has ended: its zero chunk
  // was read.
  bool answer_ended() const { return codec().at_end(); }
  // The stream ready for its next request, whose reply comes first. Only
  // while no read runs.
  void next_request() {
    refused_.reset();
    reply_consumed_.store(false, std::memory_order_release);
    codec().resume();
  }
  // The carrier's wake-ups moved to the loop behind `ex`, for a request on
  // another worker than the last one's (see io::KernelStream::serve_from;
  // nothing for a carrier with no socket of its own to show). Only while
  // none of the stream's operations runs.
  void serve_from(const boost::asio::any_io_executor& ex) {
    if (io::KernelStream* socket = this->inner_->kernel_stream()) socket->serve_from(ex);
  }

 private:
  // The reply in front of the answer: none left to read, or the refusal.
  io::Task<base::Result<>> read_reply();
  // The reply's refusal, once a wait has read it: every later read and wait
  // fails with it.
  std::optional<base::BaseError> refused_;

  std::uint8_t version_;
  // Set before the reply is read, so that a failed first read is not
  // repeated as a reply read.
  std::atomic<bool> reply_consumed_{false};
};

// The request for `host`:`port`, in a chunk of its own.
io::Task<base::Result<>> write_header(SnellConn& conn, std::string_view host, std::uint16_t port);

}  // namespace vexa::outbound::snell
