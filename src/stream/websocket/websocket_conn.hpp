// WebSocketConn: a stream carried in WebSocket frames. Every write is one
// final binary frame, masked on a client stream (one with a random
// source) and plain on a server stream. Reads give data frames' payloads
// as one byte stream, straight into the caller's buffer and unmasked
// there; a read never spans two frames. Pings are answered, other control
// frames skipped, and a close frame is the end of the stream (no close
// frame goes back; closing closes the stream beneath).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "io/conn.hpp"
#include "io/prefixed_conn.hpp"
#include "net/fair_lock.hpp"
#include "proto/websocket/frame.hpp"
#include "rt/rand.hpp"

namespace vexa::stream::websocket {

class WebSocketConn final : public io::ForwardingStreamConn<std::unique_ptr<io::PrefixedConn>> {
 public:
  // `inner` keeps what was read past the handshake in front of the stream.
  WebSocketConn(std::unique_ptr<io::PrefixedConn> inner, rt::RuntimeRandPtr rand);

  io::Task<base::Result<std::size_t>> read(base::ByteSpan out) override;
  io::Task<base::Result<>> read_buffer(base::Buffer& buf) override;
  io::Task<base::Result<std::size_t>> write(base::ConstByteSpan in) override;
  io::Task<base::Result<>> write_buffer(base::Buffer buf) override;

 private:
  // The next frame's head; none at a clean end between frames.
  io::Task<base::Result<std::optional<proto::websocket::FrameHead>>> read_head();
  io::Task<base::Result<std::size_t>> read_locked(base::ByteSpan out);
  // A data frame's payload that needs no wait (kept, or on the socket),
  // behind a head kept whole; none when a wait or anything else (a control
  // frame, the end, a bad head) comes first: read_locked() takes over.
  std::optional<base::Result<std::size_t>> read_now(base::ByteSpan out);
  void start_payload(const proto::websocket::FrameHead& head);
  // `n` payload bytes read into `into`, unmasked there and counted.
  base::Result<std::size_t> took_payload(base::ByteSpan into, base::Result<std::size_t> n);
  // Reads and drops `len` payload bytes through `scratch`.
  io::Task<base::Result<>> skip(std::uint32_t len, base::ByteSpan scratch);
  // Fills a key for the next frame; none on a server stream.
  std::optional<proto::websocket::MaskKey> next_key();
  io::Task<base::Result<>> send_frame(base::Buffer frame);
  // How much of `parts` one non-blocking send straight into the socket
  // beneath took, under the write lock: none when there is no bare socket
  // or it would wait.
  std::size_t send_now(std::span<const base::ConstByteSpan> parts);
  io::Task<base::Result<>> send_control(std::uint8_t op, base::ConstByteSpan payload);

  rt::RuntimeRandPtr rand_;
  net::FairLock read_lock_;
  net::FairLock write_lock_;
  // Read state: what is left of the current data frame's payload.
  std::uint32_t remaining_ = 0;
  std::uint32_t offset_ = 0;
  std::optional<proto::websocket::MaskKey> key_;
  bool ended_ = false;
  std::array<std::uint8_t, proto::websocket::kMaxFrameHead> head_{};
};

}  // namespace vexa::stream::websocket
