#include "base/socket_hook.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>

namespace vexa::base::socket_hook {
namespace {

struct Gate {
  std::mutex mutex;
  int probe_fd = -1;
  std::int64_t limit = 0;
};

struct HookSlot {
  std::mutex mutex;
  std::shared_ptr<const Hook> hook;
};

// Both live for the whole process: sockets may still be checked while
// static destructors run.
Gate& gate() {
  static Gate* g = new Gate();
  return *g;
}

HookSlot& hook_slot() {
  static HookSlot* h = new HookSlot();
  return *h;
}

// Under the gate's lock, so that concurrent checks never see each other's
// duplicate.
bool descriptors_exhausted(const Gate& g) {
  if (g.probe_fd == -1) return false;
  // The duplicate lands on the lowest free descriptor, which shows how close
  // the table is to full without reading the resource limits. Close-on-exec
  // keeps it from leaking into a child forked meanwhile.
  const int dup_fd = ::fcntl(g.probe_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return true;
  ::close(dup_fd);
  return static_cast<std::int64_t>(dup_fd) > g.limit;
}

}  // namespace

bool check_new_socket(int fd) {
  {
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    if (descriptors_exhausted(g)) return true;
  }
  std::shared_ptr<const Hook> hook;
  {
    HookSlot& slot = hook_slot();
    std::lock_guard lock(slot.mutex);
    hook = slot.hook;
  }
  // Called without any lock: the callback may itself dial.
  if (hook && *hook) (*hook)(fd);
  return false;
}

std::string refusal_message(std::string_view context) {
  std::string text(context);
  text += ": fd 耗尽闸门拒绝新连接（vexa_base::socket_hook）";
  return text;
}

void set_probe(int probe_fd, std::int64_t limit) {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  g.probe_fd = probe_fd;
  g.limit = limit;
}

std::optional<std::int64_t> descriptor_budget() {
  {
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    // Descriptors 0 to the limit may be in use.
    if (g.probe_fd != -1) return g.limit < 0 ? 0 : g.limit + (g.limit < INT64_MAX ? 1 : 0);
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  // rlim_t is as wide as the platform makes it; a 64-bit budget holds any
  // limit a process can be given.
  return static_cast<std::int64_t>(limit.rlim_cur);
}

void set_hook(std::shared_ptr<const Hook> hook) {
  HookSlot& slot = hook_slot();
  std::lock_guard lock(slot.mutex);
  slot.hook = std::move(hook);
}

}  // namespace vexa::base::socket_hook
