// Mux.Cool, server side: the client carries many TCP and UDP
// sub-connections in one stream, each named by a 16-bit id of its choice.
// One reader task sorts the frames into sub-connections; one writer sends
// the frames the sub-connections write back. The server opens nothing,
// sends no keepalives and runs no timers: a session lives as long as its
// stream.
//
// Bounds, so that a client cannot make the server hold without limit: at
// most 1,024 live sub-connections (a New beyond that is answered with End
// and the error bit), 256 accepted sub-connections waiting for the
// listener (the reader waits while that many do), four frames of data
// queued per sub-connection (the reader waits), and 64 datagrams waiting to
// go back per UDP sub-connection (more are dropped).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "io/conn.hpp"

namespace vexa::mux::muxcool {

inline constexpr std::size_t kMaxRegistrations = 1024;
inline constexpr std::size_t kAcceptBacklog = 256;
inline constexpr std::size_t kDataQueue = 4;
inline constexpr std::size_t kUdpWriteQueue = 64;

struct Shared;

// A UDP sub-connection.
class MuxCoolPacketConn {
 public:
  virtual ~MuxCoolPacketConn() = default;
  struct Datagram {
    base::Bytes payload;
    // SOCKS5 form: the frame's own address, else the sub-connection's.
    base::Bytes addr;
  };
  // The next datagram; none once the sub-connection has ended.
  virtual io::Task<std::optional<Datagram>> recv() = 0;
  // Queues a datagram from `source` (SOCKS5 form) back to the client:
  // the payload's length, or Closed once the sub-connection has ended. A
  // full queue drops it (a datagram may be lost).
  virtual base::Result<std::size_t> send(base::ConstByteSpan payload, base::ConstByteSpan source) = 0;
  // Ends the sub-connection: End goes back to the client.
  virtual void close() = 0;
};

struct MuxCoolAccepted {
  enum class Kind : std::uint8_t { Stream, Packet };
  Kind kind = Kind::Stream;
  io::StreamConnPtr stream;
  std::shared_ptr<MuxCoolPacketConn> packet;
  // SOCKS5 form; empty when the client sent no address.
  base::Bytes dest;
  std::uint8_t network = 1;
};

class MuxCoolSessionHandle {
 public:
  explicit MuxCoolSessionHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~MuxCoolSessionHandle();
  MuxCoolSessionHandle(const MuxCoolSessionHandle&) = delete;
  MuxCoolSessionHandle& operator=(const MuxCoolSessionHandle&) = delete;

  // The next sub-connection; none once the session has ended and every
  // queued one was taken.
  io::Task<std::optional<MuxCoolAccepted>> accept();
  void close();
  bool is_closed() const;

 private:
  std::shared_ptr<Shared> shared_;
};

class MuxCoolServerFactory {
 public:
  virtual ~MuxCoolServerFactory() = default;
  // Starts the session's tasks on `ex`, the strand `transport` is used from.
  virtual std::shared_ptr<MuxCoolSessionHandle> start_session(io::StreamConnPtr transport,
                                                              const io::asio::any_io_executor& ex) const;
};

}  // namespace vexa::mux::muxcool
