/*
 * Runs many streams over one carrier as HTTP/2 requests, in both roles. client() and server() do
 * the handshake and wrap the connection in a session. On the client, open_stream sends a CONNECT
 * with the encoded stream request behind it; on the server, accept answers a request with status
 * 200 and hands it out as a Stream. Sessions and their streams share the connection object, and
 * destroying a session closes it.
 */
#include "mux/h2mux/session.hpp"

#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <array>
#include <string>

#include "h2/request_stream.hpp"
#include "mux/singmux_stream.hpp"
#include "net/fair_lock.hpp"
#include "proto/singmux/codec.hpp"
#include "stream/stream_io.hpp"

namespace vexa::mux::h2mux {

namespace asio = boost::asio;
using base::BaseError;
using base::fail;
using base::Result;

namespace {

constexpr h2::Settings kSettings{kWindow, kWindow, kMaxStreams, kMaxFrame};

// The result is built from text alone, so a caller cannot tell from it what kind of error `e` was.
BaseError message(std::string_view what, const BaseError& e) { return base::message(std::string(what) + e.message()); }

class Client final : public MuxClientSession {
 public:
  explicit Client(std::shared_ptr<h2::Connection> conn) : conn_(std::move(conn)) {}
  // Opened streams hold the connection too, so letting go of this pointer would not end it while
  // one lives; hence the explicit close.
  ~Client() override { conn_->close(); }

  io::Task<Result<io::StreamConnPtr>> open_stream(base::ConstByteSpan dest, bool udp, bool packet_addr) override {
    if (!conn_->usable()) co_return fail(base::message("singmux open_stream poll_ready: connection closed"));
    // The stream request rides behind the head, in the same write.
    const auto request = proto::singmux::encode_stream_request(dest, udp, packet_addr);
    auto opened = conn_->open_request({{":method", "CONNECT"}, {":authority", "localhost"}}, request, false);
    if (!opened) co_return fail(message("singmux send_request: ", opened.error()));
    h2::StreamLinks links{conn_, nullptr, conn_->local_addr(), conn_->remote_addr(), false};
    // Only the stream is moved out of `opened`; its `queued` count is still needed below.
    io::StreamConnPtr sub =
        std::make_unique<h2::RequestStreamConn>(h2::kSingMuxStream, std::move(opened->stream), std::move(links));
    // A peer whose streams start with a small window takes the rest later.
    if (opened->queued < request.size()) {
      // With a request of 20 bytes of which 8 were queued, the last 12 go out here, before the
      // caller can write data of its own.
      const auto rest = base::ConstByteSpan(request).subspan(opened->queued);
      if (auto sent = co_await stream::write_all(*sub, rest); !sent) co_return fail(std::move(sent.error()));
    }
    co_return std::make_unique<SingMuxResponseReader>(std::move(sub));
  }

  bool is_closed() const override { return !conn_->usable(); }
  void close() override { conn_->close(); }

 private:
  std::shared_ptr<h2::Connection> conn_;
};

// One accepted request stream: its body is what we read, our response body
// what we write.
class Stream final : public io::StreamConn, public io::CloseWrite {
 public:
  // The addresses are read through the member conn_, since the parameter has been moved from by
  // then. This needs conn_ declared ahead of local_ and remote_.
  Stream(h2::StreamPtr stream, std::shared_ptr<h2::Connection> conn)
      : stream_(std::move(stream)),
        conn_(std::move(conn)),
        local_(conn_->local_addr()),
        remote_(conn_->remote_addr()) {}

  io::Task<Result<std::size_t>> read(base::ByteSpan out) override {
    // One reader at a time; the waiting coroutine is started only when the lock is taken.
    auto held = recv_lock_.try_lock();
    if (!held) held.emplace(co_await recv_lock_.lock());
    // Zero for an empty `out` is not the end of the body, and ended_ stays as it was. After the
    // end, the stream is not asked again.
    if (ended_ || out.empty()) co_return 0;
    auto n = co_await stream_->read_body(out);
    if (!n) co_return fail(message("h2mux recv: ", n.error()));
    if (*n == 0) ended_ = true;
    co_return *n;
  }

  io::Task<Result<>> read_buffer(base::Buffer& buf) override {
    // A full buffer must return here: read would give 0 for the empty span, which is taken for end
    // of stream below.
    if (buf.free_len() == 0) co_return Result<>{};
    auto n = co_await read(buf.free_bytes());
    if (!n) co_return fail(n.error());
    if (*n == 0) co_return fail(BaseError::eof());
    buf.extend(*n);
    co_return Result<>{};
  }

  io::Task<Result<std::size_t>> write(base::ConstByteSpan in) override {
    if (in.empty()) co_return 0;
    auto held = send_lock_.try_lock();
    if (!held) held.emplace(co_await send_lock_.lock());
    const std::array<base::ConstByteSpan, 1> parts{in};
    // When this refuses, send_body starts again from the first byte of `in`, so a refusal has to
    // mean that nothing was queued.
    if (stream_->try_send_parts(parts, false)) co_return in.size();
    if (auto sent = co_await h2::send_body(*stream_, in, false, "h2mux"); !sent) co_return fail(sent.error());
    co_return in.size();
  }

  // The buffer joins the stream's queue as it is, nothing copied.
  io::Task<Result<>> write_buffer(base::Buffer buf) override {
    if (buf.empty()) co_return Result<>{};
    auto held = send_lock_.try_lock();
    if (!held) held.emplace(co_await send_lock_.lock());
    std::array<base::Buffer, 1> bufs{std::move(buf)};
    co_return co_await h2::send_body_buffers(*stream_, bufs, "h2mux");
  }

  io::Task<Result<>> close_write() override {
    // A write holds this lock until its bytes are handed over, so the end mark cannot overtake
    // them.
    auto held = co_await send_lock_.lock();
    if (auto sent = stream_->send_data({}, true); !sent) co_return fail(message("h2mux close_write: ", sent.error()));
    co_return Result<>{};
  }

  // The stream ends with close_write or when it is let go.
  Result<> close() override { return {}; }
  std::optional<base::SocketAddr> local_addr() const override { return local_; }
  std::optional<base::SocketAddr> remote_addr() const override { return remote_; }
  Result<> set_deadline(io::OptDuration) override { return {}; }
  Result<> set_read_deadline(io::OptDuration) override { return {}; }
  Result<> set_write_deadline(io::OptDuration) override { return {}; }
  io::CloseWrite* as_close_write() override { return this; }

 private:
  h2::StreamPtr stream_;
  std::shared_ptr<h2::Connection> conn_;  // streams fail once it goes
  std::optional<base::SocketAddr> local_;
  std::optional<base::SocketAddr> remote_;
  // Two locks, so that a read waiting for the peer does not hold up a write. recv_lock_ also
  // guards ended_.
  net::FairLock recv_lock_;
  net::FairLock send_lock_;
  bool ended_ = false;
};

class Server final : public MuxServerSession {
 public:
  explicit Server(std::shared_ptr<h2::Connection> conn) : conn_(std::move(conn)) {}
  ~Server() override { conn_->close(); }

  io::Task<std::optional<io::StreamConnPtr>> accept() override {
    // Held while waiting for a request and answering it, so concurrent callers take turns.
    auto held = accept_lock_.try_lock();
    if (!held) held.emplace(co_await accept_lock_.lock());
    for (;;) {
      auto stream = co_await conn_->accept();
      if (!stream) co_return std::nullopt;
      // A head that cannot go out costs that request alone.
      if (!(*stream)->respond({{":status", "200"}}, false)) continue;
      // The stream gets its own share of the connection, which keeps the object alive but not open
      // once the session is gone.
      co_return std::make_unique<Stream>(std::move(*stream), conn_);
    }
  }

  void close() override { conn_->close(); }

 private:
  std::shared_ptr<h2::Connection> conn_;
  net::FairLock accept_lock_;
};

}  // namespace

io::Task<Result<std::shared_ptr<MuxClientSession>>> client(io::StreamConnPtr carrier) {
  auto conn = co_await h2::Connection::handshake(h2::Role::Client, std::move(carrier), kSettings);
  if (!conn) co_return fail(message("singmux h2 handshake: ", conn.error()));
  co_return std::make_shared<Client>(std::shared_ptr<h2::Connection>(std::move(*conn)));
}

io::Task<Result<std::shared_ptr<MuxServerSession>>> server(io::StreamConnPtr carrier) {
  auto conn = co_await h2::Connection::handshake(h2::Role::Server, std::move(carrier), kSettings);
  if (!conn) co_return fail(std::move(conn.error()));
  co_return std::make_shared<Server>(std::shared_ptr<h2::Connection>(std::move(*conn)));
}

}  // namespace vexa::mux::h2mux
