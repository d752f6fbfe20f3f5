#include "outbound/ssr/obfs_tls12.hpp"

#include <algorithm>
#include <cstring>

#include "io/kernel_read.hpp"
#include "proto/ssr/obfs_http.hpp"

namespace vexa::outbound::ssr {

namespace ssr = proto::ssr;

namespace {

constexpr std::size_t kReadRoom = 32 * 1024;
constexpr std::size_t kRecordMax = 0xFFFF;

base::BaseError tls12_error(ssr::Tls12Error e) {
  return base::message("ssr tls1.2_ticket_auth conn: " + std::string(ssr::tls12_error_text(e)));
}

}  // namespace

io::StreamConnPtr Tls12Ticket::stream_conn(io::StreamConnPtr conn, rt::RuntimeRandPtr rng, ClockPtr clock) && {
  return std::make_unique<Tls12TicketConn>(std::move(conn), std::move(base_), client_id_, std::move(rng),
                                           std::move(clock));
}

Tls12TicketConn::Tls12TicketConn(io::StreamConnPtr inner, ssr::ObfsBase base,
                                 const std::array<std::uint8_t, ssr::kClientIdLen>& client_id, rt::RuntimeRandPtr rng,
                                 ClockPtr clock)
    : WaitingObfsConn(std::move(inner)),
      base_(std::move(base)),
      client_id_(client_id),
      auth_key_(ssr::tls12_auth_key(base_.key, client_id_)),
      rng_(std::move(rng)),
      clock_(std::move(clock)) {}

// Under the lock; the draws in their order: the time, the random, the
// ticket's length and bytes, the host.
base::Bytes Tls12TicketConn::client_hello() {
  ssr::ClientHelloParts parts;
  parts.unix_time = static_cast<std::uint32_t>(static_cast<std::uint64_t>(clock_->unix_time_now()) & 0xFFFFFFFFu);
  rng_->fill_bytes(parts.random);
  base::Bytes ticket(ssr::kTicketUnit * (ssr::kTicketUnitsMin + draw(ssr::kTicketUnitsSpread)));
  rng_->fill_bytes(ticket);
  parts.ticket = ticket;
  parts.host = ssr::pick_host(ssr::tls12_sni_hosts(base_.host, base_.param), [this](std::size_t n) { return draw(n); });
  return ssr::tls12_client_hello(auth_key_, client_id_, parts);
}

// Under the lock: records of random size while more than 2 KiB remain,
// then one of the rest.
base::Bytes Tls12TicketConn::established_records(base::ConstByteSpan in) {
  base::Bytes out;
  out.reserve(in.size() + ssr::kRecordHeaderLen * (1 + in.size() / ssr::kRecordBase));
  while (in.size() > ssr::kSplitAbove) {
    const std::size_t n = std::min(ssr::kRecordBase + draw(ssr::kRecordSpread), in.size());
    ssr::tls12_append_record(out, in.first(n));
    in = in.subspan(n);
  }
  if (!in.empty()) ssr::tls12_append_record(out, in);
  return out;
}

// Under the lock: one record, or pieces of 16 KiB when one record's
// length field cannot hold the write.
void Tls12TicketConn::queue_records(base::ConstByteSpan in) {
  const std::size_t piece = in.size() > kRecordMax ? ssr::kQueuedRecordMax : in.size();
  while (!in.empty()) {
    const std::size_t n = std::min(piece, in.size());
    ssr::tls12_append_record(queued_, in.first(n));
    in = in.subspan(n);
  }
}

io::Task<base::Result<std::size_t>> Tls12TicketConn::write(base::ConstByteSpan in) {
  for (;;) {
    std::unique_lock lock(mutex_);
    if (closed()) co_return base::fail(base::BaseError::closed());
    const bool established = stage_ == Stage::Established;
    if ((established && finishing_) || (stage_ == Stage::HelloSent && queued_.size() >= kQueuedLimit)) {
      lock.unlock();
      co_await wait_for_change();
      continue;
    }
    base::Bytes wire;
    if (established) {
      wire = established_records(in);
    } else {
      queue_records(in);
      if (stage_ == Stage::Initial) {
        stage_ = Stage::HelloSent;
        wire = client_hello();
      }
    }
    lock.unlock();
    if (!wire.empty()) {
      auto sent = co_await send(wire);
      if (!sent) co_return base::fail(std::move(sent.error()));
    }
    co_return in.size();
  }
}

// Under the lock: the records completed by `bytes` opened into plain_in_,
// the bytes of a record still coming (or refused) kept. Whole records in
// a read with nothing held before are opened where they lie.
std::optional<ssr::Tls12Error> Tls12TicketConn::deframe(base::ConstByteSpan bytes) {
  ssr::Deframed d;
  if (records_in_.empty()) {
    d = ssr::tls12_deframe(bytes, plain_in_.bytes);
    records_in_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(d.used), bytes.end());
  } else {
    records_in_.insert(records_in_.end(), bytes.begin(), bytes.end());
    d = ssr::tls12_deframe(records_in_, plain_in_.bytes);
    records_in_.erase(records_in_.begin(), records_in_.begin() + static_cast<std::ptrdiff_t>(d.used));
  }
  if (records_in_.empty()) records_in_ = base::Bytes();
  return d.error;
}

// The client's Finished with every queued record behind it; writes wait
// until it is out.
io::Task<base::Result<>> Tls12TicketConn::finish_handshake() {
  base::Bytes finish;
  {
    std::lock_guard lock(mutex_);
    std::array<std::uint8_t, ssr::kFinishRandomLen> random{};
    rng_->fill_bytes(random);
    stage_ = Stage::Established;
    finishing_ = true;
    finish = ssr::tls12_client_finish(auth_key_, random, queued_);
    queued_ = base::Bytes();
  }
  auto sent = co_await send(finish);
  {
    std::lock_guard lock(mutex_);
    finishing_ = false;
  }
  changed();
  co_return sent;
}

bool Tls12TicketConn::hello_due() {
  std::lock_guard lock(mutex_);
  return stage_ == Stage::HelloSent;
}

io::Task<base::Result<std::size_t>> Tls12TicketConn::read_round() {
  base::Bytes scratch = base::buf::acquire(kReadRoom);
  auto got = co_await inner_->read(scratch);
  if (!got || *got == 0) {
    base::buf::release(std::move(scratch));
    co_return got;
  }
  const base::ConstByteSpan bytes = base::ConstByteSpan(scratch).first(*got);
  std::unique_lock lock(mutex_);
  if (stage_ == Stage::Established) {
    record_error_ = deframe(bytes);
    base::buf::release(std::move(scratch));
    co_return *got;
  }
  lock.unlock();
  const auto checked = ssr::tls12_check_server_hello(auth_key_, bytes);
  base::buf::release(std::move(scratch));
  if (!checked) co_return base::fail(tls12_error(checked.error()));
  if (auto finished = co_await finish_handshake(); !finished) co_return base::fail(std::move(finished.error()));
  co_return *got;
}

bool Tls12TicketConn::reads_in_place(base::ByteSpan out) const {
  return stage_ == Stage::Established && plain_in_.empty() && !record_error_ &&
         out.size() >= records_in_.size() + kInPlaceLeast;
}

std::size_t Tls12TicketConn::lead_with_held(base::ByteSpan out) {
  std::memcpy(out.data(), records_in_.data(), records_in_.size());
  return records_in_.size();
}

std::size_t Tls12TicketConn::open_in_place(base::ByteSpan out, std::size_t n) {
  std::size_t plain = 0;
  const ssr::Deframed d = ssr::tls12_deframe_in_place(out.first(n), plain);
  records_in_.assign(out.begin() + static_cast<std::ptrdiff_t>(d.used), out.begin() + static_cast<std::ptrdiff_t>(n));
  if (records_in_.empty()) records_in_ = base::Bytes();
  record_error_ = d.error;
  return plain;
}

io::Task<base::Result<std::optional<std::size_t>>> Tls12TicketConn::read_in_place(base::ByteSpan out) {
  std::size_t held = 0;
  {
    std::lock_guard lock(mutex_);
    held = lead_with_held(out);
  }
  // The held bytes stay held until the read brings more: an end or a
  // failure leaves the connection as it was.
  auto got = co_await inner_->read(out.subspan(held));
  if (!got) co_return base::fail(std::move(got.error()));
  if (*got == 0) co_return std::nullopt;
  std::lock_guard lock(mutex_);
  co_return open_in_place(out, held + *got);
}

bool Tls12TicketConn::read_at_hand(base::Buffer& buf) {
  std::lock_guard lock(mutex_);
  if (stage_ != Stage::Established || buf.free_len() == 0) return false;
  std::size_t n = plain_in_.take(buf.free_bytes());
  io::KernelStream* socket = inner_->kernel_stream();
  const base::ByteSpan room = buf.free_bytes().subspan(n);
  if (!socket_end_ && !closed() && socket != nullptr && !socket->closed() && reads_in_place(room)) {
    const std::size_t held = lead_with_held(room);
    if (auto got = io::read_now(*socket, room.subspan(held))) {
      if (!*got) socket_end_ = base::fail(std::move(got->error()));
      else if (**got == 0) socket_end_ = std::size_t{0};
      else n += open_in_place(room, held + **got);
    }
  }
  buf.extend(n);
  return n > 0;
}

io::Task<base::Result<std::size_t>> Tls12TicketConn::read(base::ByteSpan out) {
  if (out.empty()) co_return std::size_t{0};
  for (bool read_before = false;; read_before = true) {
    bool in_place = false;
    {
      // The payload of the records before a refused one is still handed
      // out; the refusal comes with the next read.
      std::lock_guard lock(mutex_);
      if (const std::size_t n = plain_in_.take(out); n > 0) co_return n;
      if (record_error_) co_return base::fail(tls12_error(*record_error_));
      if (socket_end_) {
        base::Result<std::size_t> end = std::move(*socket_end_);
        socket_end_.reset();
        co_return end;
      }
      in_place = reads_in_place(out);
    }
    // A round that brought nothing to hand out (the hello, a record still
    // coming) holds no buffer while the socket is waited on.
    if (read_before) {
      if (auto ready = co_await inner_->wait_readable(); !ready) co_return base::fail(std::move(ready.error()));
    }
    if (in_place) {
      // Records read straight into the caller's buffer and opened there.
      auto got = co_await read_in_place(out);
      if (!got) co_return base::fail(std::move(got.error()));
      if (!*got) co_return std::size_t{0};
      if (**got > 0) co_return **got;
      continue;
    }
    auto got = co_await read_round();
    if (!got || *got == 0) co_return got;
  }
}

// The server's hello carries nothing to hand out: it is taken here, so
// that a caller that takes its buffer only once this is ready holds none
// until records come.
io::Task<base::Result<>> Tls12TicketConn::wait_readable() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!plain_in_.empty() || record_error_ || socket_end_) co_return base::Result<>{};
    }
    if (!hello_due()) co_return co_await inner_->wait_readable();
    if (auto ready = co_await inner_->wait_readable(); !ready) co_return ready;
    auto got = co_await read_round();
    if (!got) co_return base::fail(std::move(got.error()));
    if (*got == 0) co_return base::Result<>{};  // an end the read finds again
  }
}

}  // namespace vexa::outbound::ssr
