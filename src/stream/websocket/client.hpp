// The client side of the WebSocket carrier: the opening handshake over an
// established stream, and the dial an outbound calls with its `ws-opts`,
// which picks early data (the handshake then waits for the first write) or
// the handshake now. The plain upgrade mode sends an HTTP upgrade without
// a key and gives back the raw stream; with fast open it does not wait for
// the answer, which the first read then checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "io/conn.hpp"
#include "io/prefixed_conn.hpp"
#include "net/fair_lock.hpp"
#include "proto/websocket/handshake.hpp"
#include "rt/rand.hpp"

namespace vexa::stream::websocket {

// What a handshake sends, besides the early data.
struct HandshakeSettings {
  std::string host;
  std::string path;  // as configured; normalised when sent
  proto::websocket::HeaderPairs headers;
  std::string early_data_header;
  bool http_upgrade = false;
  bool fast_open = false;
  // Draws the key and the masks; a SystemRand when none.
  rt::RuntimeRandPtr rand;
};

// `early_data`: already encoded for the request.
io::Task<base::Result<io::StreamConnPtr>> client_handshake(io::StreamConnPtr inner, HandshakeSettings settings,
                                                           std::optional<std::string> early_data = std::nullopt);

struct WsDialOptions {
  std::string host;
  std::string path;
  proto::websocket::HeaderPairs headers;
  std::string early_data_header_name;
  std::int32_t max_early_data = 0;
  bool v2ray_http_upgrade = false;
  bool v2ray_http_upgrade_fast_open = false;
  rt::RuntimeRandPtr rand;
};

// The path, early-data limit and header an `ed` query parameter gives.
struct EarlyDataPlan {
  std::string path;
  std::int32_t max_early_data = 0;
  std::string header;
};
EarlyDataPlan plan_early_data(std::string_view path, std::int32_t max_early_data, std::string_view header);

io::Task<base::Result<io::StreamConnPtr>> dial(io::StreamConnPtr inner, WsDialOptions options);

// The fast-open stream: writes go out at once; the first read checks the
// answer, and every read after a refused one fails with its text.
class DeferredResponseConn final : public io::ForwardingStreamConn<std::unique_ptr<io::PrefixedConn>> {
 public:
  explicit DeferredResponseConn(std::unique_ptr<io::PrefixedConn> inner);

  io::Task<base::Result<std::size_t>> read(base::ByteSpan out) override;
  io::Task<base::Result<>> read_buffer(base::Buffer& buf) override;

 private:
  io::Task<base::Result<>> checked();

  net::FairLock check_lock_;
  // Set once: empty text for an accepted answer.
  std::optional<std::string> outcome_;
};

// Reads and checks an upgrade answer off `conn`.
io::Task<base::Result<>> read_upgrade_response(io::PrefixedConn& conn);

}  // namespace vexa::stream::websocket
