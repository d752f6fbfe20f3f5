/*
 * Runs a byte stream over one KCP session. Connecting prepares the packet protection, a bound UDP
 * socket and the session, then spawns the pump task, which shares the session and the delivery
 * queue with the stream. Received bytes arrive through that queue, and what a reader's buffer
 * cannot hold is kept for the next read. Writes go into the control block under the session lock
 * and wait on a waker while too many segments are queued.
 */
#include "kcp/stream.hpp"

#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <limits>

#include "base/socket_hook.hpp"
#include "kcp/pump.hpp"
#include "net/endpoint.hpp"
#include "rt/sockopt.hpp"

namespace vexa::kcp {

namespace asio = boost::asio;
namespace pk = proto::kcp;

namespace {

constexpr int kReceiveBuffer = 4 * 1024 * 1024;
constexpr int kSendBuffer = 1024 * 1024;

base::BaseError kcp_error(KcpError e) { return base::BaseError::message(std::string(pk::error_text(e))); }

base::BaseError io_error(base::IoErrorKind kind, std::string text) {
  return base::BaseError::io(base::IoError::with_message(kind, std::move(text)));
}

}  // namespace

// The results are dropped on purpose: a refused size leaves the socket usable with the system's
// own buffers.
void set_socket_buffers(int fd) {
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
}

// One receive window of full segments. The header must fit inside mtu or the unsigned subtraction
// wraps; session_config's floor of 64 guards that. The product is formed in 64 bits and capped
// before it narrows to size_t.
std::size_t delivery_limit(const KcpSessionConfig& config) {
  const std::uint64_t bytes = std::uint64_t{config.rcv_wnd} * (config.mtu - pk::kHeaderLen);
  return static_cast<std::size_t>(std::min<std::uint64_t>(bytes, std::numeric_limits<std::size_t>::max()));
}

// Nothing here suspends. Until the connection takes the socket over, a local owns it, so each
// early return also closes the descriptor.
base::Result<std::unique_ptr<KcpStream>> KcpStream::connect(const asio::any_io_executor& ex,
                                                            const base::SocketAddr& peer, const KcpOptions& options,
                                                            const SocketOptions& socket_options) {
  const KcpSessionConfig config = session_config(options);
  // An empty key is no key, for every caller: plain packets.
  const bool keyed = options.key && !options.key->empty();
  auto protection = keyed ? pk::PacketProtection::keyed(*options.key) : pk::PacketProtection::plain();
  if (!protection) return base::fail(io_error(base::IoErrorKind::Other, "kcp: packet cipher unavailable"));
  const std::uint32_t conv = conversation_id();

  asio::ip::udp::socket socket(ex);
  boost::system::error_code ec;
  const bool v6 = peer.ip.is_v6();
  socket.open(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
  // Port 0 lets the system pick a free local port. The family must follow the peer's address, as
  // an IPv4 socket cannot send to an IPv6 one.
  if (!ec) socket.bind(asio::ip::udp::endpoint(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), 0), ec);
  if (ec) return base::fail(base::BaseError::from_errno(ec.value()));
  const int fd = socket.native_handle();
  // Set before the session exists, so no datagram can leave ahead of the interface and mark
  // settings.
  if (auto ok = rt::apply_socket_options(fd, socket_options.interface, socket_options.mark, peer); !ok)
    return base::fail(base::BaseError::io(ok.error()));
  // A true result means the new descriptor is refused; returning closes it again.
  if (base::socket_hook::check_new_socket(fd)) {
    return base::fail(io_error(base::IoErrorKind::PermissionDenied,
                               "KcpStream::connect: fd 耗尽闸门拒绝新连接（vexa_base::socket_hook）"));
  }
  set_socket_buffers(fd);
  // The last use of fd is above this line: from here the connection owns the socket.
  std::shared_ptr<net::NetPacketConn> conn = net::RuntimeUdpConn::create(std::move(socket));
  auto session = KcpSession::create(conv, std::move(conn), std::move(protection), peer, config);
  if (!session) return base::fail(io_error(base::IoErrorKind::Other, std::string(pk::error_text(session.error()))));
  return start(ex, std::move(*session));
}

// The address and options are taken by value because the task may outlive the caller's arguments;
// lookup is a reference and must outlive the task. Only the first address found is tried.
io::Task<base::Result<std::unique_ptr<KcpStream>>> KcpStream::dial(rt::HostLookup& lookup, std::string address,
                                                                   KcpOptions options, SocketOptions socket_options) {
  auto found = co_await lookup.lookup(address);
  if (!found) co_return base::fail(base::BaseError::io(std::move(found.error())));
  if (found->empty()) co_return base::fail(base::message("kcp: no address"));
  co_return connect(co_await asio::this_coro::executor, found->front(), options, socket_options);
}

// The stream keeps copies of both pointers and the pump gets the originals, so the session and the
// delivery live until the later of the two lets go.
std::unique_ptr<KcpStream> KcpStream::start(const asio::any_io_executor& ex, std::shared_ptr<KcpSession> session) {
  auto delivery = std::make_shared<Delivery>(ex);
  std::unique_ptr<KcpStream> stream(new KcpStream(session, delivery));
  stream->pump_ = io::spawn_task(ex, run_pump(std::move(session), std::move(delivery)));
  return stream;
}

// The queue is closed before it is drained, so the pump cannot refill it behind the loop. Draining
// frees the waiting chunks now, even if the pump still holds its share of the delivery.
KcpStream::~KcpStream() {
  delivery_->chunks.close();
  while (delivery_->chunks.try_recv()) {
  }
  pump_.abort();
}

io::Task<base::Result<std::size_t>> KcpStream::read(base::ByteSpan out) {
  {
    // Leftovers are older than any queued chunk, so they go first. The lock ends with this block
    // and is not held across the wait below.
    std::lock_guard lock(leftover_mutex_);
    if (!leftover_.empty() && !out.empty()) {
      const std::size_t n = std::min(out.size(), leftover_.size());
      std::copy_n(leftover_.begin(), n, out.begin());
      leftover_.erase(leftover_.begin(), leftover_.begin() + static_cast<std::ptrdiff_t>(n));
      co_return n;
    }
  }
  auto chunk = co_await delivery_->chunks.recv();
  // A closed and emptied queue is the end of the stream, reported as 0 bytes.
  if (!chunk) co_return 0;
  const std::size_t limit = delivery_limit(session_->config());
  // The whole chunk leaves the count, even if part of it moves to leftover_. With a limit of 1000,
  // going from 1100 to 900 or from 600 to 400 wakes the pump; going from 800 to 600 crosses
  // neither mark and does not.
  const std::size_t before = delivery_->bytes.fetch_sub(chunk->size());
  const std::size_t after = before - chunk->size();
  // The pump stopped draining at the limit, or the window the peer heard
  // may have reopened by half: the pump learns it now, not at its next tick.
  if ((before >= limit && after < limit) || (before >= limit / 2 && after < limit / 2))
    session_->socket()->wake_readable_waits();
  const std::size_t n = std::min(chunk->size(), out.size());
  std::memcpy(out.data(), chunk->data(), n);
  if (n < chunk->size()) {
    std::lock_guard lock(leftover_mutex_);
    // Appended, not assigned: a read with an empty out gets here with older leftovers still in
    // place, and the new bytes belong after them.
    leftover_.insert(leftover_.end(), chunk->begin() + static_cast<std::ptrdiff_t>(n), chunk->end());
  }
  // The pump's full chunks are pooled buffers; any other is freed.
  base::buf::release(std::move(*chunk));
  co_return n;
}

io::Task<base::Result<>> KcpStream::read_buffer(base::Buffer& buf) {
  auto space = buf.free_bytes();
  // A full buffer is success with nothing read. It must be caught here, because a 0 from read is
  // turned into the end-of-stream error below.
  if (space.empty()) co_return base::Result<>{};
  auto n = co_await read(space);
  if (!n) co_return base::fail(std::move(n.error()));
  if (*n == 0) co_return base::fail(base::BaseError::eof());
  buf.extend(*n);
  co_return base::Result<>{};
}

io::Task<base::Result<std::size_t>> KcpStream::write(base::ConstByteSpan in) {
  const auto& config = session_->config();
  // One piece fills at most kMaxFragments segments, the most a single send takes.
  const std::size_t piece = pk::kMaxFragments * (config.mtu - pk::kHeaderLen);
  const std::uint64_t queued_limit = 2 * std::uint64_t{config.snd_wnd};
  std::size_t done = 0;
  while (done < in.size()) {
    const std::size_t n = std::min(piece, in.size() - done);
    bool wait = false;
    {
      auto lock = session_->lock();
      if (session_->closed()) co_return base::fail(kcp_error(KcpError::InvalidData));
      // Checked before each piece, so the queue may pass the limit by one piece: with a window of
      // 16, 32 pending segments still let another piece in and 33 do not.
      if (session_->control().pending_segments() > queued_limit) {
        wait = true;
      } else {
        auto sent = session_->send(in.subspan(done, n));
        // Pieces sent earlier stay queued, though the caller sees only the error.
        if (!sent) co_return base::fail(kcp_error(sent.error()));
        done += n;
      }
    }
    // Waits outside the lock, which the pump needs to make progress. The waker rings for room and
    // for closing alike, so the loop checks both again.
    if (wait) co_await delivery_->writable->wait();
  }
  co_return done;
}

io::Task<base::Result<>> KcpStream::write_buffer(base::Buffer buf) {
  base::Bytes copy(buf.data().begin(), buf.data().end());
  // Gives the buffer up before the write, which may wait long for the peer's window.
  buf = base::Buffer();
  auto n = co_await write(copy);
  if (!n) co_return base::fail(std::move(n.error()));
  co_return base::Result<>{};
}

base::Result<> KcpStream::close() {
  {
    auto lock = session_->lock();
    session_->close();
  }
  // Wakes a writer waiting for room, which then finds the session closed and fails. The lock is
  // released first, so the writer does not run straight into it.
  delivery_->writable->wake();
  return {};
}

std::optional<base::SocketAddr> KcpStream::local_addr() const {
  auto lock = session_->lock();
  return session_->socket()->local_addr();
}

std::optional<base::SocketAddr> KcpStream::remote_addr() const {
  auto lock = session_->lock();
  return session_->peer();
}

}  // namespace vexa::kcp
