/*
 * Lets a StreamConn serve callers that expect Boost.Asio error codes and cancellation signals. The
 * read, write and shutdown steps are coroutines that each hold the shared State, so it outlives
 * the adapter while a step is still running. A read leaves its bytes in State's buffer, from which
 * they are handed out and consumed; a shutdown first waits for the write in flight. Connection
 * errors become error codes on the way out, and those without a code of their own have their text
 * kept in a process-wide ring. State has no lock, so the steps of one adapter must not run in
 * parallel.
 */
#include "io/ext_io.hpp"
#include "io/ext_io_read.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <array>
#include <mutex>
#include <string>

#include "io/waker.hpp"

namespace vexa::io {
namespace {

using base::BaseError;

// Codes below kRingBase are fixed texts; the rest index the text ring.
enum FixedCode : int { kCanceled = 1, kNotSupport = 2, kShortBuffer = 3 };
constexpr int kRingBits = 10;
constexpr std::size_t kRingSize = std::size_t{1} << kRingBits;
constexpr int kRingBase = 1 << kRingBits;
// A ring code is the generation shifted left by 10 bits, with the slot in the low 10. Generations
// stay below 2^21, so the largest code, (2^21 - 1) * 1024 + 1023, is 2^31 - 1 and still fits a
// positive int.
constexpr std::uint32_t kGenerationLimit = std::uint32_t{1} << (31 - kRingBits);

// Remembers the latest 1024 error texts, since an error code can carry only an int. The first text
// gets generation 1 in slot 0, code 1024; the 1025th reuses slot 0 with generation 2, code 2048,
// and from then on looking up 1024 yields the fallback text instead of a stranger's message.
class TextRing {
 public:
  int record(std::string text) {
    std::lock_guard lock(mutex_);
    Entry& e = entries_[next_];
    // Generations start at 1, so no ring code falls into the fixed range.
    e.generation = e.generation + 1 >= kGenerationLimit ? 1 : e.generation + 1;
    e.text = std::move(text);
    const int code = static_cast<int>(e.generation << kRingBits | next_);
    next_ = (next_ + 1) % kRingSize;
    return code;
  }

  std::string lookup(int code) const {
    const auto slot = static_cast<std::size_t>(code) & (kRingSize - 1);
    const auto generation = static_cast<std::uint32_t>(code) >> kRingBits;
    std::lock_guard lock(mutex_);
    if (entries_[slot].generation == generation) return entries_[slot].text;
    return "connection error (text no longer kept)";
  }

 private:
  struct Entry {
    std::uint32_t generation = 0;
    std::string text;
  };
  mutable std::mutex mutex_;
  std::array<Entry, kRingSize> entries_;
  std::size_t next_ = 0;
};

TextRing& text_ring() {
  static TextRing* ring = new TextRing();  // codes may be read during exit
  return *ring;
}

class ConnErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "vexa.conn"; }
  std::string message(int code) const override {
    switch (code) {
      case kCanceled: return BaseError::canceled().message();
      case kNotSupport: return BaseError::not_support().message();
      case kShortBuffer: return BaseError::short_buffer().message();
      default: break;
    }
    // Ring lookups must stay at 1024 or above: a smaller code has generation 0, which would match
    // a slot not yet used and return its empty text.
    if (code < kRingBase) return "connection error";
    return text_ring().lookup(code);
  }
};

error_code conn_code(int value) { return error_code(value, conn_error_category()); }

}  // namespace

// Error codes compare equal only within the same category object, so all of them share this one
// instance.
const boost::system::error_category& conn_error_category() {
  static const ConnErrorCategory* category = new ConnErrorCategory();  // codes may outlive static destruction
  return *category;
}

// Errors without a code of their own, including an Io error that has no OS code, are recorded as
// text. Each such call takes a new ring slot, so two errors with the same text get different codes
// and must not be compared by value.
error_code into_io_error(const io::BaseError& error) {
  switch (error.kind()) {
    case BaseError::Kind::Eof: return asio::error::eof;
    case BaseError::Kind::Closed: return asio::error::connection_reset;
    case BaseError::Kind::Timeout: return asio::error::timed_out;
    case BaseError::Kind::Canceled: return conn_code(kCanceled);
    case BaseError::Kind::NotSupport: return conn_code(kNotSupport);
    case BaseError::Kind::ShortBuffer: return conn_code(kShortBuffer);
    case BaseError::Kind::Io:
      if (auto os = error.io_error()->raw_os_error()) return error_code(*os, boost::system::system_category());
      break;
    case BaseError::Kind::Message:
    case BaseError::Kind::Extended: break;
  }
  return conn_code(text_ring().record(error.message()));
}

struct ExtendedConnIo::State {
  State(executor_type e, io::StreamConnPtr c) : ex(std::move(e)), conn(std::move(c)) {}

  executor_type ex;
  io::SharedStreamConn conn;
  std::optional<io::SocketAddr> local;
  std::optional<io::SocketAddr> remote;

  // data() holds what was received and not yet handed out. Taken from the
  // pool for each read of the connection and given back once drained, so
  // an adapter waiting on an idle peer holds none.
  io::Buffer read_buf;

  bool write_in_flight = false;
  error_code write_error;  // of the latest write, for a shutdown that waited on it
  io::WakerPtr write_done = io::make_waker();

  enum class Shutdown { NotStarted, InProgress, Done };
  Shutdown shutdown = Shutdown::NotStarted;
  io::WakerPtr shutdown_done = io::make_waker();

  asio::cancellation_signal read_signal;
  asio::cancellation_signal write_signal;
  asio::cancellation_signal shutdown_signal;
};

ExtendedConnIo::ExtendedConnIo(executor_type ex, io::StreamConnPtr conn) {
  // Read while conn is still owned here; the next statement moves it into the state.
  auto local = conn->local_addr();
  auto remote = conn->remote_addr();
  state_ = std::make_shared<State>(std::move(ex), std::move(conn));
  state_->local = local;
  state_->remote = remote;
}

ExtendedConnIo& ExtendedConnIo::operator=(ExtendedConnIo&& other) noexcept {
  if (this != &other) {
    // Takes over the current state so that its destructor cancels the operations still running on
    // it, once state_ already holds the new one.
    ExtendedConnIo old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

ExtendedConnIo::~ExtendedConnIo() {
  // A moved-from adapter has no state and nothing to cancel.
  if (!state_) return;
  state_->read_signal.emit(asio::cancellation_type::terminal);
  state_->write_signal.emit(asio::cancellation_type::terminal);
  state_->shutdown_signal.emit(asio::cancellation_type::terminal);
}

ExtendedConnIo::executor_type ExtendedConnIo::get_executor() const noexcept { return state_->ex; }
std::optional<io::SocketAddr> ExtendedConnIo::local_addr() const { return state_->local; }
std::optional<io::SocketAddr> ExtendedConnIo::remote_addr() const { return state_->remote; }

void ExtendedConnIo::abort() {
  if (state_) (void)state_->conn->abort();
}

asio::cancellation_signal& ExtendedConnIo::signal_of(State& s, Op op) {
  switch (op) {
    case Op::Read: return s.read_signal;
    case Op::Write: return s.write_signal;
    case Op::Shutdown: break;
  }
  return s.shutdown_signal;
}

io::ConstByteSpan ExtendedConnIo::pending_bytes(const State& s) { return s.read_buf.data(); }

// n must not exceed the pending bytes. Draining the last of them gives the buffer up at once.
void ExtendedConnIo::consume(State& s, std::size_t n) {
  s.read_buf.advance(n);
  if (s.read_buf.empty()) drop_pending(s);
}

void ExtendedConnIo::drop_pending(State& s) { s.read_buf = io::Buffer(); }

// Must come before write_step, which only clears the flag: a shutdown that starts before the
// write's coroutine runs then still waits for it. Clearing the error keeps an older failure from
// being reported as this write's.
void ExtendedConnIo::begin_write(State& s) {
  s.write_in_flight = true;
  s.write_error.clear();
}

// Keeps the code of a system_error; whatever else was thrown reads as operation_aborted. The
// pointer must hold an exception.
error_code ExtendedConnIo::from_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code();
  } catch (...) {
  }
  return asio::error::operation_aborted;
}

// Replaces read_buf, so it may run only once the earlier bytes are consumed; leftovers would be
// lost. On success at least one byte is pending.
io::Task<error_code> ExtendedConnIo::read_step(std::shared_ptr<State> s) {
  for (;;) {
    s->read_buf = io::Buffer::with_size(kConnIoReadChunk);
    auto r = co_await s->conn->read_buffer(s->read_buf);
    if (!r) {
      drop_pending(*s);
      // End of data is the stream's normal end, not a failure.
      co_return r.error().is(BaseError::Kind::Eof) ? error_code(asio::error::eof) : into_io_error(r.error());
    }
    // A success that brought nothing: ask again rather than report an
    // empty read, which callers would take for the end of data.
    if (!s->read_buf.empty()) co_return error_code();
  }
}

// gathered is not read here: as a coroutine parameter it lives until the write ends, which keeps
// memory that bytes may point into alive. The count returned is the connection's own and may be
// less than was asked for.
io::Task<ExtendedConnIo::WriteOutcome> ExtendedConnIo::write_step(std::shared_ptr<State> s, io::ConstByteSpan bytes,
                                                                  io::Buffer gathered) {
  // Runs on every way out, exceptions included, so a waiting shutdown is never left hanging. A
  // write that ends by exception leaves write_error clear, and the shutdown then goes ahead.
  struct Done {
    State& s;
    ~Done() {
      s.write_in_flight = false;
      s.write_done->wake();
    }
  } done{*s};
  auto r = co_await s->conn->write(bytes);
  if (!r) {
    s->write_error = into_io_error(r.error());
    co_return WriteOutcome{s->write_error, 0};
  }
  co_return WriteOutcome{error_code(), *r};
}

io::Task<error_code> ExtendedConnIo::shutdown_step(std::shared_ptr<State> s) {
  // Only a write still running at this point can stop the shutdown; the failure of one that had
  // already ended is not looked at.
  if (s->write_in_flight) {
    while (s->write_in_flight) co_await s->write_done->wait();
    // The write this shutdown waited for failed: report it and leave the
    // shutdown to a later call.
    if (s->write_error) co_return s->write_error;
  }
  using Shutdown = State::Shutdown;
  // A second caller waits for the first and reports success even if that attempt failed; the error
  // goes to the first caller alone.
  if (s->shutdown == Shutdown::InProgress) {
    while (s->shutdown != Shutdown::Done) co_await s->shutdown_done->wait();
    co_return error_code();
  }
  if (s->shutdown == Shutdown::Done) co_return error_code();
  s->shutdown = Shutdown::InProgress;
  // Done even when cancelled: a shutdown is attempted once.
  struct Finish {
    State& s;
    ~Finish() {
      s.shutdown = State::Shutdown::Done;
      s.shutdown_done->wake();
    }
  } finish{*s};
  io::Result<> r;
  if (io::CloseWrite* half = s->conn->as_close_write()) {
    r = co_await half->close_write();
  } else {
    // Without a half-close the whole connection is closed, which ends its read side too.
    r = s->conn->close();
  }
  co_return r ? error_code() : into_io_error(r.error());
}

}  // namespace vexa::io
