// ExtendedConnIo: any StreamConn as an Asio AsyncReadStream and
// AsyncWriteStream, so that Asio-based code (asio::ssl, Beast's HTTP
// reader and writer, asio::async_read/async_write) runs over every kind of
// connection of the system, not only over kernel sockets.
//
// Reads always ask the connection for up to 32 KiB into a pooled buffer
// taken for that read and given back once its bytes are handed out; what
// does not fit the caller's buffers is served from memory by later reads
// without touching the connection. End of data is asio::error::eof; other failures are mapped by
// into_io_error.
//
// The usual Asio rules apply: at most one read, one write and one shutdown
// outstanding at a time, all initiated from the adapter's executor (the
// owner's strand). Destroying the adapter cancels what is in flight; the
// connection is released once those operations have unwound.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "io/conn.hpp"

namespace vexa::io {

namespace asio = boost::asio;
using boost::system::error_code;

// The category of connection errors that have no system error number
// (protocol messages, "context canceled", "no support", ...). The display
// text of such an error is kept with its code: fixed texts by value, all
// others in a process-wide ring of 1024 recent texts whose codes carry the
// ring slot and its generation, so a code's message() gives its text until
// 1024 newer texts have been recorded, and a generic text after that. The
// memory held stays bounded whatever the number of errors.
const boost::system::error_category& conn_error_category();

// Eof -> asio::error::eof, Closed -> connection_reset, Timeout -> timed_out,
// Io with a system error number -> that number in the system category;
// everything else -> conn_error_category() with its display text.
error_code into_io_error(const io::BaseError& error);

class ExtendedConnIo {
 public:
  using executor_type = asio::any_io_executor;

  // `ex` is where the connection's operations run: the owner's strand.
  ExtendedConnIo(executor_type ex, io::StreamConnPtr conn);
  ExtendedConnIo(ExtendedConnIo&&) noexcept = default;
  ExtendedConnIo& operator=(ExtendedConnIo&& other) noexcept;
  ~ExtendedConnIo();

  executor_type get_executor() const noexcept;
  // The bottom of a layered stream (asio::ssl::stream asks for it).
  using lowest_layer_type = ExtendedConnIo;
  lowest_layer_type& lowest_layer() noexcept { return *this; }
  const lowest_layer_type& lowest_layer() const noexcept { return *this; }
  // Taken from the connection at construction.
  std::optional<io::SocketAddr> local_addr() const;
  std::optional<io::SocketAddr> remote_addr() const;
  // Aborts the connection (io::StreamConn::abort): for a reader that has
  // refused what is arriving.
  void abort();

  // Completes with (error_code, bytes). A sequence with no room completes at
  // once with 0 bytes and starts no read.
  template <class MutableBufferSequence, class Token = asio::default_completion_token_t<executor_type>>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token = {}) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, MutableBufferSequence b) { start_read(std::move(handler), std::move(b)); }, token,
        buffers);
  }

  // Completes with (error_code, bytes written), which may be fewer than
  // offered. Empty buffers complete at once with 0 without touching the
  // connection.
  template <class ConstBufferSequence, class Token = asio::default_completion_token_t<executor_type>>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token = {}) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, ConstBufferSequence b) { start_write(std::move(handler), b); }, token, buffers);
  }

  // Finishes a write in flight, then shuts the write direction down
  // (close_write), or closes the connection when it cannot do that alone.
  // Done once: later shutdowns succeed at once.
  template <class Token = asio::default_completion_token_t<executor_type>>
  auto async_shutdown(Token&& token = {}) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto handler) {
          launch(std::move(handler), Op::Shutdown, shutdown_step(state_),
                 [](auto h, error_code ec) { std::move(h)(ec); });
        },
        token);
  }

 private:
  struct State;
  enum class Op { Read, Write, Shutdown };
  using WriteOutcome = std::pair<error_code, std::size_t>;

  static io::Task<error_code> read_step(std::shared_ptr<State> s);
  static io::Task<WriteOutcome> write_step(std::shared_ptr<State> s, io::ConstByteSpan bytes, io::Buffer gathered);
  static io::Task<error_code> shutdown_step(std::shared_ptr<State> s);

  static asio::cancellation_signal& signal_of(State& s, Op op);
  // Bytes received and not yet handed out (empty: the next read asks the
  // connection), and their consumption.
  static io::ConstByteSpan pending_bytes(const State& s);
  static void consume(State& s, std::size_t n);
  static void drop_pending(State& s);
  static void begin_write(State& s);
  static error_code from_exception(std::exception_ptr e);

  template <class Handler, class Buffers>
  void start_read(Handler handler, Buffers buffers) {
    if (asio::buffer_size(buffers) == 0) return complete_now(std::move(handler), error_code(), 0);
    if (auto held = pending_bytes(*state_); !held.empty()) {
      const std::size_t n = asio::buffer_copy(buffers, asio::buffer(held.data(), held.size()));
      consume(*state_, n);
      return complete_now(std::move(handler), error_code(), n);
    }
    launch(std::move(handler), Op::Read, read_step(state_), [s = state_, buffers](auto h, error_code ec) {
      std::size_t n = 0;
      if (ec) {
        drop_pending(*s);
      } else {
        const auto held = pending_bytes(*s);
        n = asio::buffer_copy(buffers, asio::buffer(held.data(), held.size()));
        consume(*s, n);
      }
      std::move(h)(ec, n);
    });
  }

  template <class Handler, class Buffers>
  void start_write(Handler handler, const Buffers& buffers) {
    const std::size_t total = asio::buffer_size(buffers);
    if (total == 0) return complete_now(std::move(handler), error_code(), 0);
    io::ConstByteSpan bytes;
    io::Buffer gathered;
    // A single buffer is written in place (the caller keeps it alive until
    // completion); a sequence of several is gathered once so that one write
    // carries them instead of one small segment each.
    std::size_t non_empty = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      if (++non_empty == 1) bytes = {static_cast<const std::uint8_t*>(b.data()), b.size()};
    }
    if (non_empty > 1) {
      gathered = io::Buffer::with_size(std::min<std::size_t>(total, kGatherLimit));
      auto room = gathered.free_bytes();
      gathered.extend(asio::buffer_copy(asio::buffer(room.data(), room.size()), buffers));
      bytes = gathered.data();
    }
    begin_write(*state_);
    launch(std::move(handler), Op::Write, write_step(state_, bytes, std::move(gathered)),
           [](auto h, WriteOutcome r) { std::move(h)(r.first, r.second); });
  }

  template <class Handler, class... Args>
  void complete_now(Handler handler, Args... args) {
    asio::post(get_executor(), asio::append(std::move(handler), args...));
  }

  // Runs `step` on the adapter's executor and hands its outcome to `finish`
  // on the handler's executor. Cancellation from the handler's slot, and
  // destruction of the adapter, reach the step through the operation's
  // signal.
  template <class Handler, class Outcome, class Finish>
  void launch(Handler handler, Op op, io::Task<Outcome> step, Finish finish) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([s = state_, op](asio::cancellation_type type) { signal_of(*s, op).emit(type); });
    }
    auto ex = asio::get_associated_executor(handler, get_executor());
    asio::co_spawn(
        get_executor(), std::move(step),
        asio::bind_cancellation_slot(signal_of(*state_, op).slot(),
                                     asio::bind_executor(ex, [h = std::move(handler), slot, finish = std::move(finish)](
                                                                 std::exception_ptr e, Outcome outcome) mutable {
                                       if (slot.is_connected()) slot.clear();
                                       if (e) {
                                         if constexpr (std::is_same_v<Outcome, WriteOutcome>) {
                                           outcome = {from_exception(e), 0};
                                         } else {
                                           outcome = from_exception(e);
                                         }
                                       }
                                       finish(std::move(h), std::move(outcome));
                                     })));
  }

  static constexpr std::size_t kGatherLimit = 32768;

  std::shared_ptr<State> state_;
};

}  // namespace vexa::io
