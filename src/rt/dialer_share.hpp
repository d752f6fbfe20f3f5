// The runtime's dialers of one configuration's load, one for each set of
// dial options: a dialer holds nothing but its options, so the entries that
// dial alike (most of a subscription) share one rather than each keeping
// its own.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "rt/dialer.hpp"

namespace vexa::rt {

class DialerShare {
 public:
  // The dialer of `runtime` with `options`, made on the first call.
  DialerPtr runtime_dialer(const io::RuntimePtr& runtime, const RuntimeDialerOptions& options);

 private:
  using Key = std::pair<const io::Runtime*, RuntimeDialerOptions>;
  std::mutex mutex_;
  std::map<Key, DialerPtr> dialers_;
};

}  // namespace vexa::rt
