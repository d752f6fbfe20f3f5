// The two faces of a multiplexer session, whatever the multiplexer: the
// client opens streams (each begins with its sing-mux stream request), the
// server accepts the streams the peer opened.
#pragma once

#include <optional>

#include "io/conn.hpp"

namespace vexa::mux {

class MuxClientSession {
 public:
  virtual ~MuxClientSession() = default;
  // A new stream to `dest` (SOCKS5 address bytes). Its first bytes on the
  // wire are the stream request; its first read consumes the response.
  virtual io::Task<base::Result<io::StreamConnPtr>> open_stream(base::ConstByteSpan dest, bool udp,
                                                                bool packet_addr) = 0;
  // Whether the session can still open streams.
  virtual bool is_closed() const = 0;
  virtual void close() = 0;
};

class MuxServerSession {
 public:
  virtual ~MuxServerSession() = default;
  // The next stream the peer opened; none once the session has ended and
  // every queued stream was taken.
  virtual io::Task<std::optional<io::StreamConnPtr>> accept() = 0;
  virtual void close() = 0;
};

}  // namespace vexa::mux
