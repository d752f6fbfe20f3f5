/*
 * Carries UDP packets over one stream as a compact address, a 16-bit length and the payload.
 * Reading takes a head and then the payload it announces, so the next read starts at the next
 * packet. Writing encodes a frame and passes it to send, which either takes the stream or queues
 * the frame for the current writer to send in a numbered batch. The write state is guarded by
 * write_mutex_, which is released during stream writes and sleeps; changes wake the sleepers, who
 * check the state again.
 */
#include "stream/uot_packet_conn.hpp"

#include <array>

#include "base/wire.hpp"
#include "stream/stream_io.hpp"

namespace vexa::stream {

UotPacketConn::UotPacketConn(io::SharedStreamConn stream, base::Bytes request, std::uint8_t version)
    : ForwardingConnBase(std::move(stream)), request_(std::move(request)), version_(proto::uot::version_of(version)) {}

io::Task<base::Result<std::pair<base::SocksAddr, std::size_t>>> UotPacketConn::read_head() {
  std::array<std::uint8_t, proto::uot::kMaxCompactLen + 2> head{};
  if (auto got = co_await read_full(*inner_, base::ByteSpan(head).first(1)); !got)
    co_return base::fail(std::move(got.error()));
  // The first byte decides how much is sure to follow; for a name that includes its length byte,
  // head[1], which then gives the rest.
  auto rest = proto::uot::compact_rest_len(head[0]);
  if (!rest) co_return base::fail(std::move(rest.error()));
  std::size_t len = 1 + *rest;
  if (auto got = co_await read_full(*inner_, base::ByteSpan(head).subspan(1, *rest)); !got)
    co_return base::fail(std::move(got.error()));
  if (head[0] == proto::uot::kCompactName) {
    const std::size_t more = proto::uot::name_rest_len(head[1]);
    if (auto got = co_await read_full(*inner_, base::ByteSpan(head).subspan(len, more)); !got)
      co_return base::fail(std::move(got.error()));
    len += more;
  }
  auto source = base::SocksAddr::from_bytes(proto::uot::socks_of_compact(base::ConstByteSpan(head).first(len)));
  if (!source) co_return base::fail(std::move(source.error()));
  std::array<std::uint8_t, 2> length{};
  if (auto got = co_await read_full(*inner_, length); !got) co_return base::fail(std::move(got.error()));
  // The length is big-endian: bytes 01 2c announce a payload of 300 bytes.
  co_return std::pair{std::move(*source), std::size_t{base::wire::load_be16(length)}};
}

io::Task<base::Result<base::SocksAddr>> UotPacketConn::read_packet(io::Buffer& buf) {
  auto head = co_await read_head();
  if (!head) co_return base::fail(std::move(head.error()));
  const std::size_t len = head->second;
  // With 1400 bytes free and a payload of 1500, all 1500 are read and discarded; otherwise the
  // next read_head would take payload for an address.
  if (len > buf.free_len()) {
    // Read past it so that the stream stays on the packets' bounds.
    base::Bytes drop(len);
    if (auto got = co_await read_full(*inner_, drop); !got) co_return base::fail(std::move(got.error()));
    co_return base::fail(base::BaseError::message("uot read: short buffer"));
  }
  if (auto got = co_await read_full(*inner_, buf.free_bytes().first(len)); !got)
    co_return base::fail(std::move(got.error()));
  buf.extend(len);
  co_return std::move(head->first);
}

io::Task<base::Result<std::pair<io::Buffer, base::SocksAddr>>> UotPacketConn::wait_read_packet() {
  auto head = co_await read_head();
  if (!head) co_return base::fail(std::move(head.error()));
  auto buf = io::Buffer::with_size(head->second);
  if (auto got = co_await read_full(*inner_, buf.free_bytes().first(head->second)); !got)
    co_return base::fail(std::move(got.error()));
  buf.extend(head->second);
  co_return std::pair{std::move(buf), std::move(head->first)};
}

io::Task<base::Result<>> UotPacketConn::write_packet(io::Buffer buf, base::SocksAddr dest) {
  auto socks = dest.to_bytes();
  if (!socks) co_return base::fail(std::move(socks.error()));
  auto compact = proto::uot::compact_addr(*socks);
  if (!compact) co_return base::fail(std::move(compact.error()));
  auto frame = proto::uot::encode_packet(*compact, buf.data());
  // The frame is complete, so the payload's buffer goes now rather than being held while send
  // sleeps.
  buf = io::Buffer();
  if (!frame) co_return base::fail(std::move(frame.error()));
  co_return co_await send(std::move(*frame));
}

struct UotPacketConn::RoomWait {
  io::WakerPtr waker = io::make_waker();
};

// A write's place among those waiting for room: left on every way out,
// an abort of the writing task included, so the writes behind it move up.
class UotPacketConn::Seat {
 public:
  Seat(UotPacketConn& conn, RoomWait& wait) : conn_(conn), wait_(wait) { conn_.room_waits_.push_back(&wait_); }
  Seat(const Seat&) = delete;
  Seat& operator=(const Seat&) = delete;
  // Called under the write mutex.
  bool first() const { return seated_ && conn_.room_waits_.front() == &wait_; }
  void leave_locked() {
    if (!std::exchange(seated_, false)) return;
    // Erased by address, as a dropped write may leave from the middle; the wake lets the next one
    // find itself first.
    std::erase(conn_.room_waits_, &wait_);
    conn_.wake_writers_locked();
  }
  // Takes the mutex itself, so send must call leave_locked before it returns with the lock held,
  // or this would lock twice. A seat still taken here belongs to a task dropped in park, where the
  // lock is free.
  ~Seat() {
    if (!seated_) return;
    std::lock_guard lock(conn_.write_mutex_);
    leave_locked();
  }

 private:
  UotPacketConn& conn_;
  RoomWait& wait_;
  bool seated_ = true;
};

// The stream held by one write: should that write's task be dropped while
// it holds it, the writes queued behind fail instead of waiting for a
// writer that is gone.
class UotPacketConn::Turn {
 public:
  explicit Turn(UotPacketConn& conn) : conn_(conn) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  // Called under the write mutex.
  void end_locked(std::optional<base::BaseError> failure) {
    held_ = false;
    conn_.writing_ = false;
    if (failure) {
      // Set before the wake, so that the sleepers find the failure.
      conn_.broken_ = std::move(failure);
      conn_.queued_ = base::Bytes();
    }
    conn_.wake_writers_locked();
  }
  ~Turn() {
    if (!held_) return;
    std::lock_guard lock(conn_.write_mutex_);
    end_locked(base::BaseError::canceled());
  }

 private:
  UotPacketConn& conn_;
  bool held_ = true;
};

void UotPacketConn::wake_writers_locked() {
  // Sleepers are woken whatever they wait for; those whose condition does not hold yet park again
  // and register anew.
  for (const io::WakerPtr& w : sleeping_) w->wake();
  sleeping_.clear();
}

io::Task<> UotPacketConn::park(std::unique_lock<std::mutex>& lock, const io::WakerPtr& waker) {
  // Registered before the unlock: a change made before the wait begins still finds the waker, and
  // the wake is kept as a permit.
  sleeping_.push_back(waker);
  lock.unlock();
  co_await waker->wait();
  lock.lock();
}

io::Task<base::Result<>> UotPacketConn::send(base::Bytes frame) {
  std::unique_lock lock(write_mutex_);
  if (broken_) co_return base::fail(*broken_);
  // The first write finds the stream free, so the request and its frame go out directly, ahead of
  // frames queued later.
  if (version_ == proto::uot::Version::V2 && !request_sent_) {
    request_sent_ = true;
    base::Bytes first = proto::uot::encode_request(false, request_);
    first.insert(first.end(), frame.begin(), frame.end());
    frame = std::move(first);
  }
  // A free stream is not enough: writes already waiting for room came earlier and go first.
  if (!writing_ && room_waits_.empty()) {
    writing_ = true;
    lock.unlock();
    co_return co_await write_on_stream(std::move(frame));
  }
  // Another write is on the stream: this frame goes out after it, in a
  // batch of the frames queued meanwhile, so that frames never interleave
  // and keep their order.
  RoomWait wait;
  Seat seat(*this, wait);
  std::uint64_t batch = 0;
  while (batch == 0) {
    if (broken_) {
      seat.leave_locked();
      co_return base::fail(*broken_);
    }
    if (seat.first()) {
      if (!writing_) {
        seat.leave_locked();
        writing_ = true;
        lock.unlock();
        co_return co_await write_on_stream(std::move(frame));
      }
      // The limit is 65536, so a frame of 6000 bytes waits behind 60000 queued ones (66000 in
      // all), while an empty queue takes a frame of whatever size.
      if (queued_.empty() || queued_.size() + frame.size() <= kQueueLimit) {
        seat.leave_locked();
        queued_.insert(queued_.end(), frame.begin(), frame.end());
        batch = filling_batch_;
        break;
      }
    }
    co_await park(lock, wait.waker);
  }
  while (sent_batches_ < batch && !broken_) co_await park(lock, wait.waker);
  // Success is tested first: if batch 3 went out and batch 4 failed, a write of batch 3 that wakes
  // late still succeeds.
  if (sent_batches_ >= batch) co_return base::Result<>{};
  co_return base::fail(*broken_);
}

io::Task<base::Result<>> UotPacketConn::write_on_stream(base::Bytes frame) {
  // While this write's own frame is going out, B and C may queue as batch 1. The loop then takes
  // the queue, filling_batch_ becomes 2 for later frames, and once batch 1 is written
  // sent_batches_ is 1 and B and C return.
  Turn turn(*this);
  std::uint64_t batch = 0;  // the batch `frame` is; 0 for the write's own
  for (;;) {
    auto sent = co_await write_all(*inner_, frame);
    std::lock_guard lock(write_mutex_);
    if (!sent) {
      turn.end_locked(sent.error());
      co_return base::fail(std::move(sent.error()));
    }
    if (batch != 0) {
      sent_batches_ = batch;
      wake_writers_locked();
    }
    // Checked under the same lock that clears writing_, so no frame can be queued between the two
    // and left without a writer.
    if (queued_.empty()) {
      turn.end_locked(std::nullopt);
      co_return base::Result<>{};
    }
    frame = std::exchange(queued_, base::Bytes());
    batch = filling_batch_++;
    // Room again: the writes waiting for it may queue.
    wake_writers_locked();
  }
}

}  // namespace vexa::stream
