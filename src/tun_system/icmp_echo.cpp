/*
 * Answers ICMP echo requests by repeating them over a kernel socket of the host and queueing the
 * reply, or an unreachable message, for the writer. Jobs come in through IcmpJobChannel;
 * IcmpManager::run() takes them out and spawns one session task for each, up to max_sessions at a
 * time. A session opens its socket, waits for the reply and pushes the answer. New jobs, stop()
 * and ending sessions all wake the manager through the channel's one waker. The session tasks
 * share State with the manager, so they may end after the manager object is gone.
 */
#include "tun_system/icmp_echo.hpp"

#include <fcntl.h>
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <map>
#include <variant>

#include "base/socket_hook.hpp"
#include "base/wire.hpp"
#include "proto/ip/icmp.hpp"
#include "proto/ip/packet.hpp"
#include "rt/sockopt.hpp"

namespace vexa::tun_system {
namespace icmp_echo_detail {

using base::IoError;
using base::IoErrorKind;

constexpr std::size_t kReceiveBuffer = 2048;

// Puts the context in front of the text but keeps the cause's kind, so a caller can still decide
// by kind.
IoError wrapped(std::string_view context, const IoError& cause) {
  return IoError::with_message(cause.kind(), std::string(context) + cause.message());
}

// Reads errno, so it has to be called before any other system call. In a return statement it runs
// before OwnedFd's destructor, whose close() could change errno.
IoError os_error(std::string_view context) { return wrapped(context, IoError::last_os_error()); }

// The socket while it is being prepared: closed on every failure after it
// was opened.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  // Leaves -1 behind, which the destructor skips: from here on the new owner closes the
  // descriptor.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Port, and for IPv6 also flow label and scope, stay zero from the initializer. The address bytes
// are copied as they are, already in network order.
SockAddr to_sockaddr(const base::IpAddr& ip) {
  SockAddr out;
  if (ip.is_v6()) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out.storage);
    a->sin6_family = AF_INET6;
    std::copy(ip.v6_bytes().begin(), ip.v6_bytes().end(), a->sin6_addr.s6_addr);
    out.len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&out.storage);
    a->sin_family = AF_INET;
    const auto b = ip.v4_bytes();
    std::copy(b.begin(), b.end(), reinterpret_cast<std::uint8_t*>(&a->sin_addr.s_addr));
    out.len = sizeof(sockaddr_in);
  }
  return out;
}

std::optional<base::IpAddr> from_sockaddr(const sockaddr_storage& s) {
  if (s.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&s);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&a->sin_addr.s_addr);
    return base::IpAddr::v4(b[0], b[1], b[2], b[3]);
  }
  if (s.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&s);
    base::IpAddr::V6Bytes b{};
    std::copy(a->sin6_addr.s6_addr, a->sin6_addr.s6_addr + 16, b.begin());
    return base::IpAddr::v6(b);
  }
  return std::nullopt;
}

// A raw socket sees every ICMP message of the host: let the kernel pass
// only echo replies. A failure here only costs filtering in user space.
void filter_echo_replies(int fd, bool v6) {
  if (v6) {
    icmp6_filter filter;
    ICMP6_FILTER_SETBLOCKALL(&filter);
    ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
    (void)::setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
    return;
  }
  icmp_filter filter{};
  // A set bit blocks its type. ICMP_ECHOREPLY is type 0, so 1 << 0 is 1 and its complement
  // 0xFFFFFFFE blocks types 1 to 31 and passes type 0.
  filter.data = ~(std::uint32_t{1} << ICMP_ECHOREPLY);
  (void)::setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
}

// A ping socket, or where the kernel refuses those (a group outside
// ping_group_range) and the process holds CAP_NET_RAW, a raw ICMP socket.
std::expected<std::pair<int, bool>, IoError> open_socket(bool v6) {
  const int domain = v6 ? AF_INET6 : AF_INET;
  const int protocol = v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP};
  const int fd = ::socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
  if (fd >= 0) return std::pair{fd, false};
  // Saved before the second socket() call can overwrite errno: when the raw socket fails too, the
  // caller learns why the ping socket was refused.
  const int ping_errno = errno;
  // Only a refused permission is worth the raw attempt; another error, such as a missing address
  // family, is returned at once. The bool in the result tells the caller that it got a raw socket.
  if (ping_errno == EACCES || ping_errno == EPERM) {
    const int raw = ::socket(domain, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (raw >= 0) {
      filter_echo_replies(raw, v6);
      return std::pair{raw, true};
    }
  }
  return std::unexpected(
      wrapped("icmp socket open (ping_group_range/CAP_NET_RAW needed): ", IoError::from_errno(ping_errno)));
}

std::expected<void, IoError> send_all(int fd, base::ConstByteSpan message) {
  std::size_t sent = 0;
  while (sent < message.size()) {
    const ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, 0);
    // An interrupted send is repeated from the same offset. Other errors end the call, and that
    // includes a full send buffer, because open() has made the socket non-blocking by then.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error("icmp send: "));
    // Without this case a send that takes nothing would keep the loop running forever.
    if (n == 0) return std::unexpected(wrapped("icmp send: ", IoError::from_kind(IoErrorKind::WriteZero)));
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace icmp_echo_detail

// An empty result means that the job was taken; on a full or closed channel the job comes back to
// the caller. The wake comes after the unlock, so the woken consumer does not run into a held
// mutex.
std::optional<IcmpJob> IcmpJobChannel::try_push(IcmpJob job) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || jobs_.size() >= bound_) return job;
    jobs_.push_back(std::move(job));
  }
  waker_->wake();
  return std::nullopt;
}

// Does not look at closed_: jobs queued before the close can still be taken.
std::optional<IcmpJob> IcmpJobChannel::try_pop() {
  std::lock_guard lock(mutex_);
  if (jobs_.empty()) return std::nullopt;
  IcmpJob job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

void IcmpJobChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  waker_->wake();
}

bool IcmpJobChannel::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool IcmpJobChannel::empty() const {
  std::lock_guard lock(mutex_);
  return jobs_.empty();
}

std::size_t IcmpJobChannel::size() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

// What a session keeps between open() and the reply. `request` is the whole IP packet, not just
// its ICMP message, because the reply is rebuilt from it.
struct IcmpSession::Parts {
  Parts(asio::posix::stream_descriptor s, io::Duration t, base::Bytes r, const IcmpJob& job, bool is_raw)
      : socket(std::move(s)),
        timeout(t),
        request(std::move(r)),
        is_ipv6(job.is_ipv6),
        destination(job.destination),
        raw(is_raw),
        ids(proto::ip::echo_request_ids(request)) {}

  asio::posix::stream_descriptor socket;
  io::Duration timeout;
  base::Bytes request;
  bool is_ipv6;
  base::IpAddr destination;
  bool raw;
  // Has to stay declared below `request`: members are initialised in declaration order, and the
  // ids are read from that member. Without ids a raw session accepts no reply and runs into its
  // time-out.
  std::optional<proto::ip::EchoIds> ids;
  std::atomic<bool> closed{false};
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

IcmpSession::IcmpSession(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
IcmpSession::~IcmpSession() = default;

void IcmpSession::close() { parts_->closed.store(true, std::memory_order_release); }
bool IcmpSession::raw() const { return parts_->raw; }

IcmpSocketOpener::IcmpSocketOpener(io::Duration reply_timeout, IcmpSocketOptions options)
    : reply_timeout_(reply_timeout), options_(std::move(options)) {}

std::expected<std::unique_ptr<IcmpSession>, base::IoError> IcmpSocketOpener::open(
    const IcmpJob& job, const asio::any_io_executor& executor) const {
  using namespace icmp_echo_detail;
  auto opened = open_socket(job.is_ipv6);
  if (!opened) return std::unexpected(opened.error());
  // Closes the socket on each early return below, until the stream descriptor has taken it over.
  OwnedFd fd(opened->first);
  const bool raw = opened->second;
  if (base::socket_hook::check_new_socket(fd.get())) {
    return std::unexpected(
        IoError::with_message(IoErrorKind::PermissionDenied, "icmp socket blocked by fd gate/socket hook"));
  }
  const SockAddr any = to_sockaddr(job.is_ipv6 ? base::IpAddr::v6_unspecified() : base::IpAddr::v4_unspecified());
  if (::bind(fd.get(), any.get(), any.len) != 0) return std::unexpected(os_error("icmp socket bind: "));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ((flags & O_NONBLOCK) == 0 && ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)) {
    return std::unexpected(os_error("icmp socket nonblocking: "));
  }
  const auto& packet = job.packet.bytes();
  // Makes the read of packet[0] below valid; the second check then covers the real header length,
  // up to 60 bytes for IPv4.
  if (packet.size() < proto::ip::kIpv4HeaderLen) {
    return std::unexpected(IoError::with_message(IoErrorKind::InvalidData, "icmp request truncated"));
  }
  // A first byte of 0x45 is version 4 with a length of 5 words, so 5 * 4 = 20 bytes; 0x46 gives
  // 24, with one word of options. For IPv6 the ICMP message is taken to start right behind the
  // fixed header.
  const std::size_t header = (packet[0] >> 4) == 4 ? std::size_t{packet[0] & 0x0Fu} * 4 : proto::ip::kIpv6HeaderLen;
  if (packet.size() < header + proto::ip::kIcmpHeaderLen) {
    return std::unexpected(IoError::with_message(IoErrorKind::InvalidData, "icmp request has no echo header"));
  }
  // Only the ICMP message is sent on; the kernel writes a new IP header for the host's own
  // address.
  base::Bytes message(packet.begin() + static_cast<std::ptrdiff_t>(header), packet.end());
  // A raw IPv4 socket sends the checksum it is given (the kernel fills it
  // in for ping sockets and for ICMPv6).
  if (raw && !job.is_ipv6)
    base::wire::store_be16(base::ByteSpan(message).subspan(2), proto::ip::icmpv4_checksum(message));
  // The repeated request must leave by the real default interface: with
  // auto-route the TUN's table would send it straight back in.
  if (auto set = rt::apply_socket_options(fd.get(), options_.interface_name, options_.routing_mark,
                                          base::SocketAddr{job.destination, 0});
      !set) {
    return std::unexpected(wrapped("icmp socket options: ", set.error()));
  }
  const SockAddr to = to_sockaddr(job.destination);
  // Comes after the options, because connect() looks up the route and must see the interface and
  // the mark. It also fixes the peer, which is why send_all() names no address.
  if (::connect(fd.get(), to.get(), to.len) != 0) return std::unexpected(os_error("icmp socket connect: "));
  // The request leaves here, before wait_reply() starts. A reply that arrives in between waits in
  // the socket's receive buffer.
  if (auto sent = send_all(fd.get(), message); !sent) return std::unexpected(sent.error());
  boost::system::error_code ec;
  asio::posix::stream_descriptor socket(executor);
  // On failure the descriptor still belongs to `fd`, which closes it. After success `socket` owns
  // it, so release() must follow, or it would be closed twice.
  socket.assign(fd.get(), ec);
  if (ec) return std::unexpected(wrapped("icmp async fd: ", IoError::from_errno(ec.value())));
  fd.release();
  base::Bytes request(packet.begin(), packet.end());
  return std::make_unique<IcmpSession>(
      std::make_unique<IcmpSession::Parts>(std::move(socket), reply_timeout_, std::move(request), job, raw));
}

io::Task<std::expected<base::Bytes, base::IoError>> IcmpSession::wait_reply() {
  using namespace icmp_echo_detail;
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  Parts& p = *parts_;
  // Set by the first call only, so the time runs from the first wait and a repeated call does not
  // extend it.
  if (!p.deadline) {
    p.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(p.timeout);
  }
  base::Bytes buffer(kReceiveBuffer, 0);
  asio::steady_timer timer(p.socket.get_executor());
  const int fd = p.socket.native_handle();
  for (;;) {
    // Looked at before the deadline, so a session that is both closed and late reports the close.
    if (p.closed.load(std::memory_order_acquire)) {
      co_return std::unexpected(IoError::with_message(IoErrorKind::ConnectionAborted, "icmp session closed"));
    }
    if (Clock::now() >= *p.deadline) {
      co_return std::unexpected(IoError::with_message(IoErrorKind::TimedOut, "icmp reply timeout"));
    }
    timer.expires_at(*p.deadline);
    // as_tuple makes an error of either wait a plain value. An error on the socket therefore wins
    // the race as index 0 and is read from `ec` below, instead of counting as a failed side of
    // `||`.
    auto woke =
        co_await (p.socket.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                  timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // An aborted session unwinds here rather than answering.
    io::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    if (woke.index() != 0) continue;  // the timer: the loop finds the deadline passed
    if (auto [ec] = std::get<0>(woke); ec) {
      co_return std::unexpected(wrapped("icmp readable: ", IoError::from_errno(ec.value())));
    }
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      // Readiness is only a hint: when there is nothing to read after all, the loop waits again
      // with the same deadline.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      co_return std::unexpected(os_error("icmp recv: "));
    }
    base::ConstByteSpan received(buffer.data(), static_cast<std::size_t>(n));
    // A ping socket skips these checks, because the kernel matches echo replies to the socket by
    // identifier and hands over no IPv4 header.
    if (p.raw) {
      // A raw IPv4 socket hands the IP header too; and it sees every echo
      // reply of the host, so only the one from the destination with the
      // request's identifier and sequence is ours.
      if (!p.is_ipv6) {
        if (received.empty()) continue;
        const std::size_t ihl = std::size_t{received[0] & 0x0Fu} * 4;
        if (received.size() < ihl + proto::ip::kIcmpHeaderLen) continue;
        received = received.subspan(ihl);
      }
      const auto source = from_sockaddr(from);
      // A message that does not match is passed over, not an error: replies to other programs on
      // the host must not end this session, only the deadline may.
      if (!source || *source != p.destination || !p.ids || received.size() < proto::ip::kIcmpHeaderLen) continue;
      // In an echo message the identifier is in bytes 4 and 5 and the sequence number in bytes 6
      // and 7.
      const proto::ip::EchoIds got{base::wire::load_be16(received.subspan(4)),
                                   base::wire::load_be16(received.subspan(6))};
      if (received[0] != (p.is_ipv6 ? proto::ip::kIcmpv6EchoReply : proto::ip::kIcmpv4EchoReply) || got != *p.ids) {
        continue;
      }
    }
    auto reply = proto::ip::rebuild_echo_reply(p.request, received);
    if (!reply) {
      co_return std::unexpected(
          IoError::with_message(IoErrorKind::InvalidData, "icmp reply rebuild: " + reply.error().to_string()));
    }
    co_return std::move(*reply);
  }
}

// A failed open, a time-out and a receive error all lead to the unreachable message. A job that
// runs to its end adds one to exactly one of replies, unreachable, unanswered and queue_refused;
// open_failures is counted on top. Exceptions are left to the caller, and then no answer is sent.
io::Task<void> answer_echo_request(const IcmpSocketOpener& opener, IcmpJob job, const IcmpAnswerSink& sink) {
  const base::Bytes request = job.packet.bytes();
  std::optional<base::Bytes> answer;
  {
    // The enclosing block ends the session, and with it the socket, before the answer is built and
    // queued.
    auto session = opener.open(job, co_await asio::this_coro::executor);
    if (!session) {
      sink.counters->open_failures.fetch_add(1, std::memory_order_relaxed);
    } else if (auto reply = co_await (*session)->wait_reply()) {
      answer = std::move(*reply);
    }
  }
  const bool is_reply = answer.has_value();
  if (!answer) {
    // 0xFFFF is the most a 16-bit length field can express: an error_limit of 100000 becomes
    // 65535.
    const std::size_t limit = std::min<std::size_t>(sink.error_limit, 0xFFFF);
    auto unreachable = job.is_ipv6 ? proto::ip::build_icmpv6_unreachable(request, limit)
                                   : proto::ip::build_icmpv4_unreachable(request, limit);
    if (!unreachable) {
      sink.counters->unanswered.fetch_add(1, std::memory_order_relaxed);
      co_return;
    }
    answer = std::move(*unreachable);
  }
  auto pushed = sink.queue->push(WriteLane::A, true, base::PooledBuf(std::move(*answer), {}));
  // A refused answer is counted and dropped, not tried again.
  if (pushed.status != PushStatus::Pushed) {
    sink.counters->queue_refused.fetch_add(1, std::memory_order_relaxed);
    co_return;
  }
  (is_reply ? sink.counters->replies : sink.counters->unreachable).fetch_add(1, std::memory_order_relaxed);
  // Only after the push, so that the woken writer finds the packet in the queue.
  if (sink.writer_wake) sink.writer_wake->wake();
}

// Shared by the manager and its session tasks. The mutex guards the map, next_id and the two end
// counters; `stopping` is atomic and read without it.
struct IcmpManager::State {
  explicit State(Options o) : options(std::move(o)) {}

  Options options;
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  std::map<std::uint64_t, io::TaskHandle> running;
  std::uint64_t next_id = 0;
  // Sessions that ended and that run() has not yet accounted for; it takes off one per pass.
  std::size_t ended_normally = 0;
  std::size_t ended_by_exception = 0;

  void wake() const { options.jobs->waker()->wake(); }
  void session_ended(std::uint64_t id, bool by_exception) {
    {
      std::lock_guard lock(mutex);
      // Finds nothing when abort_all() has already emptied the map, which is fine. The wake below
      // lets run() use the freed place for the next job.
      running.erase(id);
      ++(by_exception ? ended_by_exception : ended_normally);
    }
    wake();
  }
  void abort_all() {
    std::map<std::uint64_t, io::TaskHandle> sessions;
    {
      std::lock_guard lock(mutex);
      // Taken out under the lock and aborted outside it: a session that ends during abort() calls
      // session_ended(), which needs the same mutex.
      sessions.swap(running);
    }
    for (auto& [id, handle] : sessions) handle.abort();
  }
};

io::Task<void> IcmpManager::run_session(std::shared_ptr<State> st, std::uint64_t id, IcmpJob job) {
  bool by_exception = false;
  try {
    co_await answer_echo_request(*st->options.opener, std::move(job), st->options.sink);
  } catch (...) {
    by_exception = true;
  }
  st->session_ended(id, by_exception);
}

IcmpManager::IcmpManager(Options options) : state_(std::make_shared<State>(std::move(options))) {}

IcmpManager::~IcmpManager() { state_->abort_all(); }

void IcmpManager::stop() {
  // Flag before wake, so that the pass started by this wake sees it.
  state_->stopping.store(true, std::memory_order_release);
  state_->wake();
}

bool IcmpManager::stopping() const { return state_->stopping.load(std::memory_order_acquire); }

std::size_t IcmpManager::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running.size();
}

io::Task<void> IcmpManager::run() {
  using base::IoError;
  using base::IoErrorKind;
  auto st = state_;
  auto& jobs = *st->options.jobs;
  // Ends the sessions before it reports; each caller returns from run() right after.
  auto fatal = [&](const char* message, IoError error) {
    st->abort_all();
    if (st->options.on_fatal) st->options.on_fatal(message, error);
  };
  // The three sources are tried from a rotating start, so that none of
  // them starves the others.
  unsigned turn = 0;
  for (;;) {
    bool handled = false;
    // Pass 0 tries the cases in the order 0, 1, 2, pass 1 in the order 1, 2, 0. The inner loop
    // stops at the first case that handled something, so a pass deals with one event at most.
    const unsigned first = turn++ % 3;
    for (unsigned k = 0; k < 3 && !handled; ++k) {
      switch ((first + k) % 3) {
        case 0:
          if (st->stopping.load(std::memory_order_acquire)) {
            st->abort_all();
            co_return;
          }
          break;
        case 1: {
          bool by_exception = false;
          {
            std::lock_guard lock(st->mutex);
            if (st->ended_by_exception > 0) {
              --st->ended_by_exception;
              by_exception = true;
              handled = true;
            } else if (st->ended_normally > 0) {
              --st->ended_normally;
              handled = true;
            }
          }
          // While a stop is under way a session that threw is no failure: its count is taken off
          // and the loop goes on to the stop.
          if (by_exception && !st->stopping.load(std::memory_order_acquire)) {
            fatal("icmp session task panicked",
                  IoError::with_message(IoErrorKind::Other, "icmp manager session task panicked"));
            co_return;
          }
          break;
        }
        case 2: {
          // At the limit the job stays in the channel, so a full channel refuses further pushes.
          // The end of a session wakes the loop again.
          if (running() >= st->options.max_sessions) break;
          if (auto job = jobs.try_pop()) {
            handled = true;
            st->options.sink.counters->jobs.fetch_add(1, std::memory_order_relaxed);
            std::uint64_t id = 0;
            {
              std::lock_guard lock(st->mutex);
              id = st->next_id++;
              // Entered before the spawn, since the session may end on another thread before
              // spawn() returns. session_ended() has then erased the entry, the find below misses,
              // and no handle is stored for a session that is gone.
              st->running.emplace(id, io::TaskHandle{});
            }
            auto handle = st->options.spawner->spawn(run_session(st, id, std::move(*job)));
            std::lock_guard lock(st->mutex);
            if (auto it = st->running.find(id); it != st->running.end()) it->second = std::move(handle);
          } else if (jobs.closed()) {
            if (st->stopping.load(std::memory_order_acquire)) {
              st->abort_all();
              co_return;
            }
            fatal("icmp manager channel closed",
                  IoError::with_message(IoErrorKind::UnexpectedEof, "icmp manager job channel closed unexpectedly"));
            co_return;
          }
          break;
        }
      }
    }
    // Sleeps only after a pass in which none of the three cases had work; otherwise the next pass
    // follows at once.
    if (!handled) co_await jobs.waker()->wait();
  }
}

}  // namespace vexa::tun_system
