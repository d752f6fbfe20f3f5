/*
 * Follows kernel route changes on a thread and keeps the lease's default interfaces current. The
 * event source polls a netlink socket and a pipe; for each change watch_interfaces lists all
 * routes again, selects an interface per family and hands the result to publish_interfaces, which
 * updates the lease and then tells the listener. Source and waker share SharedShutdown, while
 * thread and handle share WatcherFlags. Stopping sets the stop flag first and wakes the source
 * second, so the woken thread sees why it was woken.
 */
#include "route/watcher.hpp"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <string>
#include <time.h>

#include "route/netlink.hpp"

namespace vexa::route {
namespace {

constexpr std::size_t kNotificationBuffer = 4096;
constexpr int kWakeAttempts = 8;

// Held by both the source and the waker, so the pipe closes only when the last of them goes. A
// late wake therefore still finds both ends open, and its write cannot raise SIGPIPE.
struct SharedShutdown {
  std::atomic<bool> flag{false};
  int pipe_read = -1;
  int pipe_write = -1;
  ~SharedShutdown() {
    if (pipe_read >= 0) ::close(pipe_read);
    if (pipe_write >= 0) ::close(pipe_write);
  }
};

void sleep_monotonic(std::chrono::nanoseconds d) {
  timespec left{static_cast<time_t>(d.count() / 1000000000), static_cast<long>(d.count() % 1000000000)};
  // clock_nanosleep returns its error instead of setting errno, and on a signal stores the time
  // still to sleep in `left`, so the loop finishes the interval rather than restarting it.
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
  }
}

class KernelWaker final : public WatcherWaker {
 public:
  KernelWaker(std::shared_ptr<SharedShutdown> shared, RouteLogFn log)
      : shared_(std::move(shared)), log_(std::move(log)) {}

  void wake() override {
    // The flag goes up before the byte is written, because next_event reads it as soon as poll
    // returns. Nothing reads the pipe, so one written byte keeps later polls from blocking too.
    shared_->flag.store(true);
    const std::uint64_t one = 1;
    auto pause = std::chrono::milliseconds(1);
    for (int attempt = 1;; ++attempt) {
      if (::write(shared_->pipe_write, &one, sizeof one) >= 0) return;
      const int code = errno;
      if (attempt == kWakeAttempts) {
        sleep_monotonic(pause);
        log_(3, ("[vexa-tun-route] 唤醒 interface watcher 失败（" + std::to_string(attempt) +
                 " 次）: " + std::string(base::IoError::from_errno(code).message())));
        return;
      }
      // The first failure and EINTR are retried at once. Otherwise the pauses are 1, 2, 4, 8, 16
      // and 32 ms after attempts 2 to 7, and 64 ms after the eighth before it is logged, 127 ms in
      // all.
      if (attempt == 1 || code == EINTR) continue;
      sleep_monotonic(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(64));
    }
  }

 private:
  std::shared_ptr<SharedShutdown> shared_;
  RouteLogFn log_;
};

class KernelRouteEvents final : public RouteEventSource {
 public:
  KernelRouteEvents(int fd, std::shared_ptr<SharedShutdown> shared, RouteLogFn log)
      : fd_(fd), shared_(std::move(shared)), log_(std::move(log)), buffer_(kNotificationBuffer) {}
  ~KernelRouteEvents() override { ::close(fd_); }

  bool next_event() override {
    // Checked before the queue, so changes still queued are dropped once shutdown has begun.
    if (shared_->flag.load()) return false;
    for (;;) {
      // One datagram can hold several messages, and each leaves one flag here. False flags are
      // skipped, while every true one makes its own call return, before the socket is polled
      // again.
      while (!queued_.empty()) {
        const bool change = queued_.front();
        queued_.pop_front();
        if (change) return true;
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {shared_->pipe_read, POLLIN, 0}};
      // There is no timeout, so on a quiet system only the pipe ends this wait.
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR && !shared_->flag.load()) continue;
        return failed(route_os_error(errno));
      }
      if (shared_->flag.load()) return false;
      // POLLERR goes on to recv as well, since that is where a pending socket error such as
      // ENOBUFS shows up as errno.
      if ((fds[0].revents & (POLLIN | POLLERR)) == 0) continue;
      const ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
      if (n < 0) {
        // The socket is non-blocking, so a wakeup without data comes back here; a blocking recv
        // would not notice the pipe.
        if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
        if (errno == EINTR && !shared_->flag.load()) continue;
        // The socket's buffer overflowed during a burst of changes: some
        // notifications are lost, not the source. One listing catches up;
        // ending here would refuse every dial until the next start.
        if (errno == ENOBUFS) {
          queued_.push_back(true);
          continue;
        }
        if (shared_->flag.load()) return false;
        return failed(route_os_error(errno));
      }
      auto messages = parse_netlink_datagram(base::ConstByteSpan(buffer_.data(), static_cast<std::size_t>(n)));
      if (!messages) return failed(messages.error());
      for (const auto& m : *messages) {
        const bool route_change = (m.header.type == rtnl::kRtmNewRoute || m.header.type == rtnl::kRtmDelRoute) &&
                                  std::holds_alternative<rtnl::RouteBody>(m.body);
        queued_.push_back(route_change);
      }
    }
  }

 private:
  bool failed(const base::ErrorPtr& error) {
    log_(3, "[vexa-tun-route] route listener failed: " + error->message());
    return false;
  }

  int fd_;
  std::shared_ptr<SharedShutdown> shared_;
  RouteLogFn log_;
  std::vector<std::uint8_t> buffer_;
  std::deque<bool> queued_;
};

}  // namespace

RouteResult<RouteEvents> open_kernel_route_events(RouteLogFn log) {
  auto opened = open_netlink_socket();
  if (!opened) return route_fail(std::move(opened.error()));
  const int fd = *opened;
  auto fail_closing = [fd]() {
    // errno is saved first because close may overwrite it.
    const int code = errno;
    ::close(fd);
    return route_fail(route_os_error(code));
  };
  for (int group : {RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE}) {
    if (::setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) return fail_closing();
  }
  int on = 1;
  if (::ioctl(fd, FIONBIO, &on) != 0) return fail_closing();
  auto shared = std::make_shared<SharedShutdown>();
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail_closing();
  shared->pipe_read = pipe_fds[0];
  shared->pipe_write = pipe_fds[1];
  RouteEvents events;
  // From here the source owns fd and closes it in its destructor; the earlier failure paths close
  // it through fail_closing.
  events.source = std::make_unique<KernelRouteEvents>(fd, shared, log);
  events.waker = std::make_shared<KernelWaker>(shared, std::move(log));
  return events;
}

void publish_interfaces(InterfaceLease& lease, InterfaceChangeListener& listener, const AutoDetectInterfaces& now,
                        const RouteLogFn& log) {
  const AutoDetectInterfaces old = lease.snapshot();
  if (old == now) return;
  // A lease that refuses the update also keeps the listener from hearing of it, so the listener
  // never acts on interfaces the lease does not show.
  if (!lease.update(now)) {
    log(2, "[vexa-tun-route] stale interface watcher update 被拒绝");
    return;
  }
  listener.on_interface_change(old, now);
}

// Nothing is published before the first event. The stop flag is read again after each blocking
// call, so a result that arrives after a stop request is discarded.
void watch_interfaces(std::unique_ptr<RouteEventSource> source, std::shared_ptr<RouteBackend> backend,
                      std::shared_ptr<InterfaceLease> lease, std::shared_ptr<InterfaceChangeListener> listener,
                      std::shared_ptr<WatcherFlags> flags, RouteLogFn log) {
  while (!flags->stop.load()) {
    const bool changed = source->next_event();
    if (flags->stop.load()) break;
    if (!changed) {
      // With no source left, later changes would go unseen, so empty interfaces replace the last
      // known ones.
      publish_interfaces(*lease, *listener, AutoDetectInterfaces{}, log);
      log(3, "[vexa-tun-route] interface watcher source 意外结束，自动接口已 fail-closed");
      break;
    }
    auto listed = backend->list_entries_defaulted();
    if (flags->stop.load()) break;
    if (!listed) {
      publish_interfaces(*lease, *listener, AutoDetectInterfaces{}, log);
      log(3, "[vexa-tun-route] route watcher list() 失败，自动接口已 fail-closed，等待后续事件恢复: " +
                 listed.error()->message());
      // A failed listing is not final: the loop goes on, and the next route change lists again.
      continue;
    }
    publish_interfaces(*lease, *listener,
                       AutoDetectInterfaces{select_default_interface(*listed, Family::V4),
                                            select_default_interface(*listed, Family::V6)},
                       log);
  }
  // Set after the last publish, so stop() can join knowing that only the cleanup of locals
  // remains.
  flags->exited.store(true);
  // Everything the thread holds goes with its locals.
}

WatcherHandle::WatcherHandle(std::shared_ptr<WatcherFlags> flags, std::shared_ptr<WatcherWaker> waker,
                             std::thread thread, RouteLogFn log)
    : flags_(std::move(flags)), waker_(std::move(waker)), thread_(std::move(thread)), log_(std::move(log)) {}

WatcherHandle::~WatcherHandle() { stop(); }

void WatcherHandle::stop() {
  // A joined or detached thread is no longer joinable, which makes a second stop, such as the
  // destructor's after an explicit one, do nothing.
  if (!thread_.joinable()) return;
  flags_->stop.store(true);
  waker_->wake();
  // The second starts after wake returns, so time spent on its retries comes on top.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    if (flags_->exited.load()) {
      thread_.join();
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      thread_.detach();
      log_(3, "[vexa-tun-route] interface watcher 未在停止窗口内退出，detach 并继续 teardown");
      return;
    }
    sleep_monotonic(std::chrono::milliseconds(1));
  }
}

}  // namespace vexa::route
