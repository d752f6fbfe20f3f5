// The server's end of an AnyTLS carrier in tests: the client's frames as
// they arrive, and frames written back.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "io/duplex_conn.hpp"
#include "io/with_timeout.hpp"
#include "proto/anytls/anytls.hpp"
#include "stream/stream_io.hpp"

namespace vexa::outbound::anytls::testing {

namespace wire = proto::anytls;
using wire::FrameCommand;

// The server's end: frames as they arrive, Waste skipped.
struct Server {
  std::unique_ptr<io::DuplexConn> conn;
  wire::FrameReader reader;

  io::Task<std::optional<wire::FrameReader::Frame>> frame() {
    for (;;) {
      while (auto f = reader.next()) {
        if (f->header.command != static_cast<std::uint8_t>(FrameCommand::Waste)) co_return f;
      }
      std::array<std::uint8_t, 4096> buf{};
      auto got = co_await io::with_timeout(conn->read(buf), std::chrono::seconds(10));
      if (!got || !*got || **got == 0) co_return std::nullopt;
      reader.feed(base::ConstByteSpan(buf).first(**got));
    }
  }
  io::Task<bool> put(FrameCommand c, std::uint32_t id, std::string_view payload = {}) {
    co_return static_cast<bool>(
        co_await stream::write_all(*conn, wire::encode_frame(c, id, base::text_bytes(payload))));
  }
};

}  // namespace vexa::outbound::anytls::testing
