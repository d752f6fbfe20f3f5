#include "controller/server.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "controller/h2_server.hpp"
#include "controller/request_reader.hpp"
#include "controller/routes.hpp"
#include "io/waker.hpp"
#include "io/with_timeout.hpp"
#include "log/log.hpp"
#include "net/accept_loop.hpp"
#include "net/listener.hpp"
#include "rt/host_lookup.hpp"
#include "stream/stream_io.hpp"

namespace vexa::controller {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// Every open connection, so that a stop can cut them; entries leave before
// their connection is destroyed, under the same lock, so a close from the
// stop never touches a freed connection.
class ServerState {
 public:
  enum class Phase { Idle, Busy, Streaming };

  ServerState(std::shared_ptr<const Router> router, io::RuntimePtr runtime, io::Duration request_limit)
      : router(std::move(router)), runtime(std::move(runtime)), request_limit(request_limit) {}

  struct Entry {
    explicit Entry(io::StreamConn* c) : conn(c) {}
    io::StreamConn* const conn;
    // Changed by its connection twice a request without the lock; read by
    // the stop under it.
    std::atomic<Phase> phase{Phase::Idle};
    io::WakerPtr stopped;  // streams only, under the lock
  };
  struct Slot {
    std::uint64_t id;
    Entry* entry;  // stable until leave(id)
  };

  std::optional<Slot> enter(io::StreamConn* conn) {
    std::lock_guard lock(mutex_);
    if (stopping_.load()) return std::nullopt;
    const auto id = next_++;
    return Slot{id, &conns_.try_emplace(id, conn).first->second};
  }
  void leave(std::uint64_t id) {
    {
      std::lock_guard lock(mutex_);
      conns_.erase(id);
    }
    if (stopping_.load()) settled_->wake();
  }
  // False once stopping: the connection is to end instead. The phase is
  // stored before the flag is read, and the stop sets the flag before it
  // reads the phases: a request either sees the stop or is seen busy.
  bool set_phase(const Slot& slot, Phase phase) {
    slot.entry->phase.store(phase);
    if (!stopping_.load()) return true;
    // The stop may be waiting for this request to end.
    settled_->wake();
    return false;
  }
  // Marks the connection as a stream; what the stop wakes to end it (a log
  // stream waits for records, not for its socket, so closing the socket
  // alone would leave it waiting). None once stopping.
  io::WakerPtr start_streaming(const Slot& slot) {
    std::lock_guard lock(mutex_);
    if (stopping_.load()) return nullptr;
    slot.entry->phase.store(Phase::Streaming);
    slot.entry->stopped = io::make_waker();
    return slot.entry->stopped;
  }
  // Marks the stop and closes what need not finish; the count of requests
  // still in progress.
  std::size_t begin_stop() {
    std::lock_guard lock(mutex_);
    stopping_.store(true);
    std::size_t busy = 0;
    for (auto& [id, c] : conns_) {
      if (c.phase.load() == Phase::Busy) {
        ++busy;
      } else {
        if (c.stopped) c.stopped->wake();
        (void)c.conn->close();
      }
    }
    return busy;
  }
  std::size_t busy_count() {
    std::lock_guard lock(mutex_);
    std::size_t busy = 0;
    for (auto& [id, c] : conns_) busy += c.phase.load() == Phase::Busy;
    return busy;
  }
  // Once the stop has begun: ends when no request is in progress. Each
  // request that ends (or connection that leaves) wakes it to count again;
  // a wake-up before the wait leaves a permit, so none is lost.
  io::Task<> requests_done() {
    while (busy_count() > 0) co_await settled_->wait();
  }
  void close_all() {
    std::lock_guard lock(mutex_);
    for (auto& [id, c] : conns_) (void)c.conn->close();
  }

  const std::shared_ptr<const Router> router;
  const io::RuntimePtr runtime;
  const io::Duration request_limit;
  std::shared_ptr<net::StreamListener> listener;

 private:
  std::mutex mutex_;
  std::atomic<bool> stopping_{false};
  const io::WakerPtr settled_ = io::make_waker();
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, Entry> conns_;
};

std::shared_ptr<ServerState> make_server_state(std::shared_ptr<const Router> router, io::RuntimePtr runtime,
                                               io::Duration request_limit) {
  return std::make_shared<ServerState>(std::move(router), std::move(runtime), request_limit);
}

namespace {

constexpr std::size_t kSeparateBodyWrite = 64 * 1024;

io::Task<bool> write_all(io::StreamConn& conn, std::string_view bytes) {
  co_return static_cast<bool>(co_await stream::write_all(conn, base::text_bytes(bytes)));
}

// Shuts the write direction down, or closes when the connection cannot do
// that alone.
io::Task<> shutdown_write(io::StreamConn& conn) {
  if (io::CloseWrite* half = conn.as_close_write()) {
    (void)co_await half->close_write();
  } else {
    (void)conn.close();
  }
}

// After an answer to a request whose body was left unread: stop writing and
// swallow what the client still sends for a moment, so that closing with
// unread data (a reset) does not destroy the answer before it is read.
io::Task<> linger_close(io::StreamConn& conn) {
  co_await shutdown_write(conn);
  (void)conn.set_read_deadline(std::chrono::seconds(2));
  std::vector<std::uint8_t> sink(16 * 1024);
  std::size_t total = 0;
  while (total < 8 * kBodyLimit) {
    auto n = co_await conn.read(sink);
    if (!n || *n == 0) break;
    total += *n;
  }
}

enum class Opening { Http1, Http2 };

// Reads until the first bytes tell the HTTP/2 preface from an HTTP/1 head.
// None when the connection ends first.
io::Task<std::optional<Opening>> read_opening(io::StreamConn& conn, std::string& inbuf) {
  std::vector<std::uint8_t> chunk(4096);
  for (;;) {
    auto n = co_await conn.read(chunk);
    if (!n || *n == 0) co_return std::nullopt;
    inbuf.append(reinterpret_cast<const char*>(chunk.data()), *n);
    const std::size_t common = std::min(inbuf.size(), kH2Preface.size());
    if (std::string_view(inbuf).substr(0, common) != kH2Preface.substr(0, common)) co_return Opening::Http1;
    if (inbuf.size() >= kH2Preface.size()) co_return Opening::Http2;
  }
}

Response plain_error(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

}  // namespace

io::Task<> serve_connection(io::StreamConnPtr conn, std::shared_ptr<ServerState> state) {
  io::StreamConn* raw = conn.get();
  const auto slot = state->enter(raw);
  if (!slot) co_return;
  // The entry leaves before the connection (a parameter) goes.
  struct Leave {
    ServerState& s;
    std::uint64_t id;
    ~Leave() { s.leave(id); }
  } leave{*state, slot->id};

  std::string opening_bytes;
  (void)raw->set_read_deadline(state->request_limit);
  const auto opening = co_await read_opening(*raw, opening_bytes);
  if (!opening) co_return;
  if (*opening == Opening::Http2) {
    // From here the HTTP/2 session reads the connection itself.
    // Named: co_await temporaries.
    BusyNotice busy = [state, slot = *slot](bool b) {
      (void)state->set_phase(slot, b ? ServerState::Phase::Busy : ServerState::Phase::Idle);
    };
    std::shared_ptr<const Router> router = state->router;
    co_await serve_h2(*raw, std::move(opening_bytes), std::move(router), std::move(busy), state->request_limit);
    co_return;
  }
  RequestReader reader(*raw, std::move(opening_bytes));
  // One request at a time: its buffers serve the next one too.
  Request req;
  for (;;) {
    (void)raw->set_read_deadline(state->request_limit);
    const auto status = co_await reader.read_head(req);
    if (status == RequestReader::Status::Ended) co_return;
    if (status != RequestReader::Status::Ready) {
      const unsigned code = status == RequestReader::Status::TooLarge ? 431 : 400;
      const std::string answer = serialize_response(plain_error(code), false, false);
      (void)co_await write_all(*raw, answer);
      co_return;
    }
    if (!state->set_phase(*slot, ServerState::Phase::Busy)) co_return;
    // The credential check, 404 and 405 read the head alone: a request
    // they end is answered before its body is read, and its body is never
    // stored (passed over after the answer, within the body limit, or left
    // to the close).
    Router::Decision decision = state->router->decide(req);
    const bool at_head = decision.answer.has_value();
    bool body_left = false;
    bool keep_alive = reader.keep_alive();
    if (at_head) {
      keep_alive = keep_alive && !reader.announced_too_large();
    } else {
      body_left = !co_await reader.read_body(req);
      (void)raw->set_read_deadline(std::nullopt);
      keep_alive = keep_alive && !body_left;
    }
    const bool head = req.method == "HEAD";

    // Not a conditional expression: g++ 12 destroys a co_await operand of
    // one twice.
    Response resp;
    if (at_head) {
      resp = std::move(*decision.answer);
    } else {
      resp = co_await state->router->dispatch(req, decision.match);
    }
    // A large body is written from the response itself after its head: a
    // copy beside it would double what a big /connections document costs.
    // Small answers stay one write (two small ones could meet Nagle's wait).
    const bool split = !head && !resp.takeover && resp.body.size() >= kSeparateBodyWrite;
    // Named: co_await temporaries.
    const std::string answer =
        split ? serialize_head(resp, keep_alive) : serialize_response(resp, head, keep_alive && !resp.takeover);
    if (!co_await write_all(*raw, answer)) co_return;
    if (split && !co_await write_all(*raw, resp.body)) co_return;
    if (resp.parted && !head && !co_await resp.parted->write(*raw)) co_return;
    if (resp.takeover) {
      const io::WakerPtr stopped = state->start_streaming(*slot);
      if (!stopped) co_return;
      Handoff handoff{*raw};
      // Named: co_await temporaries.
      io::Task<void> stream = resp.takeover(handoff);
      io::Task<void> stop = stopped->wait();
      co_await (std::move(stream) || std::move(stop));
      co_return;
    }
    // Still under the request's deadline.
    if (at_head && !reader.body_done()) body_left = !(keep_alive && co_await reader.skip_body());
    if (body_left) {
      co_await linger_close(*raw);
      co_return;
    }
    if (!keep_alive) {
      co_await shutdown_write(*raw);
      co_return;
    }
    if (!state->set_phase(*slot, ServerState::Phase::Idle)) co_return;
  }
}

base::Result<std::vector<base::SocketAddr>> check_listen_address(const std::string& listen) {
  if (auto literal = base::SocketAddr::parse(listen)) return std::vector<base::SocketAddr>{*literal};
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos)
    return base::fail(base::BaseError::message("address " + listen + ": missing port in address"));
  // No implicit wildcard: a bare ":port" would listen on every interface.
  if (colon == 0) return base::fail(base::BaseError::message("address " + listen + ": missing host in address"));
  return std::vector<base::SocketAddr>{};
}

namespace {

// A name is resolved on the lookup threads, never on the calling worker.
io::Task<base::Result<std::vector<base::SocketAddr>>> resolve_listen_address(std::string listen) {
  auto checked = check_listen_address(listen);
  if (!checked || !checked->empty()) co_return checked;
  auto found = co_await rt::HostLookup::system()->lookup(listen);
  if (!found) co_return base::fail(base::BaseError::message("lookup " + listen + ": " + found.error().message()));
  if (found->empty()) co_return base::fail(base::BaseError::message("lookup " + listen + ": no such host"));
  co_return std::move(*found);
}

struct Running {
  base::SocketAddr address;
  std::shared_ptr<ServerState> state;
  io::TaskHandle task;
};

std::mutex& running_mutex() {
  static std::mutex m;
  return m;
}
std::optional<Running>& running_slot() {
  static std::optional<Running> slot;
  return slot;
}

}  // namespace

std::optional<base::SocketAddr> controller_address() {
  std::lock_guard lock(running_mutex());
  if (!running_slot()) return std::nullopt;
  return running_slot()->address;
}

io::Task<> stop_controller() {
  std::optional<Running> taken;
  {
    std::lock_guard lock(running_mutex());
    taken.swap(running_slot());
  }
  if (!taken) co_return;
  (void)taken->state->listener->close();
  taken->task.abort();
  if (taken->state->begin_stop() > 0)
    (void)co_await io::with_timeout(taken->state->requests_done(), kStopGrace, *taken->state->runtime);
  taken->state->close_all();
}

io::Task<> start_controller(ControllerSettings settings, RouteContextPtr context) {
  const rt::RuntimeServices& services = context->services;
  co_await stop_controller();
  if (settings.listen.empty()) co_return;

  auto fail_log = [](const std::string& text) {
    log::emit_log(log::LogLevel::Error, "External controller listen error: " + text);
  };
  // Name resolution may block: it runs on the blocking pool.
  const auto addrs = co_await resolve_listen_address(settings.listen);
  if (!addrs) {
    fail_log(addrs.error().message());
    co_return;
  }

  const net::DefaultTcpListenFactory factory(services.listen_executor);
  std::shared_ptr<net::StreamListener> listener;
  std::string last_error;
  for (const auto& a : *addrs) {
    auto l = factory.listen_tcp(a);
    if (l) {
      listener = std::move(*l);
      break;
    }
    last_error = l.error().message();
  }
  if (!listener) {
    fail_log(last_error);
    co_return;
  }
  const auto local = listener->local_addr();
  if (!local) {
    (void)listener->close();
    fail_log("cannot read the listening address");
    co_return;
  }

  auto router = std::make_shared<const Router>(build_router(settings.secret, settings.cors, context));
  auto state = make_server_state(router, services.runtime);
  state->listener = listener;
  auto handler =
      std::make_shared<const net::ConnectionHandler>([state](io::StreamConnPtr conn, const base::SocketAddr&) {
        state->runtime->spawn_detached(serve_connection(std::move(conn), state));
      });
  auto task = services.runtime->spawn(net::accept_loop(listener, handler, services.runtime));

  log::emit_log(log::LogLevel::Info, "RESTful API listening at: " + local->to_string());
  if (settings.secret.empty()) {
    // Kept as configured, but never silently: without a secret any local
    // program, and any web page the browser opens, can reconfigure vexa.
    log::emit_log(log::LogLevel::Warning, "external controller at " + local->to_string() +
                                              " has no `secret`: any local program or web page can reconfigure vexa");
  }
  std::lock_guard lock(running_mutex());
  running_slot() = Running{*local, std::move(state), std::move(task)};
}

}  // namespace vexa::controller
