#include "stream/websocket/websocket_conn.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <variant>

#include "base/buffer.hpp"
#include "stream/stream_io.hpp"

namespace vexa::stream::websocket {

namespace ws = proto::websocket;
using base::BaseError;
using base::Result;

namespace {

bool is_data(std::uint8_t op) { return op <= ws::opcode::kBinary; }

io::Task<Result<>> ready() { co_return Result<>{}; }

// A masked write's payload goes through a pooled buffer this large at most:
// the pool's largest class, and a whole number of key turns.
constexpr std::size_t kMaskPiece = base::buf::kMaxClassSize;
static_assert(kMaskPiece % sizeof(ws::MaskKey) == 0);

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
  // Mostly the whole head is held already.
  {
    auto parsed = ws::parse_frame_head(ahead_.held());
    if (!parsed) co_return base::fail(std::move(parsed.error()));
    if (auto* head = std::get_if<ws::FrameHead>(&*parsed)) {
      ahead_.consume(head->head_len);
      co_return *head;
    }
  }
  std::array<std::uint8_t, ws::kMaxFrameHead> bytes{};
  std::size_t have = 0;
  for (std::size_t total = 2;;) {
    auto n = co_await ahead_.read_exact(base::ByteSpan(bytes).subspan(have, total - have));
    if (!n) co_return base::fail(std::move(n.error()));
    have += *n;
    // The stream may end before a frame begins: a clean end between frames.
    if (have == 0) co_return std::nullopt;
    if (have < total) co_return base::fail(BaseError::eof());
    auto parsed = ws::parse_frame_head(base::ConstByteSpan(bytes).first(have));
    if (!parsed) co_return base::fail(std::move(parsed.error()));
    if (auto* head = std::get_if<ws::FrameHead>(&*parsed)) co_return *head;
    total = std::get<ws::NeedBytes>(*parsed).total;
  }
}

io::Task<Result<std::size_t>> WebSocketConn::read(base::ByteSpan out) {
  if (out.empty()) co_return std::size_t{0};
  if (auto held = read_lock_.try_lock()) co_return co_await read_locked(out);
  auto held = co_await read_lock_.lock();
  co_return co_await read_locked(out);
}

io::Task<Result<std::size_t>> WebSocketConn::read_locked(base::ByteSpan out) {
  for (;;) {
    if (ended_) co_return std::size_t{0};
    if (remaining_ > 0) {
      const base::ByteSpan into = out.first(std::min<std::size_t>(remaining_, out.size()));
      auto n = co_await ahead_.read_some(into);
      if (!n) co_return base::fail(std::move(n.error()));
      if (*n == 0) co_return base::fail(BaseError::eof());
      if (key_) ws::apply_mask(into.first(*n), *key_, offset_);
      remaining_ -= static_cast<std::uint32_t>(*n);
      offset_ += static_cast<std::uint32_t>(*n);
      co_return *n;
    }
    auto head = co_await read_head();
    if (!head) co_return base::fail(std::move(head.error()));
    if (!*head) {
      ended_ = true;
      co_return std::size_t{0};
    }
    const ws::FrameHead& h = **head;
    if (is_data(h.op)) {
      remaining_ = h.payload_len;
      offset_ = 0;
      key_ = h.key;
      if (h.payload_len > 0) ahead_.expect_long(h.payload_len >= ReadAhead::kDirect);
      continue;
    }
    if (!ws::is_control(h.op)) {
      // A reserved data opcode: its payload is dropped.
      if (auto r = co_await ahead_.skip(h.payload_len); !r) co_return base::fail(std::move(r.error()));
      continue;
    }
    std::array<std::uint8_t, ws::kMaxControlPayload> payload{};
    const base::ByteSpan body = base::ByteSpan(payload).first(h.payload_len);
    auto got = co_await ahead_.read_exact(body);
    if (!got) co_return base::fail(std::move(got.error()));
    if (*got < body.size()) co_return base::fail(BaseError::eof());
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

io::Task<Result<>> WebSocketConn::wait_readable() {
  if (ended_ || !ahead_.empty()) return ready();
  ahead_.release_if_idle();
  // The inner wait itself: an idle stream keeps no frame of its own here.
  return inner_->wait_readable();
}

io::Task<Result<>> WebSocketConn::read_buffer(base::Buffer& buf) {
  if (buf.free_len() == 0) co_return Result<>{};
  auto n = co_await read(buf.free_bytes());
  if (!n) co_return base::fail(std::move(n.error()));
  if (*n == 0) co_return base::fail(BaseError::eof());
  buf.extend(*n);
  co_return Result<>{};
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

io::Task<Result<std::size_t>> WebSocketConn::write(base::ConstByteSpan in) {
  const auto key = next_key();
  std::array<std::uint8_t, ws::kMaxFrameHead> head{};
  const std::size_t head_len = ws::write_frame_head(ws::opcode::kBinary, in.size(), key ? &*key : nullptr, head);
  if (!key) {
    // Unmasked, the payload goes out as the caller holds it, behind its head.
    const std::array<base::ConstByteSpan, 2> parts{base::ConstByteSpan(head).first(head_len), in};
    auto held = co_await write_lock_.lock();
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
      const std::array<base::ConstByteSpan, 2> parts{front, base::ConstByteSpan(masked).first(piece.size())};
      if (auto r = co_await io::write_all_gathered(*inner_, parts); !r) co_return base::fail(std::move(r.error()));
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
  if (buf.headroom() >= head_len) {
    ws::write_frame_head(ws::opcode::kBinary, len, key ? &*key : nullptr, buf.prepend(head_len));
    co_return co_await send_frame(std::move(buf));
  }
  // No room in front (a relay's buffer): the head goes out ahead of it in
  // one gathered write.
  std::array<std::uint8_t, ws::kMaxFrameHead> head{};
  ws::write_frame_head(ws::opcode::kBinary, len, key ? &*key : nullptr, head);
  const std::array<base::ConstByteSpan, 2> parts{base::ConstByteSpan(head).first(head_len), std::as_const(buf).data()};
  auto held = co_await write_lock_.lock();
  co_return co_await io::write_all_gathered(*inner_, parts);
}

}  // namespace vexa::stream::websocket
