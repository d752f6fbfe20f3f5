/*
 * Ends readiness waits early and turns the way they ended into a result. A close or wake-up may
 * come from another thread, so it posts its interrupt to each waiter's executor, while the
 * deadline timer and the task's abort interrupt the shared WaitState directly. ParkedWait::arm
 * connects all of these before the readiness wait starts; complete disconnects them, picks one
 * result and only then calls the handler.
 */
#include "net/socket_wait.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>

namespace vexa::net {

namespace {

// The signal may only be emitted on the waiter's own executor; a wait that
// has resumed by then ignores the late interrupt.
void post_interrupts(std::vector<std::shared_ptr<WaitState>> waits, WaitEnd why) {
  for (auto& wait : waits) {
    // Copied out first: the capture below moves wait away, possibly before an executor argument
    // would be read from it.
    const auto ex = wait->executor();
    asio::post(ex, [wait = std::move(wait), why] { wait->interrupt(why); });
  }
}

}  // namespace

void CloseFlag::close() {
  // A wait that registers after the mark sees it on its own, so only the
  // first close has waits to end: a connection is closed from several
  // places as it ends.
  if (closed_.exchange(true)) return;
  std::vector<std::shared_ptr<WaitState>> waits;
  {
    std::lock_guard lock(mutex_);
    waits.swap(waits_);
  }
  post_interrupts(std::move(waits), WaitEnd::Closed);
}

void CloseFlag::wake_all() {
  std::vector<std::shared_ptr<WaitState>> waits;
  {
    std::lock_guard lock(mutex_);
    // Copied, not swapped: the waits stay listed until their registrations go, so a close that
    // follows still finds them.
    waits = waits_;
  }
  post_interrupts(std::move(waits), WaitEnd::Ready);
}

CloseFlag::Registration::Registration(CloseFlag* flag, std::shared_ptr<WaitState> wait)
    : flag_(flag), wait_(std::move(wait)) {
  if (!flag_) return;
  std::lock_guard lock(flag_->mutex_);
  flag_->waits_.push_back(wait_);
}

CloseFlag::Registration::~Registration() {
  // Finished first, so an interrupt already posted does nothing. A close may have emptied the list
  // by now, so the search below can come up empty.
  wait_->finish();
  if (!flag_) return;
  std::lock_guard lock(flag_->mutex_);
  auto& waits = flag_->waits_;
  if (auto it = std::find(waits.begin(), waits.end(), wait_); it != waits.end()) {
    *it = std::move(waits.back());
    waits.pop_back();
  }
}

void arm_deadline(asio::steady_timer& timer, Duration at, const std::shared_ptr<WaitState>& wait) {
  using Clock = std::chrono::steady_clock;
  const Duration now = io::monotonic_since_start();
  const auto left = std::chrono::duration_cast<Clock::duration>(at > now ? at - now : Duration::zero());
  const auto clock_now = Clock::now();
  // Adding a longer span would overflow the time point, so such a wait gets no timer.
  if (left > Clock::time_point::max() - clock_now) return;
  timer.expires_at(clock_now + left);
  timer.async_wait([wait](const boost::system::error_code& ec) {
    if (!ec) wait->interrupt(WaitEnd::Timeout);
  });
}

BaseError error_from(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return BaseError::from_errno(ec.value());
  return BaseError::from_io(base::IoError::with_message(base::IoErrorKind::Other, ec.message()));
}

io::Task<Result<>> settled(Result<> r) { co_return r; }

ParkedWait::ParkedWait(const asio::any_io_executor& waiter, CloseFlag* close, Done done)
    : done_(std::move(done)), close_(close), wait_(std::make_shared<WaitState>(waiter)) {}

bool ParkedWait::arm(std::optional<Duration> at) {
  registration_.emplace(close_, wait_);
  if (registration_->closed()) {
    // Unregistered before the handler is handed over, since the waiter may own the connection that
    // holds the flag.
    registration_.reset();
    settle(wait_->executor(), std::move(done_), base::fail(BaseError::closed()));
    return false;
  }
  if (at) {
    timer_ = std::make_unique<asio::steady_timer>(wait_->executor());
    arm_deadline(*timer_, *at, wait_);
  }
  task_slot_ = asio::get_associated_cancellation_slot(done_);
  if (task_slot_.is_connected()) {
    // Released before this object goes, and emitted on the waiter's strand
    // only: a plain pointer will do.
    task_slot_.assign([this](asio::cancellation_type type) {
      // The interrupt passes Ready, which leaves end() unchanged, so complete() learns of the
      // abort from this flag.
      aborted_ = true;
      wait_->interrupt(WaitEnd::Ready, type);
    });
  }
  return true;
}

void ParkedWait::release_task_slot() {
  if (task_slot_.is_connected()) task_slot_.clear();
  task_slot_ = asio::cancellation_slot();
}

void ParkedWait::complete(boost::system::error_code ec) {
  wait_->finish();
  release_task_slot();
  timer_.reset();
  registration_.reset();
  Result<> r;
  // An abort outranks everything, then a real error. An interrupt itself shows up as
  // operation_aborted, so that code falls through to the recorded reason. If the deadline fires
  // and a close follows before this runs, end() is Timeout but the flag is set, and the result is
  // Closed. After wake_all alone, end() is still Ready and the result is success.
  if (aborted_) {
    r = base::fail(BaseError::canceled());
  } else if (ec && ec != asio::error::operation_aborted) {
    r = base::fail(error_from(ec));
  } else if (wait_->end() == WaitEnd::Closed || (close_ && close_->is_closed())) {
    r = base::fail(BaseError::closed());
  } else if (wait_->end() == WaitEnd::Timeout) {
    r = base::fail(BaseError::timeout());
  }
  std::move(done_)(std::move(r));
}

void ParkedWait::settle(const asio::any_io_executor& waiter, Done done, Result<> r) {
  asio::post(waiter, [done = std::move(done), r = std::move(r)]() mutable { std::move(done)(std::move(r)); });
}

}  // namespace vexa::net
