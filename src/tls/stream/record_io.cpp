#include "tls/stream/record_io.hpp"

#include <array>
#include <span>
#include <utility>

#include "io/kernel_write.hpp"

namespace vexa::tls::stream {

using base::BaseError;
using base::IoError;
using base::IoErrorKind;

namespace {

BaseError write_zero() { return BaseError::from_io(IoError::with_message(IoErrorKind::WriteZero, "write zero")); }

}  // namespace

BaseError engine_error(const codec::TlsError& error) {
  return BaseError::from_io(IoError::with_message(IoErrorKind::InvalidData, error.message()));
}

class RecordIo::WriteTurn {
 public:
  explicit WriteTurn(RecordIo& io) : io_(io) { io_.writing_ = true; }
  WriteTurn(const WriteTurn&) = delete;
  WriteTurn& operator=(const WriteTurn&) = delete;
  ~WriteTurn() {
    io_.writing_ = false;
    io_.write_idle_->wake();
  }

 private:
  RecordIo& io_;
};

RecordIo::RecordIo(handshake::EngineConnection connection, io::StreamConnPtr inner)
    : connection_(std::move(connection)), inner_(std::move(inner)) {}

io::Task<> RecordIo::wait_write_turn() {
  while (writing_) co_await write_idle_->wait();
}

RecordIo::Front RecordIo::front_records(Slices& slices) {
  const std::size_t count = connection_.common().sendable_tls.front_slices(slices);
  const std::span<const base::ConstByteSpan> records(slices.data(), count);
  std::size_t len = 0;
  for (base::ConstByteSpan record : records) len += record.size();
  return Front{records, len};
}

io::Task<Result<RecordIo::Sent>> RecordIo::write_front() {
  Slices slices;
  const Front front = front_records(slices);
  auto written = co_await inner_->write_gathered(front.records);
  if (!written) co_return base::fail(std::move(written.error()));
  // Appends made meanwhile went behind the slices written.
  connection_.common().sendable_tls.consume_across(*written);
  co_return Sent{*written, *written == front.len};
}

Result<bool> RecordIo::send_now(io::KernelStream& socket) {
  while (connection_.wants_write()) {
    Slices slices;
    const Front front = front_records(slices);
    auto sent = io::write_now_gathered(socket, front.records);
    if (!sent) return false;
    if (!*sent) return base::fail(std::move(sent->error()));
    connection_.common().sendable_tls.consume_across(**sent);
    if (**sent < front.len) return false;
  }
  return true;
}

io::Task<Result<>> RecordIo::flush() {
  if (writing_) co_await wait_write_turn();
  WriteTurn turn(*this);
  while (connection_.wants_write()) {
    auto sent = co_await write_front();
    if (!sent) co_return base::fail(std::move(sent.error()));
    if (sent->written == 0) co_return base::fail(write_zero());
  }
  co_return Result<>{};
}

io::Task<Result<std::size_t>> RecordIo::receive(base::ByteSpan reader_room) {
  opened_into_reader_ = 0;
  // A read that filled its room most likely left more behind, so the next
  // one goes straight to the transport, sparing the question whether it is
  // readable; any other waits for its peer holding no receive buffer.
  if (!streaming_) {
    connection_.release_idle_buffer();
    // Its outcome is the read's to report.
    (void)co_await inner_->wait_readable();
  }
  auto room = connection_.read_space(streaming_);
  if (!room) co_return base::fail(BaseError::from_io(std::move(room.error())));
  std::size_t n = 0;
  if (!room->empty()) {
    auto got = co_await inner_->read(*room);
    if (!got && !got.error().is(BaseError::Kind::Eof)) co_return base::fail(std::move(got.error()));
    n = got ? *got : 0;
    connection_.commit_read(n);
    // A read that filled its room likely left more in the transport: the
    // next one takes several records at once, and a short one ends that.
    streaming_ = n == room->size();
  }
  auto processed = connection_.process_new_packets(reader_room);
  opened_into_reader_ = connection_.opened_into_reader();
  connection_.release_queued_key_update();
  if (!processed) {
    // The alert that tells the peer why, when the inner connection takes it.
    if (!writing_) (void)co_await flush();
    co_return base::fail(engine_error(processed.error()));
  }
  if (connection_.wants_write() && !writing_) {
    auto sent = co_await flush();
    if (!sent) co_return base::fail(std::move(sent.error()));
  }
  co_return n;
}

io::Task<Result<>> RecordIo::handshake() {
  for (;;) {
    auto sent = co_await flush();
    if (!sent) co_return sent;
    if (!connection_.is_handshaking()) co_return Result<>{};
    auto got = co_await receive();
    if (!got) co_return base::fail(std::move(got.error()));
    if (*got == 0 && connection_.is_handshaking()) {
      co_return base::fail(BaseError::from_io(IoError::with_message(IoErrorKind::UnexpectedEof, "tls handshake eof")));
    }
  }
}

bool RecordIo::read_ready() const {
  const record::CommonState& common = connection_.common();
  return !common.received_plaintext.empty() || common.received_close_notify || common.saw_eof ||
         connection_.error().has_value();
}

io::Task<Result<>> RecordIo::fill() {
  while (!read_ready()) {
    auto got = co_await receive();
    // What was decrypted before a failure is handed out first; the next
    // read finds the failure stored.
    if (!got && connection_.common().received_plaintext.empty()) co_return base::fail(std::move(got.error()));
  }
  co_return Result<>{};
}

io::Task<Result<std::size_t>> RecordIo::fill_into(base::ByteSpan out) {
  while (!read_ready()) {
    auto got = co_await receive(out);
    // What was opened before a failure is handed out first, as in fill.
    if (const std::size_t opened = std::exchange(opened_into_reader_, 0)) {
      if (connection_.common().received_plaintext.empty()) connection_.release_wide_buffer();
      co_return opened;
    }
    if (!got && connection_.common().received_plaintext.empty()) co_return base::fail(std::move(got.error()));
  }
  co_return std::size_t{0};
}

Result<std::size_t> RecordIo::take_plaintext(base::ByteSpan out) {
  auto copied = connection_.reader().read(out);
  if (copied) {
    // A large record's room is not kept under a connection that may now
    // stay quiet for long.
    if (connection_.common().received_plaintext.empty()) connection_.release_wide_buffer();
    return *copied;
  }
  // Plaintext received before a failure is still handed out above; after
  // it the failure is repeated.
  if (connection_.error()) return base::fail(engine_error(*connection_.error()));
  return base::fail(BaseError::from_io(std::move(copied.error())));
}

io::Task<Result<std::size_t>> RecordIo::write(base::ConstByteSpan in) {
  std::size_t taken = 0;
  for (;;) {
    taken += connection_.write(in.subspan(taken));
    // A key refresh that failed on the way.
    if (connection_.error()) co_return base::fail(engine_error(*connection_.error()));
    if (writing_) co_await wait_write_turn();
    WriteTurn turn(*this);
    bool slow = false;
    while (connection_.wants_write()) {
      auto sent = co_await write_front();
      if (!sent) co_return base::fail(std::move(sent.error()));
      if (sent->written == 0) co_return base::fail(write_zero());
      if (!sent->whole) {
        slow = true;
        break;
      }
    }
    if ((slow && taken > 0) || taken == in.size()) co_return taken;
  }
}

std::optional<Result<std::size_t>> RecordIo::write_now(base::ConstByteSpan in) {
  // A writer at work owns the queue's front and the inner connection's
  // write direction until it is done.
  io::KernelStream* socket = writing_ ? nullptr : inner_->kernel_stream();
  if (socket == nullptr || socket->closed()) return std::nullopt;
  std::size_t taken = 0;
  for (;;) {
    const std::size_t more = connection_.write(in.subspan(taken));
    taken += more;
    // A key refresh that failed on the way.
    if (connection_.error()) return base::fail(engine_error(*connection_.error()));
    auto drained = send_now(*socket);
    if (!drained) return base::fail(std::move(drained.error()));
    if (!*drained || taken == in.size() || more == 0) return taken;
  }
}

io::Task<Result<>> RecordIo::close_write() {
  // Sends nothing a second time: the engine says close_notify once.
  connection_.send_close_notify();
  auto sent = co_await flush();
  if (!sent) co_return sent;
  if (inner_shut_) co_return Result<>{};
  inner_shut_ = true;
  if (io::CloseWrite* half = inner_->as_close_write()) {
    auto shut = co_await half->close_write();
    co_return shut;
  }
  co_return inner_->close();
}

}  // namespace vexa::tls::stream
