// What the HTTP and SOCKS5 outbound tests share: an outbound base aimed at a
// loopback port, and a dial that reports its outcome as text.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "outbound/conn.hpp"
#include "outbound/leaf.hpp"
#include "rt/dialer.hpp"
#include "stream/stream_io.hpp"
#include "support/loopback_server.hpp"
#include "support/test_runtime.hpp"

namespace vexa::outbound::test {

inline AdapterBase base_to(AdapterType kind, io::RuntimePtr runtime, std::uint16_t port) {
  return AdapterBase{
      .kind = kind,
      .dialer = std::make_shared<rt::RuntimeDialer>(runtime, rt::RuntimeDialerOptions{}),
      .runtime = runtime,
      .name = "p",
      .addr = "127.0.0.1:" + std::to_string(port),
  };
}

// What a dial came to: the error text, or "ok" followed by the first
// `tunnel_bytes` bytes the connection reads.
inline std::string dial_outcome(vexa::testing::TestRuntime& t, OutboundAdapter& outbound, Metadata metadata,
                                std::size_t tunnel_bytes) {
  return t.run([&]() -> io::Task<std::string> {
    auto conn = co_await outbound.dial_context(std::move(metadata));
    if (!conn) co_return conn.error()->message();
    std::string got(tunnel_bytes, '\0');
    auto read =
        co_await stream::read_full(**conn, base::ByteSpan(reinterpret_cast<std::uint8_t*>(got.data()), got.size()));
    if (!read) co_return "ok, then " + read.error().message();
    co_return "ok " + got;
  }());
}

inline io::Task<std::string> read_text(io::StreamConn& conn, std::size_t n) {
  std::string got(n, '\0');
  auto r = co_await stream::read_full(conn, base::ByteSpan(reinterpret_cast<std::uint8_t*>(got.data()), n));
  co_return r ? got : "read: " + r.error().message();
}

// The tunnel of a dial whose peer sent its answer and the first tunnel
// bytes "AB" in one segment, then sends "CD" once it has read one byte:
// "hidden AB shown CD" when the read-ahead bytes come first and the socket
// is kept from a splice only while they wait.
inline std::string tunnel_after_read_ahead(vexa::testing::TestRuntime& t, OutboundAdapter& outbound,
                                           Metadata metadata) {
  return t.run([&]() -> io::Task<std::string> {
    auto conn = co_await outbound.dial_context(std::move(metadata));
    if (!conn) co_return conn.error()->message();
    std::string out = (*conn)->kernel_stream() == nullptr ? "hidden " : "shown ";
    out += co_await read_text(**conn, 2);
    out += (*conn)->kernel_stream() != nullptr ? " shown " : " hidden ";
    const std::uint8_t x = 'x';
    if (auto w = co_await stream::write_all(**conn, base::ConstByteSpan(&x, 1)); !w) co_return "write failed";
    out += co_await read_text(**conn, 2);
    co_return out;
  }());
}

// The bytes a scripted peer received, shared with its thread.
class Received {
 public:
  void add(const std::string& s) {
    std::lock_guard lock(mutex_);
    bytes_ += s;
  }
  std::string get() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  mutable std::mutex mutex_;
  std::string bytes_;
};

}  // namespace vexa::outbound::test
