/*
 * Keeps one dialer per runtime address and option set, created under the lock on first request and
 * then shared.
 */
#include "rt/dialer_share.hpp"

namespace vexa::rt {

DialerPtr DialerShare::runtime_dialer(const io::RuntimePtr& runtime, const RuntimeDialerOptions& options) {
  Key key{runtime.get(), options};
  const std::lock_guard lock(mutex_);
  DialerPtr& dialer = dialers_[std::move(key)];
  if (!dialer) dialer = std::make_shared<RuntimeDialer>(runtime, options);
  return dialer;
}

}  // namespace vexa::rt
