#include "stream/websocket/websocket_conn.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <variant>

#include "base/buffer.hpp"
#include "io/kernel_write.hpp"
#include "stream/stream_io.hpp"

namespace vexa::stream::websocket {

namespace ws = proto::websocket;
using base::BaseError;
using base::Result;

namespace {

bool is_data(std::uint8_t op) { return op <= ws::opcode::kBinary; }

// A masked write's payload goes through a pooled buffer this large at most:
// the pool's largest class, and a whole number of key turns.
constexpr std::size_t kMaskPiece = base::buf::kMaxClassSize;
static_assert(kMaskPiece % sizeof(ws::MaskKey) == 0);

// A read of `n` bytes into the free room of `buf`, counted there; the end
// of the stream is Eof.
Result<> filled(base::Buffer& buf, Result<std::size_t> n) {
  if (!n) return base::fail(std::move(n.error()));
  if (*n == 0) return base::fail(BaseError::eof());
  buf.extend(*n);
  return Result<>{};
}

}  // namespace

WebSocketConn::WebSocketConn(std::unique_ptr<io::PrefixedConn> inner, rt::RuntimeRandPtr rand)
    : ForwardingStreamConn(std::move(inner)), rand_(std::move(rand)) {}

std::optional<ws::MaskKey> WebSocketConn::next_key() {
  if (!rand_) return std::nullopt;
  ws::MaskKey key{};
  rand_->fill_bytes(key);
  return key;
}

io::Task<Result<std::optional<ws::FrameHead>>> WebSocketConn::read_head() {
  // The first read may find the stream ended: a clean end between frames.
  auto first = co_await inner_->read(base::ByteSpan(head_).first(2));
  if (!first) {
    if (first.error().kind() == BaseError::Kind::Eof) co_return std::nullopt;
    co_return base::fail(std::move(first.error()));
  }
  if (*first == 0) co_return std::nullopt;
  std::size_t have = *first;
  for (;;) {
    auto parsed = ws::parse_frame_head(base::ConstByteSpan(head_).first(have));
    if (!parsed) co_return base::fail(std::move(parsed.error()));
    if (auto* head = std::get_if<ws::FrameHead>(&*parsed)) co_return *head;
    const std::size_t total = std::get<ws::NeedBytes>(*parsed).total;
    if (auto r = co_await read_full(*inner_, base::ByteSpan(head_).subspan(have, total - have)); !r)
      co_return base::fail(std::move(r.error()));
    have = total;
  }
}

io::Task<Result<>> WebSocketConn::skip(std::uint32_t len, base::ByteSpan scratch) {
  while (len > 0) {
    auto n = co_await inner_->read(scratch.first(std::min<std::size_t>(len, scratch.size())));
    if (!n) co_return base::fail(std::move(n.error()));
    if (*n == 0) co_return base::fail(BaseError::eof());
    len -= static_cast<std::uint32_t>(*n);
  }
  co_return Result<>{};
}

void WebSocketConn::start_payload(const ws::FrameHead& head) {
  remaining_ = head.payload_len;
  offset_ = 0;
  key_ = head.key;
}

Result<std::size_t> WebSocketConn::took_payload(base::ByteSpan into, Result<std::size_t> n) {
  if (!n) return base::fail(std::move(n.error()));
  if (*n == 0) return base::fail(BaseError::eof());
  if (key_) ws::apply_mask(into.first(*n), *key_, offset_);
  remaining_ -= static_cast<std::uint32_t>(*n);
  offset_ += static_cast<std::uint32_t>(*n);
  return *n;
}

std::optional<Result<std::size_t>> WebSocketConn::read_now(base::ByteSpan out) {
  while (remaining_ == 0) {
    if (ended_) return std::nullopt;
    // Only a data frame's head kept whole is taken here; a control frame, a
    // head still coming or a bad one are read_locked()'s.
    auto parsed = ws::parse_frame_head(inner_->unread());
    if (!parsed) return std::nullopt;
    const auto* head = std::get_if<ws::FrameHead>(&*parsed);
    if (!head || !is_data(head->op)) return std::nullopt;
    inner_->consume(head->head_len);
    start_payload(*head);
  }
  const base::ByteSpan into = out.first(std::min<std::size_t>(remaining_, out.size()));
  // A read that ends the payload brings the next head along.
  auto n = inner_->read_through_keeping_now(into, into.size() == remaining_ ? ws::kMaxFrameHead : 0);
  if (!n) return std::nullopt;
  return took_payload(into, std::move(*n));
}

// The lock and the read take no coroutine of their own while neither waits.
io::Task<Result<std::size_t>> WebSocketConn::read(base::ByteSpan out) {
  if (out.empty()) co_return std::size_t{0};
  std::optional<net::FairLock::Guard> held = read_lock_.try_lock();
  if (!held) held.emplace(co_await read_lock_.lock());
  if (auto n = read_now(out)) co_return std::move(*n);
  co_return co_await read_locked(out);
}

io::Task<Result<std::size_t>> WebSocketConn::read_locked(base::ByteSpan out) {
  for (;;) {
    if (ended_) co_return std::size_t{0};
    if (remaining_ > 0) {
      const base::ByteSpan into = out.first(std::min<std::size_t>(remaining_, out.size()));
      // A read that ends the payload brings the next head along. (Not a
      // conditional around the awaits: GCC 12 destroys its temporaries
      // twice.)
      Result<std::size_t> n = std::size_t{0};
      if (into.size() == remaining_) {
        n = co_await inner_->read_through_keeping(into, ws::kMaxFrameHead);
      } else {
        n = co_await inner_->read_through(into);
      }
      co_return took_payload(into, std::move(n));
    }
    auto head = co_await read_head();
    if (!head) co_return base::fail(std::move(head.error()));
    if (!*head) {
      ended_ = true;
      co_return std::size_t{0};
    }
    const ws::FrameHead& h = **head;
    if (is_data(h.op)) {
      start_payload(h);
      continue;
    }
    if (!ws::is_control(h.op)) {
      // A reserved data opcode: its payload goes through the caller's
      // buffer and is dropped.
      if (auto r = co_await skip(h.payload_len, out); !r) co_return base::fail(std::move(r.error()));
      continue;
    }
    std::array<std::uint8_t, ws::kMaxControlPayload> payload{};
    const base::ByteSpan body = base::ByteSpan(payload).first(h.payload_len);
    if (auto r = co_await read_full(*inner_, body); !r) co_return base::fail(std::move(r.error()));
    if (h.key) ws::apply_mask(body, *h.key, 0);
    if (h.op == ws::opcode::kClose) {
      ended_ = true;
      co_return std::size_t{0};
    }
    if (h.op == ws::opcode::kPing) {
      if (auto r = co_await send_control(ws::opcode::kPong, body); !r) co_return base::fail(std::move(r.error()));
    }
  }
}

io::Task<Result<>> WebSocketConn::read_buffer(base::Buffer& buf) {
  if (buf.free_len() == 0) co_return Result<>{};
  std::optional<net::FairLock::Guard> held = read_lock_.try_lock();
  if (!held) held.emplace(co_await read_lock_.lock());
  if (auto n = read_now(buf.free_bytes())) co_return filled(buf, std::move(*n));
  auto n = co_await read_locked(buf.free_bytes());
  co_return filled(buf, std::move(n));
}

io::Task<Result<>> WebSocketConn::send_frame(base::Buffer frame) {
  auto held = co_await write_lock_.lock();
  co_return co_await inner_->write_buffer(std::move(frame));
}

io::Task<Result<>> WebSocketConn::send_control(std::uint8_t op, base::ConstByteSpan payload) {
  const auto key = next_key();
  base::Buffer frame = base::Buffer::with_size(ws::kMaxFrameHead + payload.size());
  const std::size_t head = ws::write_frame_head(op, payload.size(), key ? &*key : nullptr, frame.free_bytes());
  const base::ByteSpan body = frame.free_bytes().subspan(head, payload.size());
  if (key) {
    ws::copy_masked(payload, body, *key);
  } else {
    std::copy(payload.begin(), payload.end(), body.begin());
  }
  frame.extend(head + payload.size());
  co_return co_await send_frame(std::move(frame));
}

std::size_t WebSocketConn::send_now(std::span<const base::ConstByteSpan> parts) {
  io::KernelStream* socket = inner_->write_socket();
  if (!socket || socket->closed()) return 0;
  // A failure is left for the stream's own write to meet.
  auto took = io::write_now_gathered(*socket, parts);
  return took && *took ? **took : 0;
}

io::Task<Result<std::size_t>> WebSocketConn::write(base::ConstByteSpan in) {
  const auto key = next_key();
  std::array<std::uint8_t, ws::kMaxFrameHead> head{};
  const std::size_t head_len = ws::write_frame_head(ws::opcode::kBinary, in.size(), key ? &*key : nullptr, head);
  if (!key) {
    // Unmasked, the payload goes out as the caller holds it, behind its head.
    std::array<base::ConstByteSpan, 2> parts{base::ConstByteSpan(head).first(head_len), in};
    std::optional<net::FairLock::Guard> held = write_lock_.try_lock();
    if (!held) held.emplace(co_await write_lock_.lock());
    if (io::drop_sent(parts, send_now(parts))) co_return in.size();
    if (auto r = co_await io::write_all_gathered(*inner_, parts); !r) co_return base::fail(std::move(r.error()));
    co_return in.size();
  }
  // Masked, the payload is copied once: into a pooled buffer, a piece at a
  // time, each piece sent behind the head (the first) in one gathered write.
  // Pieces are whole key turns long, so each starts at the key's start.
  base::Bytes masked = base::buf::acquire(std::min(in.size(), kMaskPiece));
  {
    auto held = co_await write_lock_.lock();
    base::ConstByteSpan front = base::ConstByteSpan(head).first(head_len);
    std::size_t done = 0;
    do {
      const base::ConstByteSpan piece = in.subspan(done, std::min(kMaskPiece, in.size() - done));
      ws::copy_masked(piece, masked, *key);
      std::array<base::ConstByteSpan, 2> parts{front, base::ConstByteSpan(masked).first(piece.size())};
      if (!io::drop_sent(parts, send_now(parts))) {
        if (auto r = co_await io::write_all_gathered(*inner_, parts); !r) co_return base::fail(std::move(r.error()));
      }
      front = {};
      done += piece.size();
    } while (done < in.size());
  }
  base::buf::release(std::move(masked));
  co_return in.size();
}

io::Task<Result<>> WebSocketConn::write_buffer(base::Buffer buf) {
  // The buffer is ours: masked where it lies, with no copy.
  const auto key = next_key();
  const std::size_t len = buf.len();
  if (key) ws::apply_mask(buf.data(), *key, 0);
  const std::size_t head_len = ws::frame_head_size(len, key.has_value());
  if (!inner_->write_socket() && buf.headroom() >= head_len) {
    // A layer beneath that is no bare socket takes the frame whole.
    ws::write_frame_head(ws::opcode::kBinary, len, key ? &*key : nullptr, buf.prepend(head_len));
    co_return co_await send_frame(std::move(buf));
  }
  // The head goes out ahead of the buffer in one gathered write: straight
  // into the socket while it takes it all, with no coroutine of the stream
  // beneath.
  std::array<std::uint8_t, ws::kMaxFrameHead> head{};
  ws::write_frame_head(ws::opcode::kBinary, len, key ? &*key : nullptr, head);
  std::array<base::ConstByteSpan, 2> parts{base::ConstByteSpan(head).first(head_len), std::as_const(buf).data()};
  std::optional<net::FairLock::Guard> held = write_lock_.try_lock();
  if (!held) held.emplace(co_await write_lock_.lock());
  if (io::drop_sent(parts, send_now(parts))) co_return Result<>{};
  co_return co_await io::write_all_gathered(*inner_, parts);
}

}  // namespace vexa::stream::websocket
