#include "mux/muxcool/inbox.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vexa::mux::muxcool {

Inbox::~Inbox() {
  if (pending_.capacity() > 0) base::buf::release(std::move(pending_));
}

bool Inbox::wants_bytes() const {
  std::lock_guard lock(mutex_);
  return open_offer();
}

io::Task<bool> Inbox::send(Item item) {
  {
    std::lock_guard lock(mutex_);
    ++queued_;
  }
  co_return co_await queue_.send(std::move(item));
}

void Inbox::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  queue_.close();
}

bool Inbox::wake_owed(bool here) {
  if (!std::exchange(owes_wake_, false)) return false;
  if (here) {
    queue_.arrivals().wake_here();
  } else {
    queue_.arrivals().wake();
  }
  return true;
}

std::size_t Inbox::take_pending(base::ByteSpan out) {
  const std::size_t k = std::min(out.size(), pending_.size() - pending_used_);
  std::memcpy(out.data(), pending_.data() + pending_used_, k);
  pending_used_ += k;
  return k;
}

std::optional<Item> Inbox::take_item() {
  auto item = queue_.try_recv();
  if (!item) return std::nullopt;
  std::lock_guard lock(mutex_);
  ++taken_;
  return item;
}

bool Inbox::lend_or_withdraw(base::ByteSpan out, std::size_t& handed) {
  std::lock_guard lock(mutex_);
  handed = lent_.withdraw();
  if (handed > 0 || queued_ != taken_ || closed_) return false;
  lent_.lend(out);
  return true;
}

std::size_t Inbox::withdraw() {
  std::lock_guard lock(mutex_);
  return lent_.withdraw();
}

void Inbox::keep_withdrawn(base::ConstByteSpan out) {
  const std::size_t n = withdraw();
  if (n == 0) return;
  // Only an empty pending item lets a buffer be offered.
  base::buf::release(std::exchange(pending_, base::Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n))));
  pending_used_ = 0;
}

io::Task<base::Result<std::size_t>> Inbox::read(base::ByteSpan out) {
  if (out.empty()) co_return std::size_t{0};
  if (const std::size_t k = take_pending(out)) co_return k;
  // However this read leaves (an abort unwinds it) while its buffer is
  // lent, the offer goes first.
  struct Withdraw {
    Inbox& inbox;
    base::ByteSpan out;
    bool lent = false;
    ~Withdraw() {
      if (lent) inbox.keep_withdrawn(out);
    }
  } on_leave{*this, out};
  // The one reader: what the wake-up that ended its last read announced,
  // it has taken.
  queue_.arrivals().clear_permit();
  for (;;) {
    // One look under the lock for a reader that is handed its bytes: what
    // the last offer took, or a new offer while nothing is queued.
    std::size_t handed = 0;
    on_leave.lent = lend_or_withdraw(out, handed);
    if (handed > 0) co_return handed;
    if (!on_leave.lent) {
      auto item = take_item();
      if (!item && queue_.is_closed()) {
        // Sends fail once closed: what is left was queued before.
        item = take_item();
        if (!item) co_return std::size_t{0};
      }
      if (item) {
        base::buf::release(std::exchange(pending_, std::move(item->data)));
        pending_used_ = 0;
        if (const std::size_t k = take_pending(out)) co_return k;
        continue;
      }
      // On its way into the queue: lent meanwhile, it would only be
      // withdrawn again.
      {
        std::lock_guard lock(mutex_);
        lent_.lend(out);
      }
      on_leave.lent = true;
    }
    co_await queue_.arrivals().wait();
  }
}

}  // namespace vexa::mux::muxcool
