// Keeps the calling thread on one CPU while alive, then gives it back the
// set it had. A benchmark whose two sides run on one thread, pinned for
// both, sees no migration inside a run nor a different core from one run to
// the next: the last CPU of the allowed set, so that every run of the
// benchmark lands on the same one.
#pragma once

#include <pthread.h>
#include <sched.h>

namespace vexa::bench {

class CpuPin {
 public:
  CpuPin() {
    if (::pthread_getaffinity_np(::pthread_self(), sizeof before_, &before_) != 0) return;
    for (int c = CPU_SETSIZE - 1; c >= 0; --c) {
      if (!CPU_ISSET(c, &before_)) continue;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(c, &one);
      if (::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) == 0) cpu_ = c;
      return;
    }
  }
  ~CpuPin() {
    if (cpu_ >= 0) ::pthread_setaffinity_np(::pthread_self(), sizeof before_, &before_);
  }
  CpuPin(const CpuPin&) = delete;
  CpuPin& operator=(const CpuPin&) = delete;

  // -1 when the thread could not be pinned.
  int cpu() const { return cpu_; }

 private:
  cpu_set_t before_{};
  int cpu_ = -1;
};

}  // namespace vexa::bench
