// The VLESS stream layers. The client's puts the request header in front
// of the first bytes written and takes the response header off before the
// first bytes read; the server's puts its response header in front of the
// first bytes written back. Everything else passes through.
//
// A first write that fails may have put part of the header on the wire,
// and a response header that fails to read leaves the stream at an unknown
// point: either way the stream is broken, and every later read and write
// fails with that first error instead of sending the header again or
// reading payload as a header.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "io/conn.hpp"
#include "proto/vless/header.hpp"

namespace vexa::outbound::vless {

// The first error a layer met, kept for every later operation.
class BrokenState {
 public:
  bool broken() const { return broken_.load(); }
  base::BaseError error() const;
  // Keeps `e` unless an earlier error is kept; gives it back.
  base::BaseError set(base::BaseError e);

 private:
  std::atomic<bool> broken_{false};
  mutable std::mutex mutex_;
  std::optional<base::BaseError> error_;
};

class VlessConn final : public io::ForwardingStreamConn<io::StreamConnPtr> {
 public:
  VlessConn(io::StreamConnPtr inner, proto::vless::UserId id, base::Bytes addons, proto::vless::RequestTarget target);

  io::Task<base::Result<std::size_t>> read(base::ByteSpan out) override;
  io::Task<base::Result<>> read_buffer(base::Buffer& buf) override;
  io::Task<base::Result<std::size_t>> write(base::ConstByteSpan in) override;
  io::Task<base::Result<>> write_buffer(base::Buffer buf) override;
  // Its wait is the stream's beneath, the response header's bytes
  // included (the read after it takes them).
  io::ParkedReadable* parked_readable() override { return inner_->parked_readable(); }

  // Takes the response header off the stream unless that is done.
  io::Task<base::Result<>> ensure_response();
  // The stream beneath, for the packet framings that read and write past
  // this layer once the header is out.
  io::StreamConn& inner() { return *inner_; }
  bool header_sent() const { return header_sent_.load(); }
  // The first error this layer met, if any.
  std::optional<base::BaseError> broken_error() const;

 private:
  io::Task<base::Result<>> read_response();

  base::Bytes addons_;
  proto::vless::RequestTarget target_;
  proto::vless::UserId id_;
  std::atomic<bool> header_sent_{false};
  std::atomic<bool> response_read_{false};
  BrokenState broken_;
};

class VlessServerConn final : public io::ForwardingStreamConn<io::StreamConnPtr> {
 public:
  explicit VlessServerConn(io::StreamConnPtr inner) : ForwardingStreamConn(std::move(inner)) {}

  io::Task<base::Result<std::size_t>> write(base::ConstByteSpan in) override;
  io::Task<base::Result<>> write_buffer(base::Buffer buf) override;

 private:
  std::atomic<bool> response_sent_{false};
  BrokenState broken_;
};

}  // namespace vexa::outbound::vless
