#include "outbound/vision/vision_conn.hpp"

#include <algorithm>
#include <utility>

#include "base/wire.hpp"
#include "stream/stream_io.hpp"
#include "tls/handshake/client_connection.hpp"
#include "tls/stream/record_io.hpp"

namespace vexa::outbound::vision {

namespace {

using base::BaseError;
using base::ByteSpan;
using base::ConstByteSpan;
using base::IoError;
using base::IoErrorKind;
using proto::vision::Command;
using proto::vision::Deframer;

using proto::vision::kRecordHeaderSize;
// During the handshake the engine judges records itself (TLS 1.2 allows
// more expansion).
constexpr std::size_t kMaxAnyRecord = 16384 + 2048;

BaseError record_too_long(std::size_t body) {
  return BaseError::message("vision: TLS record too long: " + std::to_string(body));
}

BaseError tls_refused(const tls::codec::TlsError& error) {
  return BaseError::message("vision: TLS process_new_packets error: " + error.message());
}

// One whole outer record from `transport`, nothing past it, so that raw
// bytes behind the last record stay in the socket: the header in one read
// (no more than it), then the body. None at a clean end between records; a
// stream that ends inside one is Eof.
io::Task<Result<std::optional<base::Bytes>>> read_record(io::StreamConn& transport, std::size_t max_body) {
  base::Bytes record(kRecordHeaderSize);
  auto first = co_await transport.read(record);
  if (!first) {
    if (first.error().is(BaseError::Kind::Eof)) co_return std::nullopt;
    co_return base::fail(std::move(first.error()));
  }
  if (*first == 0) co_return std::nullopt;
  if (*first < kRecordHeaderSize) {
    auto head = co_await stream::read_full(transport, ByteSpan(record).subspan(*first));
    if (!head) co_return base::fail(std::move(head.error()));
  }
  const std::size_t body = base::wire::load_be16(ConstByteSpan(record).subspan(3));
  if (body > max_body) co_return base::fail(record_too_long(body));
  record.resize(kRecordHeaderSize + body);
  auto rest = co_await stream::read_full(transport, ByteSpan(record).subspan(kRecordHeaderSize));
  if (!rest) co_return base::fail(std::move(rest.error()));
  co_return record;
}

// Hands a whole record to the engine; false when it takes nothing more
// (after the peer's close_notify).
Result<bool> feed(tls::handshake::EngineConnection& tls, ConstByteSpan record) {
  while (!record.empty()) {
    auto room = tls.read_space();
    if (!room) return base::fail(BaseError::from_io(std::move(room.error())));
    if (room->empty()) return false;
    const std::size_t n = std::min(room->size(), record.size());
    std::copy_n(record.begin(), n, room->begin());
    tls.commit_read(n);
    record = record.subspan(n);
  }
  return true;
}

// Every record the engine has queued, written in order.
io::Task<Result<>> drain(tls::handshake::EngineConnection& tls, io::StreamConn& transport) {
  auto& queue = tls.common().sendable_tls;
  while (!queue.empty()) {
    auto written = co_await transport.write(queue.fill());
    if (!written) co_return base::fail(std::move(written.error()));
    if (*written == 0) co_return base::fail(BaseError::closed());
    // Appends made meanwhile leave the front where it was.
    queue.consume(*written);
  }
  co_return Result<>{};
}

// "{addr} connect error: {cause}", the text the other outbounds' dials give.
BaseError connect_error(std::string_view addr, const BaseError& cause) {
  return BaseError::message(std::string(addr) + " connect error: " + cause.message());
}

io::Task<Result<>> handshake(tls::handshake::EngineConnection& tls, io::StreamConn& transport) {
  for (;;) {
    auto sent = co_await drain(tls, transport);
    if (!sent) co_return sent;
    if (!tls.is_handshaking()) co_return Result<>{};
    auto record = co_await read_record(transport, kMaxAnyRecord);
    if (!record) co_return base::fail(std::move(record.error()));
    if (!*record) {
      co_return base::fail(BaseError::from_io(IoError::with_message(IoErrorKind::UnexpectedEof, "tls handshake eof")));
    }
    auto fed = feed(tls, **record);
    if (!fed) co_return base::fail(std::move(fed.error()));
    auto processed = tls.process_new_packets();
    if (!processed) {
      // The alert that tells the server why, when it still listens.
      (void)co_await drain(tls, transport);
      co_return base::fail(tls::stream::engine_error(processed.error()));
    }
  }
}

}  // namespace

VisionConn::VisionConn(io::StreamConnPtr transport, tls::handshake::EngineConnection tls, VisionSetup setup,
                       base::Bytes early)
    : TransparentStreamConn(std::move(transport)),
      tls_(std::move(tls)),
      rand_(std::move(setup.rand)),
      pending_header_(std::move(setup.request_header)),
      user_id_(setup.user_id),
      pending_(std::move(early)),
      deframer_(setup.user_id),
      plain_records_(kMaxTls13Record) {}

Result<> VisionConn::close() {
  closed_.store(true, std::memory_order_release);
  return inner_->close();
}

Result<> VisionConn::abort() {
  closed_.store(true, std::memory_order_release);
  return inner_->abort();
}

void VisionConn::note_raw() { raw_.store(write_direct_ && reads_direct(), std::memory_order_release); }

// ---- read side ----

std::size_t VisionConn::take_pending(ByteSpan out) {
  const std::size_t n = std::min(out.size(), pending_.size() - pending_at_);
  std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pending_at_), n, out.begin());
  pending_at_ += n;
  if (pending_empty()) {
    pending_.clear();
    pending_.shrink_to_fit();
    pending_at_ = 0;
  }
  return n;
}

io::Task<Result<bool>> VisionConn::receive_exact() {
  auto record = co_await read_record(*inner_, kMaxTls13Record);
  if (!record) co_return base::fail(std::move(record.error()));
  if (!*record) co_return false;
  co_return feed(tls_, **record);
}

io::Task<Result<bool>> VisionConn::receive_ahead() {
  // A record too long fails once what came before it has been delivered.
  if (auto body = plain_records_.refused()) co_return base::fail(record_too_long(*body));
  // The wait's failure is the read's to report.
  (void)co_await inner_->wait_readable();
  auto room = tls_.read_space(streaming_);
  if (!room) co_return base::fail(BaseError::from_io(std::move(room.error())));
  if (room->empty()) co_return false;
  auto n = co_await inner_->read(*room);
  if (!n && !n.error().is(BaseError::Kind::Eof)) co_return base::fail(std::move(n.error()));
  const std::size_t got = n ? *n : 0;
  // The engine never sees a header that is refused, nor what follows it.
  tls_.commit_read(plain_records_.take(room->first(got)));
  // A read that filled its room likely left more behind: the next one
  // opens a larger room, and a short one shrinks it back.
  streaming_ = got == room->size();
  co_return got > 0;
}

io::Task<Result<bool>> VisionConn::receive_record() {
  // After the server's close_notify nothing more is read, even if its TCP
  // stream stays open.
  if (tls_closed_) co_return false;
  // An idle connection waits for its peer holding no receive buffer.
  tls_.release_idle_buffer();
  // Framed, every record is read exactly: a Direct frame may leave raw bytes
  // behind the last one. Once the framing has ended (End) nothing raw can
  // follow, so the engine takes what the transport has, records at a time.
  Result<bool> fed = false;
  if (deframer_.mode() == Deframer::Mode::Plain) {
    fed = co_await receive_ahead();
  } else {
    fed = co_await receive_exact();
  }
  if (!fed) co_return base::fail(std::move(fed.error()));
  // false: the end of the stream, or a record after the server's
  // close_notify, which can no longer be read.
  if (!*fed) co_return false;
  auto processed = tls_.process_new_packets();
  if (!processed) co_return base::fail(tls_refused(processed.error()));
  if (processed->readable_plaintext_bytes > 0) {
    if (pending_at_ > 0) {
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_at_));
      pending_at_ = 0;
    }
    const std::size_t at = pending_.size();
    pending_.resize(at + processed->readable_plaintext_bytes);
    auto got = tls_.reader().read(ByteSpan(pending_).subspan(at));
    if (!got) co_return base::fail(BaseError::from_io(std::move(got.error())));
    pending_.resize(at + *got);
  }
  tls_closed_ = processed->peer_closed;
  co_return !tls_closed_ || !pending_empty();
}

Result<std::size_t> VisionConn::unframe(ByteSpan out) {
  std::size_t got = 0;
  while (got < out.size() && deframer_.mode() == Deframer::Mode::Framed) {
    const ConstByteSpan rest = ConstByteSpan(pending_).subspan(pending_at_);
    auto step = deframer_.step(rest.first(std::min(rest.size(), out.size() - got)));
    if (!step) {
      // What came before the failure is delivered first; the deframer
      // repeats the failure on the next read.
      if (got > 0) break;
      return base::fail(std::move(step.error()));
    }
    if (step->used == 0) break;
    std::copy(step->content.begin(), step->content.end(), out.begin() + static_cast<std::ptrdiff_t>(got));
    got += step->content.size();
    pending_at_ += step->used;
  }
  if (pending_empty()) {
    pending_.clear();
    pending_at_ = 0;
  }
  if (got > 0) proto::vision::filter_tls(filter_, out.first(got));
  return got;
}

io::Task<Result<std::size_t>> VisionConn::read_some(ByteSpan out) {
  if (out.empty()) co_return 0;
  if (closed_.load(std::memory_order_acquire)) co_return base::fail(BaseError::closed());
  auto turn = co_await read_lock_.lock();
  for (;;) {
    if (deframer_.mode() == Deframer::Mode::Framed) {
      auto got = unframe(out);
      if (!got) co_return got;
      if (*got > 0) co_return *got;
    }
    if (deframer_.mode() != Deframer::Mode::Framed && !pending_empty()) {
      const std::size_t n = take_pending(out);
      note_raw();
      co_return n;
    }
    if (deframer_.mode() == Deframer::Mode::Direct) {
      note_raw();
      auto n = co_await inner_->read(out);
      if (n && *n == 0) co_return base::fail(BaseError::eof());
      co_return n;
    }
    if (deframer_.mode() == Deframer::Mode::Framed && !pending_empty()) continue;
    auto more = co_await receive_record();
    if (!more) co_return base::fail(std::move(more.error()));
    if (*more) continue;
    if (deframer_.mode() == Deframer::Mode::Framed && deframer_.inside_header()) {
      co_return base::fail(BaseError::message("vision: unexpected end of stream while reading a framed header"));
    }
    co_return base::fail(BaseError::eof());
  }
}

io::Task<Result<std::size_t>> VisionConn::read(ByteSpan out) { return read_some(out); }

io::Task<Result<>> VisionConn::read_buffer(base::Buffer& buf) {
  auto n = co_await read_some(buf.free_bytes());
  if (!n) co_return base::fail(std::move(n.error()));
  buf.extend(*n);
  co_return Result<>{};
}

io::Task<Result<>> VisionConn::wait_readable() {
  if (!pending_empty()) co_return Result<>{};
  co_return co_await inner_->wait_readable();
}

// ---- write side ----

io::Task<Result<>> VisionConn::flush_tls() {
  if (closed_.load(std::memory_order_acquire)) co_return base::fail(BaseError::closed());
  co_return co_await drain(tls_, *inner_);
}

io::Task<Result<>> VisionConn::write_tls(ConstByteSpan in) {
  std::size_t taken = 0;
  do {
    const std::size_t n = tls_.write(in.subspan(taken));
    taken += n;
    if (tls_.error()) co_return base::fail(tls::stream::engine_error(*tls_.error()));
    if (n == 0 && !tls_.wants_write() && taken < in.size()) {
      co_return base::fail(
          BaseError::from_io(IoError::with_message(IoErrorKind::WriteZero, "failed to write whole buffer")));
    }
    auto sent = co_await flush_tls();
    if (!sent) co_return sent;
  } while (taken < in.size());
  co_return Result<>{};
}

io::Task<Result<>> VisionConn::send_frame(ConstByteSpan content, Command command, proto::vision::PaddingRule rule) {
  std::size_t padding_size = rule.base;
  if (rule.spread > 0) padding_size += static_cast<std::size_t>(rand_->intn(rule.spread));
  base::Bytes padding(padding_size);
  rand_->fill_bytes(padding);
  // The request header and the first frame leave in one plaintext write.
  base::Bytes out = std::exchange(pending_header_, {});
  proto::vision::append_padding_frame(out, content, command, std::exchange(user_id_, std::nullopt), padding);
  co_return co_await write_tls(out);
}

io::Task<Result<>> VisionConn::write_framed(ConstByteSpan in) {
  if (in.empty()) co_return co_await send_frame({}, Command::Continue, proto::vision::kEmptyWritePadding);
  proto::vision::filter_tls(filter_, in);
  ConstByteSpan rest = in;
  while (!rest.empty()) {
    const ConstByteSpan chunk = rest.first(proto::vision::next_chunk_size(rest));
    rest = rest.subspan(chunk.size());
    if (!write_padding_) {
      auto sent = write_direct_ ? co_await stream::write_all(*inner_, chunk) : co_await write_tls(chunk);
      if (!sent) co_return sent;
      continue;
    }
    const Command command = proto::vision::choose_command(chunk, filter_);
    // Decided before the frame leaves: a failed write keeps the decision.
    if (command != Command::Continue) write_padding_ = false;
    if (command == Command::Direct) write_direct_ = true;
    auto sent = co_await send_frame(chunk, command, proto::vision::padding_rule(chunk.size(), filter_.is_tls));
    if (!sent) co_return sent;
  }
  note_raw();
  co_return Result<>{};
}

io::Task<Result<std::size_t>> VisionConn::write(ConstByteSpan in) {
  if (closed_.load(std::memory_order_acquire)) co_return base::fail(BaseError::closed());
  auto turn = co_await write_lock_.lock();
  Result<> sent;
  if (write_direct_) {
    sent = co_await stream::write_all(*inner_, in);
  } else if (!write_padding_) {
    sent = co_await write_tls(in);
  } else {
    sent = co_await write_framed(in);
  }
  if (!sent) co_return base::fail(std::move(sent.error()));
  co_return in.size();
}

io::Task<Result<>> VisionConn::write_buffer(base::Buffer buf) {
  auto n = co_await write(buf.data());
  // The buffer goes back to its pool when it leaves this frame, on failure too.
  if (!n) co_return base::fail(std::move(n.error()));
  co_return Result<>{};
}

io::Task<Result<>> VisionConn::close_write() {
  if (closed_.load(std::memory_order_acquire)) co_return base::fail(BaseError::closed());
  auto turn = co_await write_lock_.lock();
  if (!write_direct_) {
    tls_.send_close_notify();
    auto sent = co_await drain(tls_, *inner_);
    if (!sent) co_return sent;
  }
  if (io::CloseWrite* half = inner_->as_close_write()) co_return co_await half->close_write();
  co_return inner_->close();
}

// ---- dial ----

io::Task<Result<std::unique_ptr<VisionConn>>> vision_connect(io::StreamConnPtr tcp,
                                                             tls::handshake::ClientConfigPtr config,
                                                             tls::codec::ServerName server_name, VisionSetup setup,
                                                             std::string_view addr) {
  auto created = tls::handshake::ClientConnection::create(std::move(config), std::move(server_name));
  if (!created) {
    (void)tcp->close();
    co_return base::fail(
        connect_error(addr, BaseError::from_io(IoError::with_message(IoErrorKind::Other, created.error().message()))));
  }
  tls::handshake::EngineConnection tls = std::move(*created);
  auto done = co_await handshake(tls, *tcp);
  if (!done) {
    (void)tcp->close();
    co_return base::fail(connect_error(addr, done.error()));
  }
  if (!tls.common().is_tls13()) {
    (void)tcp->close();
    co_return base::fail(
        connect_error(addr, BaseError::message("outer TLS is not TLS 1.3: XTLS Vision requires TLS 1.3")));
  }
  // Data the server sent with its flight is the first thing read.
  base::Bytes early(tls.common().received_plaintext.len());
  if (!early.empty()) {
    auto got = tls.reader().read(early);
    early.resize(got ? *got : 0);
  }
  tls.release_idle_buffer();
  auto conn = std::make_unique<VisionConn>(std::move(tcp), std::move(tls), std::move(setup), std::move(early));
  auto first = co_await conn->write({});
  if (!first) co_return base::fail(connect_error(addr, first.error()));
  co_return conn;
}

}  // namespace vexa::outbound::vision
