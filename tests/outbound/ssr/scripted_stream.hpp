// An inner stream that answers reads with the chunks it was given, one a
// read, then the end of the stream (0, or Eof when asked), and keeps what
// is written to it.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include "base/buffer.hpp"
#include "support/inert_stream_conn.hpp"

namespace vexa::outbound::ssr::test {

struct ScriptLog {
  base::Bytes written;
  std::size_t reads = 0;
  // Run at each wait for readiness, which then passes at once.
  std::function<void()> at_wait = {};
  // Chunks a read at hand may still take (as a socket holding them would
  // give), and the reads at hand that took some.
  std::size_t at_hand = 0;
  std::size_t at_hand_reads = 0;
};

class ScriptedStream final : public vexa::testing::InertStreamConn {
 public:
  ScriptedStream(std::deque<base::Bytes> chunks, std::shared_ptr<ScriptLog> log, bool eof_as_error = false)
      : chunks_(std::move(chunks)), log_(std::move(log)), eof_as_error_(eof_as_error) {}

  io::Task<base::Result<std::size_t>> read(base::ByteSpan out) override {
    ++log_->reads;
    if (chunks_.empty()) {
      if (eof_as_error_) co_return base::fail(base::BaseError::eof());
      co_return std::size_t{0};
    }
    base::Bytes& front = chunks_.front();
    const std::size_t n = std::min(out.size(), front.size());
    std::copy_n(front.begin(), n, out.begin());
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    if (front.empty()) chunks_.pop_front();
    co_return n;
  }
  io::Task<base::Result<>> wait_readable() override {
    if (log_->at_wait) log_->at_wait();
    co_return base::Result<>{};
  }
  bool read_at_hand(base::Buffer& buf) override {
    if (log_->at_hand == 0 || chunks_.empty() || buf.free_len() == 0) return false;
    --log_->at_hand;
    ++log_->at_hand_reads;
    base::Bytes& front = chunks_.front();
    const std::size_t n = std::min(buf.free_len(), front.size());
    std::copy_n(front.begin(), n, buf.free_bytes().begin());
    buf.extend(n);
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    if (front.empty()) chunks_.pop_front();
    return true;
  }
  // The protocol connection reads through read() alone.
  io::Task<base::Result<>> read_buffer(base::Buffer&) override { co_return base::fail(base::BaseError::not_support()); }
  // Takes at most 7 bytes a call, so that writers must carry on.
  io::Task<base::Result<std::size_t>> write(base::ConstByteSpan in) override {
    const std::size_t n = std::min<std::size_t>(in.size(), 7);
    log_->written.insert(log_->written.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }

 private:
  std::deque<base::Bytes> chunks_;
  std::shared_ptr<ScriptLog> log_;
  bool eof_as_error_;
};

}  // namespace vexa::outbound::ssr::test
