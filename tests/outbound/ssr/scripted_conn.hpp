// A stand-in for the server's TCP stream under an obfuscation layer: each
// read hands out the next scripted segment (one read per segment, split
// only by the reader's room), then the end of the stream; writes are
// recorded, optionally a few bytes at a time or refused with 0.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/inert_stream_conn.hpp"

namespace vexa::outbound::ssr::test {

struct Script {
  std::mutex mutex;
  std::deque<std::string> segments;
  std::string written;
  std::size_t reads = 0;        // reads of this stream so far
  std::size_t write_limit = 0;  // most bytes one write takes; 0: all
  bool refuse_writes = false;   // every write accepts 0 bytes
  bool eof_as_error = false;    // the end as Eof (a socket's) rather than 0
  // The written bytes each time a read found the script empty before.
  std::vector<std::string> written_at_read = {};
  // Run at each wait for readiness, which then passes at once.
  std::function<void()> at_wait = {};

  std::string take_written() {
    std::lock_guard lock(mutex);
    return std::exchange(written, std::string());
  }
};

class ScriptedConn final : public testing::InertStreamConn {
 public:
  explicit ScriptedConn(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  io::Task<base::Result<std::size_t>> read(base::ByteSpan out) override {
    std::lock_guard lock(script_->mutex);
    ++script_->reads;
    script_->written_at_read.push_back(script_->written);
    if (script_->segments.empty()) {
      if (script_->eof_as_error) co_return base::fail(base::BaseError::eof());
      co_return std::size_t{0};
    }
    std::string& front = script_->segments.front();
    const std::size_t n = std::min(out.size(), front.size());
    std::memcpy(out.data(), front.data(), n);
    front.erase(0, n);
    if (front.empty()) script_->segments.pop_front();
    co_return n;
  }
  // The layers under test read the socket through read alone.
  io::Task<base::Result<>> read_buffer(base::Buffer&) override { co_return base::fail(base::BaseError::not_support()); }
  io::Task<base::Result<>> wait_readable() override {
    if (script_->at_wait) script_->at_wait();
    co_return base::Result<>{};
  }
  io::Task<base::Result<std::size_t>> write(base::ConstByteSpan in) override {
    std::lock_guard lock(script_->mutex);
    if (script_->refuse_writes) co_return std::size_t{0};
    const std::size_t n = script_->write_limit == 0 ? in.size() : std::min(in.size(), script_->write_limit);
    script_->written.append(reinterpret_cast<const char*>(in.data()), n);
    co_return n;
  }

 private:
  std::shared_ptr<Script> script_;
};

inline base::ConstByteSpan span_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads until the stream ends (0 or Eof), `room` bytes at a time: what
// came, and the error text if it ended in another one.
inline io::Task<std::pair<std::string, std::string>> read_to_end(io::StreamConn& conn, std::size_t room) {
  std::string got;
  std::vector<std::uint8_t> buf(room);
  for (;;) {
    auto n = co_await conn.read(buf);
    if (!n) co_return std::pair{got, n.error().message()};
    if (*n == 0) co_return std::pair{got, std::string()};
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

}  // namespace vexa::outbound::ssr::test
