// Echo requests the system stack repeats towards their real destination.
//
// Every request the reader passes on becomes one session: a kernel ICMP
// socket of its own (a ping socket, or with CAP_NET_RAW where ping sockets
// are refused a raw one), the request sent, one reply awaited for at most
// the opener's time-out and rebuilt into a packet for the client. A request
// that cannot be sent or gets no reply is answered with Destination
// Unreachable. Answers go into lane A of the write queue.
//
// The sockets pass the dialer's socket options (interface binding, routing
// mark) before they connect: with auto-route the kernel would otherwise
// route each repeated request back into the TUN device.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "base/ip.hpp"
#include "io/conn.hpp"
#include "io/runtime.hpp"
#include "io/waker.hpp"
#include "tun_system/write_queue.hpp"

namespace vexa::tun_system {

namespace asio = boost::asio;

inline constexpr std::size_t kIcmpJobChannelSize = 64;
inline constexpr std::size_t kIcmpMaxSessions = 64;
inline constexpr std::chrono::seconds kIcmpReplyTimeout{5};
// The size limit of the Destination Unreachable answers the backend uses.
inline constexpr std::size_t kIcmpErrorLimit = 1240;

// One echo request as the reader passes it on: the whole IP packet.
struct IcmpJob {
  base::PooledBuf packet;
  bool is_ipv6 = false;
  base::IpAddr destination;
};

// The bounded channel from the reader to the manager. The reader offers
// without waiting; only the manager takes.
class IcmpJobChannel {
 public:
  explicit IcmpJobChannel(std::size_t bound = kIcmpJobChannelSize) : bound_(bound) {}

  // The job back when the channel is full or closed.
  std::optional<IcmpJob> try_push(IcmpJob job);
  // Removes the oldest job, or none when nothing is queued.
  std::optional<IcmpJob> try_pop();
  // Refuses every later push; queued jobs can still be taken.
  void close();
  bool closed() const;
  bool empty() const;
  std::size_t size() const;
  // Woken by every push and by close.
  const io::WakerPtr& waker() const { return waker_; }

 private:
  const std::size_t bound_;
  mutable std::mutex mutex_;
  std::deque<IcmpJob> jobs_;
  bool closed_ = false;
  io::WakerPtr waker_ = io::make_waker();
};

// What the sessions count (the backend reports them with its statistics).
struct IcmpCounters {
  std::atomic<std::uint64_t> jobs{0};           // requests taken from the channel
  std::atomic<std::uint64_t> open_failures{0};  // sockets that could not be opened or sent on
  std::atomic<std::uint64_t> replies{0};        // echo replies queued for the device
  std::atomic<std::uint64_t> unreachable{0};    // Destination Unreachable answers queued
  std::atomic<std::uint64_t> unanswered{0};     // failures with no answer that could be built
  std::atomic<std::uint64_t> queue_refused{0};  // answers the write queue refused
};

// The dialer's options for the echo sockets (empty / 0: the process-wide
// default and auto-detected interfaces, no mark).
struct IcmpSocketOptions {
  std::string interface_name = {};
  std::uint32_t routing_mark = 0;
};

class IcmpSession;

// Turns a job into a session: opens and prepares the socket, connects it
// to the destination and sends the request. The errors, in the order of
// those steps: "icmp socket open (ping_group_range/CAP_NET_RAW needed): ",
// "icmp socket blocked by fd gate/socket hook", "icmp socket bind: ",
// "icmp socket nonblocking: ", "icmp request truncated", "icmp request has
// no echo header", "icmp socket options: ", "icmp socket connect: ",
// "icmp send: ", "icmp async fd: ", each followed by its cause's text and
// of its cause's kind.
class IcmpSocketOpener {
 public:
  explicit IcmpSocketOpener(io::Duration reply_timeout = kIcmpReplyTimeout, IcmpSocketOptions options = {});

  std::expected<std::unique_ptr<IcmpSession>, base::IoError> open(const IcmpJob& job,
                                                                  const asio::any_io_executor& executor) const;

  io::Duration reply_timeout() const { return reply_timeout_; }

 private:
  io::Duration reply_timeout_;
  IcmpSocketOptions options_;
};

// One request on its way: the socket, a copy of the request, and whether
// the socket is a raw one (which sees every echo reply of the host, so
// replies are matched on source, identifier and sequence).
class IcmpSession {
 public:
  struct Parts;
  explicit IcmpSession(std::unique_ptr<Parts> parts);
  ~IcmpSession();
  IcmpSession(const IcmpSession&) = delete;
  IcmpSession& operator=(const IcmpSession&) = delete;

  // The rebuilt reply packet for the device, or the error: "icmp session
  // closed", "icmp reply timeout" (counted from the first call),
  // "icmp readable: ...", "icmp recv: ...", "icmp reply rebuild: ...".
  io::Task<std::expected<base::Bytes, base::IoError>> wait_reply();
  // Ends a waiting wait_reply at its next wake-up.
  void close();
  bool raw() const;

 private:
  std::unique_ptr<Parts> parts_;
};

// One request end to end, as a session task runs it: open, wait, and the
// answer (the rebuilt reply or a Destination Unreachable of at most
// `error_limit` bytes) pushed into lane A with drop counting, the writer
// woken when it was taken.
struct IcmpAnswerSink {
  std::shared_ptr<WriteQueue> queue;
  io::WakerPtr writer_wake;
  std::shared_ptr<IcmpCounters> counters;
  std::size_t error_limit = kIcmpErrorLimit;
};
io::Task<void> answer_echo_request(const IcmpSocketOpener& opener, IcmpJob job, const IcmpAnswerSink& sink);

// The task "tun-system-icmp-manager": takes jobs from the channel, at most
// 64 sessions at a time (further jobs wait in the channel), until stopped.
// A closed channel or a session that ended by an exception while not
// stopping is fatal: `on_fatal` gets the message ("icmp manager channel
// closed" or "icmp session task panicked") and the error, then run ends.
class IcmpManager {
 public:
  struct Options {
    std::shared_ptr<IcmpJobChannel> jobs;
    std::shared_ptr<const IcmpSocketOpener> opener;
    IcmpAnswerSink sink;
    io::Spawner* spawner = nullptr;  // runs the session tasks; outlives run()
    std::function<void(const std::string& message, const base::IoError& error)> on_fatal = {};
    std::size_t max_sessions = kIcmpMaxSessions;
  };

  explicit IcmpManager(Options options);
  ~IcmpManager();

  io::Task<void> run();
  // The backend's stop: run ends and aborts its sessions; a closed channel
  // or a failed session after this is no longer fatal.
  void stop();
  bool stopping() const;
  // Sessions running now.
  std::size_t running() const;

 private:
  struct State;
  static io::Task<void> run_session(std::shared_ptr<State> state, std::uint64_t id, IcmpJob job);
  std::shared_ptr<State> state_;
};

}  // namespace vexa::tun_system
