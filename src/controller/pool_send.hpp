// Large bodies written from the blocking pool. On loopback a send also
// runs the receiving side's processing, so the megabytes of a connections
// document, pushed to a dashboard several times a second, held the worker
// they were sent from (and every tunnel setup queued on it) for
// milliseconds per document. Here a pool job makes and sends the bytes
// until the socket is full, and the worker only waits for writability.
// Waking a pool thread costs the worker about as much as a send, so the
// job goes on until it has to stop instead of taking one buffer per wake.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "io/conn.hpp"
#include "io/runtime.hpp"
#include "net/socket_util.hpp"

namespace vexa::controller {

class PoolSender {
 public:
  // Over the kernel socket beneath `conn`, which must outlive the sender's
  // sends; none when there is no bare socket (an HTTP/2 stream, a test's
  // in-memory pair) or it cannot be shared with the pool, and the caller
  // writes through `conn` itself.
  static std::optional<PoolSender> over(io::StreamConn& conn);

  // Puts the next bytes into `buf` (given empty); leaving it empty ends
  // the body. Runs on the pool.
  using Refill = std::move_only_function<void(std::string& buf)>;

  // Writes `first`, then what `refill` gives until it gives nothing. The
  // jobs own the buffer and the refill, so a job still running when the
  // waiting task is cut touches nothing the task let go; the refill is
  // dropped by the job that ends the body. Waits for writability under
  // the connection's write deadline; false when a send failed, the wait
  // failed or timed out, or the connection was closed.
  io::Task<bool> send(io::Spawner& pool, std::shared_ptr<std::string> first, Refill refill);

 private:
  PoolSender(io::KernelStream& kernel, std::shared_ptr<const net::UniqueFd> fd)
      : kernel_(&kernel), fd_(std::move(fd)) {}

  io::KernelStream* kernel_;
  // A duplicate of the socket's descriptor: a job that runs on after its
  // task was cut, and the connection dropped, must not send on a number
  // the process has since given to another socket.
  std::shared_ptr<const net::UniqueFd> fd_;
};

}  // namespace vexa::controller
