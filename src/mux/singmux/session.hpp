// A sing-mux session on a connection dialled to (or accepted at) the
// sing-mux marker: the client writes the session request (version 0, or 1
// with padding), both ends pad their first 16 frames when asked, and the
// chosen multiplexer runs on what is left.
#pragma once

#include <memory>

#include "io/conn.hpp"
#include "io/runtime.hpp"
#include "mux/session.hpp"
#include "proto/singmux/codec.hpp"
#include "rt/rand.hpp"

namespace vexa::mux::singmux {

using proto::singmux::Protocol;

// The connection with padded first frames in both directions.
io::StreamConnPtr padded(io::StreamConnPtr conn, rt::RuntimeRandPtr rand);

// Writes the session request on `conn`: the connection, padded when asked,
// ready for the multiplexer's client.
io::Task<base::Result<io::StreamConnPtr>> start_client_session(io::StreamConnPtr conn, Protocol protocol, bool padding,
                                                               rt::RuntimeRandPtr rand);

// The multiplexer's client over a started session connection.
io::Task<base::Result<std::shared_ptr<MuxClientSession>>> client_session(io::StreamConnPtr conn, Protocol protocol,
                                                                         const io::asio::any_io_executor& ex,
                                                                         io::RuntimePtr runtime);

// The server side, handed to the listeners: the session request has been
// read; the stream goes on with the multiplexer it named.
class SingMuxServerFactory {
 public:
  SingMuxServerFactory(io::RuntimePtr runtime, rt::RuntimeRandPtr rand)
      : runtime_(std::move(runtime)), rand_(std::move(rand)) {}
  virtual ~SingMuxServerFactory() = default;

  // "sing-mux: protocol {} not supported (only h2mux/smux/yamux)" for a
  // protocol byte of 3 or more. Its tasks run on `ex`.
  virtual io::Task<base::Result<std::shared_ptr<MuxServerSession>>> start_session(
      io::StreamConnPtr stream, std::uint8_t protocol, bool padding, const io::asio::any_io_executor& ex) const;

 private:
  io::RuntimePtr runtime_;
  rt::RuntimeRandPtr rand_;
};

}  // namespace vexa::mux::singmux
