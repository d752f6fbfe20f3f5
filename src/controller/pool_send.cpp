#include "controller/pool_send.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cstddef>

#include "io/syscall_step.hpp"

namespace vexa::controller {

namespace {

// The body between jobs, and how the last job stopped.
struct Outgoing {
  std::shared_ptr<const net::UniqueFd> fd;
  std::shared_ptr<std::string> buf;
  std::size_t at = 0;  // sent of `buf`
  PoolSender::Refill refill;
  enum class Stop { Threw, Blocked, Failed, Ended } stop = Stop::Threw;
};

// Sends and refills until the socket is full, a send fails or the body ends.
void run_job(Outgoing& out) {
  out.stop = Outgoing::Stop::Threw;
  for (;;) {
    if (out.at == out.buf->size()) {
      out.buf->clear();
      out.at = 0;
      out.refill(*out.buf);
      if (out.buf->empty()) {
        // What the refill holds (a document's records) goes here, not on
        // the worker.
        out.refill = nullptr;
        out.stop = Outgoing::Stop::Ended;
        return;
      }
    }
    const auto step = io::syscall_step([&] {
      return ::send(out.fd->get(), out.buf->data() + out.at, out.buf->size() - out.at, MSG_DONTWAIT | MSG_NOSIGNAL);
    });
    if (!step) {
      out.stop = Outgoing::Stop::Blocked;
      return;
    }
    if (!*step || **step == 0) {
      out.stop = Outgoing::Stop::Failed;
      return;
    }
    out.at += **step;
  }
}

}  // namespace

std::optional<PoolSender> PoolSender::over(io::StreamConn& conn) {
  io::KernelStream* kernel = conn.kernel_stream();
  if (!kernel) return std::nullopt;
  auto fd = std::make_shared<const net::UniqueFd>(::fcntl(kernel->native_handle(), F_DUPFD_CLOEXEC, 0));
  if (!*fd) return std::nullopt;
  return PoolSender(*kernel, std::move(fd));
}

io::Task<bool> PoolSender::send(io::Spawner& pool, std::shared_ptr<std::string> first, Refill refill) {
  auto out = std::make_shared<Outgoing>();
  out->fd = fd_;
  out->buf = std::move(first);
  out->refill = std::move(refill);
  bool ended = false;
  for (;;) {
    // Sends on the duplicate go on after a close: the connection says so.
    if (kernel_->closed()) break;
    // Taken before the job: an edge that comes while it runs must not be
    // cleared by its would-block.
    const std::uint32_t mark = kernel_->readiness_mark(io::Direction::Write);
    // Named: co_await temporaries.
    std::move_only_function<void()> job = [out] { run_job(*out); };
    co_await pool.spawn_blocking(std::move(job));
    if (out->stop != Outgoing::Stop::Blocked) {
      ended = out->stop == Outgoing::Stop::Ended;
      break;
    }
    kernel_->would_block(io::Direction::Write, mark);
    if (!co_await kernel_->wait_writable()) break;
  }
  if (out->refill) {
    // A body cut short lets go of its refill on the pool as well.
    std::move_only_function<void()> drop = [out] { out->refill = nullptr; };
    co_await pool.spawn_blocking(std::move(drop));
  }
  co_return ended;
}

}  // namespace vexa::controller
