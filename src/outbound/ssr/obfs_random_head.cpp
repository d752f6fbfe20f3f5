/*
 * Reader and writer share pending_ and the stage flags under mutex_, which is let go before every
 * wait or send. Writes gather in pending_, and the first also sends the random packet. The first
 * read drops the answer, then flushes pending_ if that packet is already out; if not, a later
 * write sends it. Setting raw_trans_ ends the holding back for good.
 */
#include "outbound/ssr/obfs_random_head.hpp"

#include "proto/ssr/obfs_random_head.hpp"

namespace vexa::outbound::ssr {

namespace {

// The server's first delivery is read into this and dropped.
constexpr std::size_t kAnswerRoom = 32 * 1024;

}  // namespace

io::StreamConnPtr RandomHead::stream_conn(io::StreamConnPtr conn, rt::RuntimeRandPtr rng, ClockPtr) && {
  return std::make_unique<RandomHeadConn>(std::move(conn), std::move(rng));
}

io::Task<base::Result<std::size_t>> RandomHeadConn::write(base::ConstByteSpan in) {
  for (;;) {
    std::unique_lock lock(mutex_);
    if (closed()) co_return base::fail(base::BaseError::closed());
    const bool wait_flush = raw_trans_ && flushing_;
    // Checked before the append, so the limit can be passed once: with 65,535 bytes held, a
    // 10,000-byte write is still taken and the next one waits.
    const bool wait_answer = !raw_trans_ && head_sent_ && !response_seen_ && pending_.size() >= kPendingLimit;
    if (wait_flush || wait_answer) {
      lock.unlock();
      co_await wait_for_change();
      continue;
    }
    if (raw_trans_) {
      lock.unlock();
      auto sent = co_await send(in);
      if (!sent) co_return base::fail(std::move(sent.error()));
      co_return in.size();
    }
    pending_.insert(pending_.end(), in.begin(), in.end());
    if (!head_sent_) {
      // Set before the lock goes, so that a concurrent write cannot send a second head.
      head_sent_ = true;
      base::Bytes random(proto::ssr::kRandomHeadMin +
                         static_cast<std::size_t>(rng_->intn(proto::ssr::kRandomHeadSpread)));
      rng_->fill_bytes(random);
      lock.unlock();
      auto sent = co_await send(proto::ssr::random_head_packet(random));
      if (!sent) co_return base::fail(std::move(sent.error()));
      co_return in.size();
    }
    // The answer came before the first write, so the reader had nothing to flush; `held` already
    // ends with this write's bytes.
    if (response_seen_) {
      raw_trans_ = true;
      base::Bytes held = std::exchange(pending_, base::Bytes());
      lock.unlock();
      auto sent = co_await send(held);
      if (!sent) co_return base::fail(std::move(sent.error()));
    }
    co_return in.size();
  }
}

io::Task<base::Result<std::size_t>> RandomHeadConn::read(base::ByteSpan out) {
  bool seen = false;
  {
    std::lock_guard lock(mutex_);
    seen = response_seen_;
  }
  if (!seen) {
    {
      base::Bytes answer = base::buf::acquire(kAnswerRoom);
      // What the answer holds, and whether it came at all, changes nothing.
      (void)co_await inner_->read(answer);
      base::buf::release(std::move(answer));
    }
    base::Bytes held;
    bool take = false;
    {
      std::lock_guard lock(mutex_);
      response_seen_ = true;
      if (head_sent_ && !raw_trans_) {
        take = true;
        // Both flags change in one locked step: a write sees either the queue still open or a
        // flush to wait for.
        raw_trans_ = true;
        flushing_ = true;
        held = std::exchange(pending_, base::Bytes());
      }
    }
    changed();
    if (take) {
      auto sent = co_await flush(std::move(held));
      if (!sent) co_return base::fail(std::move(sent.error()));
    }
  }
  co_return co_await inner_->read(out);
}

io::Task<base::Result<>> RandomHeadConn::flush(base::Bytes held) {
  auto sent = co_await send(held);
  {
    std::lock_guard lock(mutex_);
    // Cleared on failure too, or waiting writes would never wake to go on.
    flushing_ = false;
  }
  changed();
  co_return sent;
}

}  // namespace vexa::outbound::ssr
