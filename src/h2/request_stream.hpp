// A stream connection over one HTTP/2 request stream, the shape every
// HTTP/2 carrier shares (gun, h2, TrustTunnel, XHTTP): writes become the
// request body, reads give the response body.
//
// The send and the receive half each sit behind a first-come lock, so one
// reader and one writer may run at once. The first read waits for the
// response head (and is the only one that may: abandoning it leaves every
// later read failing). A DATA chunk gives its bytes back to the peer's
// windows as soon as a read takes it. A write completes once all its bytes
// are handed to the layer, never in part. close_write() ends the request
// body and leaves the response to read. close() ends the body from a task
// of its own and keeps the stream 50 ms longer, so that what was written
// gets out; then reads end, those waiting too (a relay closes one side to
// end the other direction), and dropping the connection does the rest. A
// connection object dropped after its close lets the stream go as soon as
// the stream is closed both ways: nothing is left to get out then, and
// nobody can read; until then, what the peer still sends is not kept (its
// share of the windows is held as before).
//
// What differs from carrier to carrier is a policy: the framing (gun
// messages or the bytes as they are), which response status passes, and
// the prefix of the error texts.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "h2/connection.hpp"

namespace vexa::h2 {

namespace asio = boost::asio;

enum class Framing : std::uint8_t { Raw, Gun };
enum class StatusRule : std::uint8_t { Any, Exactly200, Success };

struct StreamPolicy {
  std::string_view prefix;  // "gun", "h2", "trusttunnel", "xhttp", ...
  Framing framing = Framing::Raw;
  StatusRule status = StatusRule::Any;
  // An empty read gives 0 at once, without waiting for the head.
  bool empty_read_at_once = false;
  // What stands between the prefix and the number of a refused status.
  std::string_view status_text = ": unexpected status code: ";
  // How long the first read waits for the response head; zero: no limit.
  // A read that gives up leaves the head to nobody.
  std::chrono::milliseconds response_timeout{0};
};

inline constexpr StreamPolicy kGunStream{"gun", Framing::Gun, StatusRule::Any, false};
inline constexpr StreamPolicy kH2Stream{"h2", Framing::Raw, StatusRule::Any, true};
inline constexpr StreamPolicy kTrustTunnelStream{"trusttunnel", Framing::Raw, StatusRule::Exactly200, false};
// XHTTP: the one POST of stream-one (any 2xx) and the download GET of the
// other modes (200 only).
inline constexpr StreamPolicy kXhttpStream{"xhttp", Framing::Raw, StatusRule::Success, true};
inline constexpr StreamPolicy kXhttpDownload{"xhttp", Framing::Raw, StatusRule::Exactly200, true};
// sing-mux h2mux: every multiplexed stream a CONNECT answered with 200.
inline constexpr StreamPolicy kSingMuxStream{"singmux", Framing::Raw,           StatusRule::Exactly200,
                                             true,      ": unexpected status ", std::chrono::seconds(5)};

// How long a closed stream stays, its body ended, before it is let go.
inline constexpr std::chrono::milliseconds kCloseLinger{50};

// What a stream connection runs once when it goes: `release(owner)`, the
// owner held until then. Kept in the object itself, in three words: a block
// of its own would cost every stream of a pool one allocation more.
struct StreamTicket {
  StreamTicket(std::nullptr_t = nullptr) {}  // none
  StreamTicket(void (*r)(void*), std::shared_ptr<void> o) : release(r), owner(std::move(o)) {}
  // Moved, never copied: it runs once.
  StreamTicket(StreamTicket&& other) noexcept
      : release(std::exchange(other.release, nullptr)), owner(std::move(other.owner)) {}
  StreamTicket& operator=(StreamTicket&& other) noexcept {
    release = std::exchange(other.release, nullptr);
    owner = std::move(other.owner);
    return *this;
  }
  void (*release)(void*) = nullptr;
  std::shared_ptr<void> owner;
};

struct StreamLinks {
  // What the stream rides on (its connection, a pool entry), held until the
  // stream is let go, the linger after close included.
  std::shared_ptr<void> carrier;
  // Run when the connection object goes, and not before (a pool's count
  // of the streams in use).
  StreamTicket ticket;
  std::optional<base::SocketAddr> local;
  std::optional<base::SocketAddr> remote;
  // The carrier is let go when the linger after close is over, even while
  // the connection object lives on (a carrier that is this stream's alone).
  bool release_carrier_on_close = false;
  // The response head was taken (and its status passed) before the stream
  // was handed over: reads go straight to the body.
  bool response_taken = false;
};

// Hands all of `bytes` to `stream` as body, a window grant at a time, then
// ends the body when `end_stream`. Failures read "{prefix} send capacity:
// ..." and "{prefix} send_data: ..."; a stream that can send no more is
// Closed.
io::Task<Result<>> send_body(Stream& stream, base::ConstByteSpan bytes, bool end_stream, std::string_view prefix);
// The same for the concatenation of `parts`.
io::Task<Result<>> send_body_parts(Stream& stream, std::span<const base::ConstByteSpan> parts, bool end_stream,
                                   std::string_view prefix);
// Queues each of `bufs` whole as body, nothing copied, once the stream has
// room, the body ended after them when `end_stream`; the texts as
// send_body's.
io::Task<Result<>> send_body_buffers(Stream& stream, std::span<base::Buffer> bufs, std::string_view prefix,
                                     bool end_stream = false);

class RequestStreamConn final : public io::StreamConn, public io::CloseWrite {
 public:
  // The close task and the response watch run on the stream's connection.
  // `policy` is kept by reference: one of the constants above, or another
  // that outlives the stream (its linger after close included).
  RequestStreamConn(const StreamPolicy& policy, StreamPtr stream, StreamLinks links);
  ~RequestStreamConn() override;

  io::Task<Result<std::size_t>> read(base::ByteSpan out) override;
  io::Task<Result<>> read_buffer(base::Buffer& buf) override;
  io::Task<Result<>> wait_readable() override;
  // The stream's own, while no reader runs, nothing taken from the stream
  // waits here and the stream has nothing to read yet.
  io::ParkedReadable* parked_readable() override;
  io::Task<Result<std::size_t>> write(base::ConstByteSpan in) override;
  io::Task<Result<>> write_buffer(base::Buffer buf) override;
  Result<> close() override;
  std::optional<base::SocketAddr> local_addr() const override;
  std::optional<base::SocketAddr> remote_addr() const override;
  Result<> set_deadline(io::OptDuration) override { return {}; }
  Result<> set_read_deadline(io::OptDuration) override { return {}; }
  Result<> set_write_deadline(io::OptDuration) override { return {}; }
  io::CloseWrite* as_close_write() override { return this; }
  io::Task<Result<>> close_write() override;

  // For a request whose answer nobody reads (the upload half of a carrier
  // that reads elsewhere): a task of its own takes the response. A passing
  // one ends the task, its body given back to the windows as it comes (an
  // idle upload keeps no task); a failed response or a status the policy
  // refuses resets the stream (CANCEL) after the write in progress, its
  // body drained first. Reads on this connection then wait for the watch.
  void watch_response();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  StreamTicket ticket_;
  // The links' addresses, where they are not those of the stream's own
  // connection (most often they are, and the stream keeps no copy).
  struct Addresses {
    std::optional<base::SocketAddr> local;
    std::optional<base::SocketAddr> remote;
  };
  std::unique_ptr<const Addresses> addresses_;
  std::atomic<bool> closed_{false};
  bool watched_ = false;  // set before the connection is handed out
};

}  // namespace vexa::h2
