// The four outbounds the configuration always creates: DIRECT, REJECT,
// REJECT-DROP and COMPATIBLE. Empty address, interface and provider, routing
// mark 0, udp on, tfo and mptcp off.
#pragma once

#include <memory>

#include "outbound/direct.hpp"
#include "outbound/reject.hpp"

namespace vexa::outbound {

// `guard`: see Direct.
std::shared_ptr<Direct> builtin_direct(rt::DialerPtr dialer, io::RuntimePtr runtime, rt::DialGuardPtr guard = nullptr);
// A Direct whose kind reads Compatible.
std::shared_ptr<Direct> builtin_compatible(rt::DialerPtr dialer, io::RuntimePtr runtime,
                                           rt::DialGuardPtr guard = nullptr);
std::shared_ptr<Reject> builtin_reject(rt::DialerPtr dialer, io::RuntimePtr runtime);
std::shared_ptr<Reject> builtin_reject_drop(rt::DialerPtr dialer, io::RuntimePtr runtime);

}  // namespace vexa::outbound
