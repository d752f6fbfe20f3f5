/*
 * Serves CONNECT tunnels over HTTP/2 and TLS for client tests, to loopback TCP targets or as a
 * stream of datagram frames. An accept loop starts a Connection per handshake; its read loop feeds
 * nghttp2, whose callbacks judge requests and fill per-stream buffers, and its write loop sends
 * what nghttp2 has ready. Coroutines per stream move bytes between those buffers and the target
 * sockets, with wakers joining the parts. All of this runs on one worker thread; the test's thread
 * reaches it through on_worker, or reads the records under State::mutex.
 */
#include "support/trusttunnel_server.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <expected>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "base/base64.hpp"
#include "base/ip.hpp"
#include "base/wire.hpp"
#include "io/waker.hpp"
#include "net/listener.hpp"
#include "support/process.hpp"
#include "support/test_runtime.hpp"
#include "tls/keys/provider.hpp"
#include "tls/stream/server_accept.hpp"

namespace vexa::testing {

namespace {

using base::ConstByteSpan;
using base::IpAddr;
using base::SocketAddr;
using io::Task;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
// Makes an operation return its error as the first tuple element instead of throwing, so a socket
// closed by shut ends a coroutine through a plain check.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// A CONNECT to this authority asks for the datagram stream; other authorities are read as host and
// port.
constexpr std::string_view kUdpAuthority = "_udp2";
constexpr std::string_view kTcpUserAgent = "linux pelzan/1.10.0";
constexpr std::string_view kUdpUserAgent = "linux _udp2";
constexpr std::string_view kAppName = "pelzan";

// A client frame's fields before its application name (source address and
// port, destination address and port, the name's length byte), and a
// server frame's before its payload.
constexpr std::size_t kClientFrameHead = 16 + 2 + 16 + 2 + 1;
// One byte shorter than the client's, 36 against 37, as answers carry no application name.
constexpr std::size_t kServerFrameHead = 16 + 2 + 16 + 2;
constexpr std::size_t kMaxDatagram = 65535;
// A longer frame cannot hold a datagram: it is refused before its body is
// waited for, so a hostile length asks for no memory.
constexpr std::size_t kMaxClientFrame = kClientFrameHead + 255 + kMaxDatagram;

// 1 MiB, used for each stream's window and separately for the whole connection's.
constexpr std::int32_t kWindow = 1 << 20;
constexpr std::size_t kReadChunk = 16384;
// write_loop gathers frames up to about this size for one TLS write; the last piece may take it
// over.
constexpr std::size_t kWriteBatch = 65536;
// Target bytes waiting for the client's window: a target read pauses above
// this, and datagram answers beyond it are dropped.
constexpr std::size_t kTargetBacklog = 256 * 1024;

// The fields a request may carry; anything else is recorded as a problem.
constexpr std::string_view kKnownFields[] = {":method", ":authority", ":scheme",
                                             ":path",   "user-agent", "proxy-authorization"};

// The 16-byte address form of the datagram frames: IPv4 as twelve zero bytes
// and its four, IPv6 as it is. Twelve zeros before 00 00 00 01 are the IPv6
// loopback, not 0.0.0.1.
IpAddr frame_address(ConstByteSpan b) {
  const bool zeros = std::all_of(b.begin(), b.begin() + 12, [](std::uint8_t x) { return x == 0; });
  const bool loopback6 = b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1;
  if (zeros && !loopback6) return IpAddr::v4(b[12], b[13], b[14], b[15]);
  IpAddr::V6Bytes v6{};
  std::copy(b.begin(), b.begin() + 16, v6.begin());
  return IpAddr::v6(v6);
}

void put_frame_address(base::WireWriter& w, const IpAddr& ip) {
  if (ip.is_v6()) {
    w.bytes(ConstByteSpan(ip.v6_bytes()));
    return;
  }
  static constexpr std::uint8_t kZeros[12] = {};
  const auto v4 = ip.v4_bytes();
  w.bytes(ConstByteSpan(kZeros)).bytes(ConstByteSpan(v4));
}

// Both spans point into the buffer that was parsed, so they hold only until that buffer changes;
// the name is a copy.
struct ClientFrame {
  SocketAddr source, destination;
  std::string app;
  ConstByteSpan head;  // the frame before its payload
  ConstByteSpan payload;
};

// One client frame from the front of `in`: the bytes it took (0 while it is
// still incomplete), or what made the stream's framing unreadable.
std::expected<std::size_t, std::string> take_client_frame(ConstByteSpan in, ClientFrame& out) {
  base::WireReader r(in);
  const auto length = r.be32();
  if (!length) return 0;
  // The length does not count its own four bytes. It must cover the 37 fixed ones, which is why
  // the fixed fields below are used without a check.
  if (*length < kClientFrameHead) return std::unexpected("udp frame length " + std::to_string(*length) + " too short");
  // The limit is 37 + 255 + 65535 = 65827.
  if (*length > kMaxClientFrame) return std::unexpected("udp frame length " + std::to_string(*length) + " too long");
  const auto body = r.take(*length);
  // The body is not all here yet: nothing is taken, and the caller tries again from the same start
  // when more has come.
  if (!body) return 0;
  base::WireReader f(*body);
  const auto source = f.take(16);
  const auto source_port = f.be16();
  const auto destination = f.take(16);
  const auto destination_port = f.be16();
  const auto app = f.u8_prefixed();
  // Only the name can still run past the end, since its length byte is the client's word.
  if (!app) return std::unexpected("udp frame: application name beyond the frame");
  out.source = {frame_address(*source), *source_port};
  out.destination = {frame_address(*destination), *destination_port};
  out.app.assign(app->begin(), app->end());
  out.payload = f.rest();
  // With the name "pelzan" and 10 bytes of payload the length is 37 + 6 + 10 = 53, the frame 57
  // bytes and the head 4 + 53 - 10 = 47.
  out.head = in.first(4 + *length - out.payload.size());
  return 4 + *length;
}

// A server frame: the answer's source, a zero destination, the payload.
base::Bytes server_frame(const SocketAddr& source, ConstByteSpan payload) {
  base::Bytes out;
  base::WireWriter w(out);
  // Counts what follows it: for a payload of 100 bytes 36 + 100 = 136, in a frame of 140.
  w.be32(static_cast<std::uint32_t>(kServerFrameHead + payload.size()));
  put_frame_address(w, source.ip);
  w.be16(source.port);
  put_frame_address(w, IpAddr::v6_unspecified());
  w.be16(0);
  w.bytes(payload);
  return out;
}

template <class Endpoint>
Endpoint endpoint_of(const SocketAddr& a) {
  if (a.ip.is_v4()) return {asio::ip::address_v4(a.ip.v4_bytes()), a.port};
  return {asio::ip::address_v6(a.ip.v6_bytes()), a.port};
}

template <class Endpoint>
SocketAddr address_of(const Endpoint& e) {
  const auto ip = e.address();
  if (ip.is_v4()) return {IpAddr::v4(ip.to_v4().to_bytes()), e.port()};
  // An IPv4 address in its IPv6-mapped form is turned back, so the frame carries the plain IPv4
  // form.
  return {IpAddr::v6(ip.to_v6().to_bytes()).unmap(), e.port()};
}

// The status goes to the client, the reason into the request's record.
struct Refusal {
  int status = 0;
  std::string why;
};

// A CONNECT target the server will dial: "host:port" (IPv6 in brackets)
// naming an address on loopback, or localhost. Other names are valid
// authorities the server does not resolve.
std::expected<SocketAddr, Refusal> loopback_target(std::string_view authority) {
  // The last colon separates the port, so those inside an IPv6 address do no harm: "[::1]:443"
  // gives "[::1]" and 443.
  const auto colon = authority.rfind(':');
  const auto port =
      colon == std::string_view::npos ? std::nullopt : base::parse_port_number(authority.substr(colon + 1), false);
  // Without any colon the host is empty and the port missing, which the next check answers with
  // 400.
  const std::string_view host = authority.substr(0, colon == std::string_view::npos ? 0 : colon);
  if (!port || host.empty())
    return std::unexpected(Refusal{400, "authority \"" + std::string(authority) + "\" is no host:port"});
  const bool bracketed = host.starts_with('[') && host.ends_with(']');
  std::optional<SocketAddr> target;
  if (host == "localhost") {
    target = SocketAddr{IpAddr::v4(127, 0, 0, 1), *port};
  } else if (const auto ip = bracketed ? IpAddr::parse_v6(host.substr(1, host.size() - 2)) : IpAddr::parse_v4(host)) {
    target = SocketAddr{*ip, *port};
  } else if (IpAddr::parse_v6(host)) {
    // "::1:443" splits into "::1" and 443. The host parses as IPv6, so it is refused as malformed
    // and not as an unknown name.
    return std::unexpected(Refusal{400, "authority \"" + std::string(authority) + "\": IPv6 without brackets"});
  }
  // An unresolved name leaves the target empty and gets the same 403 as an address off loopback.
  if (!target || !target->ip.is_loopback())
    return std::unexpected(Refusal{403, "target not on loopback: " + std::string(authority)});
  return *target;
}

class Connection;

}  // namespace

struct TrustTunnelServer::State {
  TrustTunnelServerOptions options;
  std::string expected_authorization;
  tls::stream::ServerTlsAcceptorPtr acceptor;

  mutable std::mutex mutex;  // the records below
  std::vector<TrustTunnelRequest> requests;
  std::vector<TrustTunnelUdpPacket> packets;
  std::vector<TrustTunnelConnectionStats> stats;
  std::vector<std::string> connection_problems;
  std::size_t open = 0, peak = 0;

  // On the worker only.
  asio::any_io_executor ex;
  net::SharedStreamListener listener;
  // Weak, so a connection is freed when its last task ends; the destructor watches these entries
  // expire to know when that is.
  std::vector<std::weak_ptr<Connection>> live;  // by connection index
  bool stopping = false;
  std::uint16_t port = 0;

  // Declared last, so it would also be destroyed first: its tasks use this State through plain
  // references.
  std::unique_ptr<TestRuntime> runtime;

  void problem(std::string text) {
    std::lock_guard lock(mutex);
    connection_problems.push_back(std::move(text));
  }
  void stream_opened(std::size_t connection) {
    std::lock_guard lock(mutex);
    auto& s = stats[connection];
    ++s.streams;
    // The stream is counted first and the peak compared after, so the new stream is part of the
    // peak.
    s.peak = std::max(s.peak, ++s.open);
    peak = std::max(peak, ++open);
  }
  // Called with 1 for a single closed stream and with the number left when a connection ends. Both
  // callers also drop the streams from their map, so none is subtracted twice.
  void streams_closed(std::size_t connection, std::size_t n) {
    std::lock_guard lock(mutex);
    stats[connection].open -= n;
    open -= n;
  }
  void request_problem(std::size_t record, std::string text) {
    // The index stays valid because requests only grows.
    std::lock_guard lock(mutex);
    requests[record].problems.push_back(std::move(text));
  }
  void set_status(std::size_t record, int status) {
    std::lock_guard lock(mutex);
    requests[record].status = status;
  }
};

namespace {

using State = TrustTunnelServer::State;

// Refused is also the state before the verdict and after a failed connect; data arriving then is
// dropped.
enum class StreamKind : std::uint8_t { Refused, Tcp, Udp };

struct Stream {
  std::int32_t id = 0;
  // Means nothing before on_request has stored the record; until then problems go into the head
  // below.
  std::size_t record = 0;  // into State::requests, once the head is complete
  TrustTunnelRequest head;
  StreamKind kind = StreamKind::Refused;
  // Tells on_frame_send to reset the stream once the status has gone out.
  bool reset_after_answer = false;
  bool client_ended = false;
  // Coroutines test this after a wait, because the stream may have been shut meanwhile.
  bool closed = false;

  // Toward the target: bytes the client sent and the target has not taken.
  std::string to_target;
  bool target_failed = false;
  // Toward the client: bytes (or frames) not yet in a DATA frame.
  std::string to_client;
  // The front part of to_client that nghttp2 has already taken; keeping a count avoids shifting
  // the string for each DATA frame.
  std::size_t to_client_sent = 0;
  bool target_ended = false;
  // Rouses to_target when bytes or the client's end arrive; the other one rouses from_target when
  // the backlog shrinks.
  std::shared_ptr<io::Waker> target_wake = std::make_shared<io::Waker>();
  std::shared_ptr<io::Waker> backlog_wake = std::make_shared<io::Waker>();

  std::optional<tcp::socket> target;
  // One socket per address family, either of which stays empty if it could not be opened.
  std::optional<udp::socket> udp4, udp6;
  base::Bytes frames;  // client frames not yet complete

  std::size_t waiting() const { return to_client.size() - to_client_sent; }
  void shut() {
    // Set before anything is closed or woken: closing aborts pending socket operations, the wakers
    // release the waiting tasks, and each then finds the flag and lets go of the stream.
    closed = true;
    boost::system::error_code ignored;
    if (target) target->close(ignored);
    if (udp4) udp4->close(ignored);
    if (udp6) udp6->close(ignored);
    target_wake->wake();
    backlog_wake->wake();
  }
};
using StreamPtr = std::shared_ptr<Stream>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(State& state, std::size_t index, tls::TlsStreamPtr tls)
      : state_(state), index_(index), tls_(std::move(tls)) {}
  // The session is freed here and not in end, since tasks that are still finishing hold the
  // connection. It is null when start failed early.
  ~Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool start();
  // Each task holds `self`, its connection, until it ends.
  Task<void> read_loop(std::shared_ptr<Connection> self);
  Task<void> write_loop(std::shared_ptr<Connection> self);

  // Announces that no new streams are taken while those already processed may finish. The write
  // loop ends the connection once nghttp2 has nothing left to read or write.
  void goaway() {
    if (ended_) return;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    wake_->wake();
  }

  // Ends the connection and every stream on it.
  void end() {
    // May be reached from either loop, from a failed start and from the test's thread by way of
    // on_worker; only the first call acts.
    if (ended_) return;
    // Set before the streams are shut, so that consume and resume do nothing from here on.
    ended_ = true;
    (void)tls_->close();
    for (auto& [id, s] : streams_) s->shut();
    // Takes the state's mutex itself, so it must stay outside the lock below, and needs the map's
    // size before it is cleared.
    state_.streams_closed(index_, streams_.size());
    streams_.clear();
    {
      std::lock_guard lock(state_.mutex);
      state_.stats[index_].ended = true;
    }
    // The write loop may be asleep; it has to wake to see that the connection has ended and
    // release it.
    wake_->wake();
  }

 private:
  // The pointer is the this that start gave to nghttp2.
  static Connection& of(void* user_data) { return *static_cast<Connection*>(user_data); }
  // Null for an unknown or closed stream and for id 0, the connection itself, so callbacks test
  // the result first.
  StreamPtr stream(std::int32_t id) const {
    const auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  // Returns window credit for bytes that were handed on or dropped. nghttp2 may then have a
  // WINDOW_UPDATE to send, hence the wake.
  void consume(std::int32_t id, std::size_t n) {
    if (ended_ || n == 0) return;
    nghttp2_session_consume(session_, id, n);
    wake_->wake();
  }
  // After read_body has deferred, nghttp2 does not ask for the body again until this call, so it
  // must follow each addition to to_client and the target's end.
  void resume(const Stream& s) {
    if (ended_ || s.closed) return;
    nghttp2_session_resume_data(session_, s.id);
    wake_->wake();
  }

  void on_field(Stream& s, std::string_view name, std::string_view value);
  void on_request(const StreamPtr& s);
  void respond(Stream& s, int status);
  void accept_stream(Stream& s);
  Task<void> serve_tcp(std::shared_ptr<Connection> self, StreamPtr s, SocketAddr target);
  void serve_udp(Stream& s);
  void take_frames(Stream& s);
  Task<void> to_target(std::shared_ptr<Connection> self, StreamPtr s);
  Task<void> from_target(std::shared_ptr<Connection> self, StreamPtr s);
  Task<void> from_udp(std::shared_ptr<Connection> self, StreamPtr s, udp::socket& socket);
  // Called by write_loop alone, so two TLS writes never overlap.
  Task<bool> write_all(ConstByteSpan bytes);

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                           void* user_data);
  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user_data);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_error(nghttp2_session*, int, const char* msg, std::size_t len, void* user_data);
  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user_data);

  State& state_;
  std::size_t index_;
  tls::TlsStreamPtr tls_;
  nghttp2_session* session_ = nullptr;
  std::shared_ptr<io::Waker> wake_ = std::make_shared<io::Waker>();
  std::map<std::int32_t, StreamPtr> streams_;
  bool ended_ = false;
};

bool Connection::start() {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* option = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0 || nghttp2_option_new(&option) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
  nghttp2_session_callbacks_set_error_callback2(callbacks, on_error);
  // The request is judged here, field by field, not by the library; and
  // window updates follow what the targets took, so a slow target slows
  // the client down instead of filling the server.
  nghttp2_option_set_no_http_messaging(option, 1);
  nghttp2_option_set_no_auto_window_update(option, 1);
  const int made = nghttp2_session_server_new2(&session_, callbacks, this, option);
  // The session keeps what it needs of the callbacks and options, so both can go whether or not it
  // was made.
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_option_del(option);
  if (made != 0) return false;
  std::vector<nghttp2_settings_entry> settings{{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kWindow}};
  // Zero leaves the setting out, and HTTP/2 then sets no limit on concurrent streams.
  if (state_.options.max_concurrent_streams > 0)
    settings.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, state_.options.max_concurrent_streams});
  // The initial window setting covers streams only; the connection's window, stream 0, needs its
  // own call. Both are queued here and sent by the write loop.
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) == 0 &&
         nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kWindow) == 0;
}

Task<bool> Connection::write_all(ConstByteSpan bytes) {
  while (!bytes.empty()) {
    const auto n = co_await tls_->write(bytes);
    if (!n || *n == 0) co_return false;
    bytes = bytes.subspan(*n);
  }
  co_return true;
}

Task<void> Connection::read_loop(std::shared_ptr<Connection> self) {
  base::Bytes buf(kReadChunk);
  while (!ended_) {
    const auto n = co_await tls_->read(base::ByteSpan(buf));
    // end may have run during the read, in which case the bytes no longer matter.
    if (ended_) break;
    if (!n || *n == 0) {
      end();
      break;
    }
    // The callbacks below run inside this call, so requests are judged and data queued before it
    // returns.
    const auto taken = nghttp2_session_mem_recv(session_, buf.data(), *n);
    if (taken < 0) {
      state_.problem("h2: " + std::string(nghttp2_strerror(static_cast<int>(taken))));
      end();
      break;
    }
    // Parsing can leave something to send, such as a SETTINGS acknowledgement or an answer.
    wake_->wake();
  }
}

Task<void> Connection::write_loop(std::shared_ptr<Connection> self) {
  base::Bytes out;
  while (!ended_) {
    out.clear();
    while (out.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      // The pointer is good only until the next call, so the bytes are copied into the batch; zero
      // means nothing is ready now.
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        state_.problem("h2: " + std::string(nghttp2_strerror(static_cast<int>(n))));
        end();
        co_return;
      }
      if (n == 0) break;
      out.insert(out.end(), data, data + n);
    }
    if (!out.empty()) {
      if (!co_await write_all(out)) end();
      // Asks nghttp2 again before sleeping, because more may have been queued while the write was
      // under way.
      continue;
    }
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
      end();
      co_return;
    }
    // Nothing suspends between the empty mem_send and this wait, and the queuing code runs on the
    // same thread, so no work slips in unseen.
    co_await wake_->wait();
  }
}

int Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto& c = of(user_data);
  // Only a request's HEADERS opens a stream; trailers belong to one that is already there.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_shared<Stream>();
  s->id = frame->hd.stream_id;
  s->head.connection = c.index_;
  s->head.stream = s->id;
  // Entered before any field is read, so on_header can find it. Streams refused later are counted
  // as opened too.
  c.streams_[s->id] = s;
  c.state_.stream_opened(c.index_);
  return 0;
}

int Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                          const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
  auto& c = of(user_data);
  const auto s = c.stream(frame->hd.stream_id);
  if (!s) return 0;
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
    // Trailers come after the request was stored, so the problem goes to the stored record and not
    // to the stream's own head.
    c.state_.request_problem(s->record, "trailer field " + std::string(n));
    return 0;
  }
  c.on_field(*s, n, v);
  return 0;
}

void Connection::on_field(Stream& s, std::string_view name, std::string_view value) {
  auto& h = s.head;
  // A repeated field is noted and its last value wins.
  if (std::find(h.fields.begin(), h.fields.end(), name) != h.fields.end())
    h.problems.push_back("field " + std::string(name) + " twice");
  if (name.starts_with(':') &&
      std::any_of(h.fields.begin(), h.fields.end(), [](const std::string& f) { return !f.starts_with(':'); }))
    h.problems.push_back("pseudo-header " + std::string(name) + " after a regular field");
  // Added only after both checks, so a field is not compared with itself. Names are kept, not
  // values.
  h.fields.emplace_back(name);
  if (name == ":method") h.method = value;
  if (name == ":authority") h.authority = value;
  if (name == ":scheme") h.scheme = value;
  if (name == ":path") h.path = value;
  if (name == "user-agent") h.user_agent = value;
  // The credentials are judged and dropped: the record keeps no secret.
  if (name == "proxy-authorization")
    h.credentials =
        value == state_.expected_authorization ? TrustTunnelCredentials::Good : TrustTunnelCredentials::Wrong;
  if (std::find(std::begin(kKnownFields), std::end(kKnownFields), name) == std::end(kKnownFields))
    h.problems.push_back("unexpected field " + std::string(name));
}

int Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto& c = of(user_data);
  const auto s = c.stream(frame->hd.stream_id);
  if (!s) return 0;
  const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    s->head.ended_with_head = ends;
    // Set before the verdict, since respond uses it to decide whether a reset is needed.
    s->client_ended = ends;
    c.on_request(s);
    return 0;
  }
  if (ends && (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS)) {
    // The data of this frame has already gone through on_data_chunk. Waking to_target lets it
    // write what is queued and then pass the end on.
    s->client_ended = true;
    s->target_wake->wake();
  }
  return 0;
}

// The request's verdict: its problems, its status, and its service.
void Connection::on_request(const StreamPtr& s) {
  auto& h = s->head;
  int status = 0;
  // Each reason is recorded but the first status stands: a GET without credentials is answered 405
  // and also lists the missing authorization.
  const auto refuse = [&](int code, std::string why) {
    h.problems.push_back(std::move(why));
    if (status == 0) status = code;
  };
  if (h.method != "CONNECT") refuse(405, "method \"" + h.method + "\", not CONNECT");
  if (!h.scheme.empty() || !h.path.empty()) refuse(400, "a CONNECT with :scheme or :path");
  if (h.authority.empty()) refuse(400, "no :authority");
  if (h.credentials == TrustTunnelCredentials::Missing) refuse(407, "no proxy-authorization");
  if (h.credentials == TrustTunnelCredentials::Wrong) refuse(407, "proxy-authorization: wrong credentials");
  const bool udp = h.authority == kUdpAuthority;
  const std::string_view agent = udp ? kUdpUserAgent : kTcpUserAgent;
  // A wrong user-agent, like a request that ended with its head, is recorded but still served.
  if (h.user_agent != agent)
    h.problems.push_back("user-agent \"" + h.user_agent + "\", not \"" + std::string(agent) + "\"");
  if (h.ended_with_head) h.problems.push_back("the request ended with its head");
  std::optional<SocketAddr> target;
  if (status == 0 && !udp) {
    auto t = loopback_target(h.authority);
    if (!t) refuse(t.error().status, t.error().why);
    if (t) target = *t;
  }
  {
    // The head is copied into the records here, and the answers below need its index; later
    // changes go through set_status and request_problem.
    std::lock_guard lock(state_.mutex);
    s->record = state_.requests.size();
    state_.requests.push_back(h);
  }
  if (status != 0) return respond(*s, status);
  if (udp) return serve_udp(*s);
  s->kind = StreamKind::Tcp;
  // shared_from_this keeps the connection alive while the target is being dialled.
  asio::co_spawn(state_.ex, serve_tcp(shared_from_this(), s, *target), asio::detached);
}

// A refusal: the status alone, then, once it is out, the stream is reset
// (no error), as a server does that answers before the request has ended.
void Connection::respond(Stream& s, int status) {
  state_.set_status(s.record, status);
  const std::string code = std::to_string(status);
  constexpr std::string_view kChallenge = "Basic realm=\"trusttunnel\"";
  std::vector<nghttp2_nv> head{{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(":status")),
                                const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(code.data())), 7,
                                code.size(), NGHTTP2_NV_FLAG_NONE}};
  if (status == 407)
    head.push_back({const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>("proxy-authenticate")),
                    const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(kChallenge.data())), 18,
                    kChallenge.size(), NGHTTP2_NV_FLAG_NONE});
  // nghttp2 copies the fields, so the local strings may go. Without a body provider the HEADERS
  // frame also ends the server's side.
  nghttp2_submit_response(session_, s.id, head.data(), head.size(), nullptr);
  // If the client has ended too, the stream closes by itself; otherwise a reset has to follow the
  // answer.
  s.reset_after_answer = !s.client_ended;
  wake_->wake();
}

// 200, and a body that follows the target.
void Connection::accept_stream(Stream& s) {
  state_.set_status(s.record, 200);
  static const std::string kOk = "200";
  nghttp2_nv head{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(":status")),
                  const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(kOk.data())), 7, kOk.size(),
                  NGHTTP2_NV_FLAG_NONE};
  nghttp2_data_provider body{};
  // read_body finds its stream by id, so the provider carries no pointer of its own.
  body.read_callback = read_body;
  nghttp2_submit_response(session_, s.id, &head, 1, &body);
  wake_->wake();
}

ssize_t Connection::read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                              std::uint32_t* flags, nghttp2_data_source*, void* user_data) {
  auto& c = of(user_data);
  const auto s = c.stream(id);
  // Fails this one stream and leaves the connection running.
  if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::size_t n = std::min(length, s->waiting());
  if (n == 0) {
    // The end is reported only when nothing is waiting, so the target's last bytes go out before
    // it.
    if (!s->target_ended) return NGHTTP2_ERR_DEFERRED;
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  std::copy_n(s->to_client.data() + s->to_client_sent, n, buf);
  s->to_client_sent += n;
  // Sent bytes are cut off once they make up at least half. Of 100000 bytes taken 16384 at a time,
  // three rounds (49152) stay in place; the fourth (65536) triggers the erase and leaves 34464.
  if (s->to_client_sent * 2 >= s->to_client.size()) {
    s->to_client.erase(0, s->to_client_sent);
    s->to_client_sent = 0;
  }
  // from_target may be paused at the backlog limit and can now look again.
  s->backlog_wake->wake();
  return static_cast<ssize_t>(n);
}

Task<void> Connection::serve_tcp(std::shared_ptr<Connection> self, StreamPtr s, SocketAddr target) {
  tcp::socket socket(state_.ex);
  const auto [failed] = co_await socket.async_connect(endpoint_of<tcp::endpoint>(target), kNoThrow);
  // The client may have gone during the connect. The socket is still local here, so returning
  // closes it.
  if (s->closed) co_return;
  if (failed) {
    state_.request_problem(s->record, "target refused: " + target.to_string());
    // From here on_data_chunk drops further bytes and returns their credit itself.
    s->kind = StreamKind::Refused;
    // A client may send before it has its answer; those bytes were queued without credit, so it is
    // given back as they are dropped.
    consume(s->id, s->to_target.size());
    s->to_target.clear();
    respond(*s, 502);
    co_return;
  }
  // The relay writes what each DATA frame brought: no waiting for more.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // Must be in place before the two relay tasks start, as both use it, and so that shut can close
  // it.
  s->target.emplace(std::move(socket));
  accept_stream(*s);
  asio::co_spawn(state_.ex, to_target(self, s), asio::detached);
  asio::co_spawn(state_.ex, from_target(self, s), asio::detached);
}

Task<void> Connection::to_target(std::shared_ptr<Connection> self, StreamPtr s) {
  while (!s->closed) {
    // Queued bytes are written before the client's end is looked at, so the half-close cannot
    // overtake them.
    if (!s->to_target.empty()) {
      // Taken out of the stream first: on_data_chunk may append to to_target while this write is
      // waiting.
      const std::string chunk = std::move(s->to_target);
      s->to_target.clear();
      const auto [failed, n] = co_await asio::async_write(*s->target, asio::buffer(chunk), kNoThrow);
      if (s->closed) co_return;
      // Credit goes back only after the write, so a slow target holds the client's window down.
      consume(s->id, chunk.size());
      // A target that stopped reading: later bytes are taken and dropped.
      if (failed) s->target_failed = true;
      // Goes round again even after a failure, so bytes queued meanwhile are credited too before
      // the task ends.
      continue;
    }
    if (s->client_ended || s->target_failed) {
      boost::system::error_code ignored;
      s->target->shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    co_await s->target_wake->wait();
  }
}

Task<void> Connection::from_target(std::shared_ptr<Connection> self, StreamPtr s) {
  std::string buf(kReadChunk, '\0');
  while (!s->closed) {
    // Reading stops at 256 KiB waiting, so the buffer exceeds that by less than one 16 KiB read.
    // read_body wakes this task as it drains.
    if (s->waiting() >= kTargetBacklog) {
      co_await s->backlog_wake->wait();
      continue;
    }
    const auto [failed, n] = co_await s->target->async_read_some(asio::buffer(buf), kNoThrow);
    if (s->closed) co_return;
    // A failed read is treated like the target's end: the client gets what is waiting and then a
    // normal end of the body.
    if (failed || n == 0) {
      s->target_ended = true;
      resume(*s);
      co_return;
    }
    s->to_client.append(buf.data(), n);
    resume(*s);
  }
}

void Connection::serve_udp(Stream& s) {
  s.kind = StreamKind::Udp;
  const auto open = [&](std::optional<udp::socket>& socket, const SocketAddr& local) {
    boost::system::error_code failed;
    socket.emplace(state_.ex);
    socket->open(local.ip.is_v4() ? udp::v4() : udp::v6(), failed);
    if (!failed) socket->bind(endpoint_of<udp::endpoint>(local), failed);
    // A family that cannot be opened, such as IPv6 on a host without it, is left empty; the stream
    // is served all the same.
    if (failed) socket.reset();
  };
  open(s.udp4, {IpAddr::v4(127, 0, 0, 1), 0});
  open(s.udp6, {*IpAddr::parse("::1"), 0});
  accept_stream(s);
  // The tasks need shared ownership, and the argument is only a reference, so the owner is taken
  // from the map. The sockets stay in the stream, which keeps the references passed below valid.
  const auto shared = stream(s.id);
  if (s.udp4) asio::co_spawn(state_.ex, from_udp(shared_from_this(), shared, *s.udp4), asio::detached);
  if (s.udp6) asio::co_spawn(state_.ex, from_udp(shared_from_this(), shared, *s.udp6), asio::detached);
}

// Every complete client frame: recorded, and its datagram sent on.
void Connection::take_frames(Stream& s) {
  // Bytes already parsed. They are erased once after the loop, so the spans in each frame stay
  // valid while it is handled.
  std::size_t at = 0;
  while (!s.closed) {
    ClientFrame f;
    const auto taken = take_client_frame(ConstByteSpan(s.frames).subspan(at), f);
    if (!taken) {
      // The framing is lost: nothing after this point can be read.
      state_.request_problem(s.record, taken.error());
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_PROTOCOL_ERROR);
      s.frames.clear();
      wake_->wake();
      return;
    }
    if (*taken == 0) break;
    at += *taken;
    TrustTunnelUdpPacket packet{
        index_, s.id, f.destination.to_string(), f.payload.size(), {f.head.begin(), f.head.end()}, {}};
    if (!f.source.ip.is_unspecified() || f.source.ip.is_v6() || f.source.port != 0)
      packet.problems.push_back("source " + f.source.to_string() + ", not zero");
    if (f.app != kAppName) packet.problems.push_back("application \"" + f.app + "\", not \"pelzan\"");
    auto& socket = f.destination.ip.is_v4() ? s.udp4 : s.udp6;
    // A datagram that cannot be sent on is still recorded below, with the reason.
    if (!f.destination.ip.is_loopback()) {
      packet.problems.push_back("destination not on loopback");
    } else if (!socket) {
      packet.problems.push_back("no loopback socket of the destination's family");
    } else {
      boost::system::error_code ignored;
      socket->send_to(asio::buffer(f.payload.data(), f.payload.size()), endpoint_of<udp::endpoint>(f.destination), 0,
                      ignored);
    }
    std::lock_guard lock(state_.mutex);
    state_.packets.push_back(std::move(packet));
  }
  s.frames.erase(s.frames.begin(), s.frames.begin() + static_cast<std::ptrdiff_t>(std::min(at, s.frames.size())));
}

Task<void> Connection::from_udp(std::shared_ptr<Connection> self, StreamPtr s, udp::socket& socket) {
  // Room for the largest datagram, so an answer is not cut short.
  base::Bytes buf(kMaxDatagram);
  while (!s->closed) {
    udp::endpoint from;
    const auto [failed, n] = co_await socket.async_receive_from(asio::buffer(buf), from, kNoThrow);
    if (s->closed) co_return;
    // Ends this family's task only; the other socket keeps answering.
    if (failed) co_return;
    // The datagram is read and then dropped whole. Pausing, as the TCP side does, would only move
    // the loss into the socket's buffer.
    if (s->waiting() >= kTargetBacklog) continue;
    const auto frame = server_frame(address_of(from), ConstByteSpan(buf).first(n));
    // Whole frames are appended, so answers of the two sockets never mix inside one, even if DATA
    // frames split them.
    s->to_client.append(frame.begin(), frame.end());
    resume(*s);
  }
}

int Connection::on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                              std::size_t len, void* user_data) {
  auto& c = of(user_data);
  const auto s = c.stream(id);
  // TCP bytes are only queued; to_target returns their credit after writing them.
  if (s && s->kind == StreamKind::Tcp && !s->target_failed) {
    s->to_target.append(reinterpret_cast<const char*>(data), len);
    s->target_wake->wake();
    return 0;
  }
  if (s && s->kind == StreamKind::Udp) {
    s->frames.insert(s->frames.end(), data, data + len);
    c.take_frames(*s);
  }
  // Datagrams have been dealt with by now, and bytes for refused, failed or unknown streams are
  // dropped. Both are credited at once, or they would use up the connection's window.
  c.consume(id, len);
  return 0;
}

int Connection::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user_data) {
  auto& c = of(user_data);
  const auto it = c.streams_.find(id);
  if (it == c.streams_.end()) return 0;
  // Tasks may still hold the stream, so it is shut before it leaves the map; that makes them stop.
  it->second->shut();
  c.streams_.erase(it);
  c.state_.streams_closed(c.index_, 1);
  return 0;
}

int Connection::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto& c = of(user_data);
  const auto s = c.stream(frame->hd.stream_id);
  // Waits until the answer's HEADERS is out, since a reset submitted together with it could go
  // first and discard the answer. The flag is cleared so this happens once.
  if (s && s->reset_after_answer && frame->hd.type == NGHTTP2_HEADERS) {
    s->reset_after_answer = false;
    nghttp2_submit_rst_stream(c.session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

int Connection::on_error(nghttp2_session*, int, const char* msg, std::size_t len, void* user_data) {
  of(user_data).state_.problem("h2: " + std::string(msg, len));
  return 0;
}

Task<void> serve(State& state, io::StreamConnPtr raw) {
  auto tls = co_await state.acceptor->accept(std::move(raw));
  if (!tls) {
    state.problem("tls: " + tls.error().message());
    co_return;
  }
  // The handshake takes time, and the destructor may have gone through the live connections by
  // now; one added later would not be ended.
  if (state.stopping) co_return;
  // A wrong protocol is only recorded; the connection is still tried as HTTP/2.
  if ((*tls)->alpn() != "h2") state.problem("tls: ALPN \"" + std::string((*tls)->alpn()) + "\", not h2");
  std::size_t index = 0;
  {
    std::lock_guard lock(state.mutex);
    index = state.stats.size();
    state.stats.emplace_back();
  }
  auto c = std::make_shared<Connection>(state, index, std::move(*tls));
  // No suspension lies between the entry in stats and this one, so a connection has the same index
  // in both.
  state.live.push_back(c);
  if (!c->start()) {
    state.problem("h2: session not made");
    c->end();
    co_return;
  }
  asio::co_spawn(state.ex, c->read_loop(c), asio::detached);
  asio::co_spawn(state.ex, c->write_loop(c), asio::detached);
}

Task<void> accept_loop(State& state) {
  const auto listener = state.listener;
  for (;;) {
    auto conn = co_await listener->accept();
    // Closing the listener makes the pending accept fail, which ends this loop.
    if (!conn || state.stopping) co_return;
    asio::co_spawn(state.ex, serve(state, std::move(conn->first)), asio::detached);
  }
}

// Runs `f` on the server's worker and waits for it.
template <class F>
void on_worker(State& state, F f) {
  // The lambda may refer to locals because this function waits for it. Called on the worker itself
  // it would wait forever, as the posted work could not run.
  std::promise<void> done;
  asio::post(state.ex, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace

TrustTunnelServer::TrustTunnelServer(TrustTunnelServerOptions options) : state_(std::make_unique<State>()) {
  auto& st = *state_;
  st.options = std::move(options);
  // The whole header value is compared, so it is built once here: user a with password b gives
  // "Basic YTpi".
  st.expected_authorization = "Basic " + base::base64_encode(st.options.username + ":" + st.options.password);
  auto acceptor = tls::stream::ServerTlsFactory(tls::keys::aws_lc_provider())
                      .build(read_file(st.options.cert_file), read_file(st.options.key_file), {"h2"}, "", "");
  if (!acceptor) throw std::runtime_error("trusttunnel test server: " + acceptor.error().message());
  // The built acceptor's configuration is copied to switch TLS 1.2 off, and a new acceptor is made
  // from the copy.
  auto config = (*acceptor)->config();
  config.tls12 = false;
  st.acceptor = std::make_shared<const tls::stream::ServerTlsAcceptor>(
      std::make_shared<const tls::handshake::ServerConfig>(std::move(config)));
  // One worker: the sessions, their streams and the records' writers all
  // run on one thread, so only the records need a lock.
  st.runtime = std::make_unique<TestRuntime>(1);
  st.ex = st.runtime->strand();
  // Port 0 lets the system choose a free port, which is read back below for port().
  auto listener = net::DefaultTcpListenFactory(st.ex).listen_tcp(SocketAddr{IpAddr::v4(127, 0, 0, 1), 0});
  if (!listener) throw std::runtime_error("trusttunnel test server: " + listener.error().message());
  st.listener = std::move(*listener);
  st.port = st.listener->local_addr()->port;
  // Comes last, when the fields the worker uses are set; port is not written again, so it can be
  // read without the lock.
  asio::co_spawn(st.ex, accept_loop(st), asio::detached);
}

TrustTunnelServer::~TrustTunnelServer() {
  auto& st = *state_;
  on_worker(st, [&] {
    // Set before the connections are ended, so a handshake that finishes later adds none.
    st.stopping = true;
    (void)st.listener->close();
    for (const auto& weak : st.live) {
      if (const auto c = weak.lock()) c->end();
    }
  });
  // The connections' tasks see their end on the worker; the runtime goes
  // once they are gone, so no task is cut off inside a step.
  const auto gone = [&] {
    bool all = true;
    on_worker(st, [&] {
      all = std::all_of(st.live.begin(), st.live.end(), [](const auto& weak) { return weak.expired(); });
    });
    return all;
  };
  // Waits up to 200 rounds of 10 ms, about two seconds, and then goes on even if a task is still
  // there.
  for (int i = 0; i < 200 && !gone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  st.runtime.reset();
}

std::uint16_t TrustTunnelServer::port() const { return state_->port; }

std::vector<TrustTunnelRequest> TrustTunnelServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<TrustTunnelUdpPacket> TrustTunnelServer::udp_packets() const {
  std::lock_guard lock(state_->mutex);
  return state_->packets;
}

std::vector<TrustTunnelConnectionStats> TrustTunnelServer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->stats;
}

std::size_t TrustTunnelServer::open_streams() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

std::size_t TrustTunnelServer::peak_open_streams() const {
  std::lock_guard lock(state_->mutex);
  return state_->peak;
}

// Lists request problems, then datagram problems, then those of connections, so the order is not
// that of time. The prefix is the stream id alone, which two connections may share.
std::vector<std::string> TrustTunnelServer::problems() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  for (const auto& r : state_->requests) {
    for (const auto& p : r.problems) out.push_back("stream " + std::to_string(r.stream) + ": " + p);
  }
  for (const auto& u : state_->packets) {
    for (const auto& p : u.problems) out.push_back("stream " + std::to_string(u.stream) + ": udp " + p);
  }
  out.insert(out.end(), state_->connection_problems.begin(), state_->connection_problems.end());
  return out;
}

void TrustTunnelServer::goaway(std::size_t connection) {
  on_worker(*state_, [&] {
    // An index never used, or a connection already gone, is ignored.
    if (connection >= state_->live.size()) return;
    if (const auto c = state_->live[connection].lock()) c->goaway();
  });
}

// Ends the connection at once, with no GOAWAY before it, so a test can see how a client takes a
// sudden loss.
void TrustTunnelServer::close(std::size_t connection) {
  on_worker(*state_, [&] {
    if (connection >= state_->live.size()) return;
    if (const auto c = state_->live[connection].lock()) c->end();
  });
}

}  // namespace vexa::testing
