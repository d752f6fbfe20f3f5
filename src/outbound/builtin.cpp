/*
 * Each factory moves its dialer and runtime into a common base, then hands that base to a shared
 * Direct or Reject. Outbounds of the same class differ here by kind and fixed name, and the two
 * Rejects also by the final flag.
 */
#include "outbound/builtin.hpp"

namespace vexa::outbound {

namespace {

// Designated initialisers must follow the declaration order of AdapterBase; fields left out keep
// their defaults.
AdapterBase builtin_base(AdapterType kind, std::string name, rt::DialerPtr dialer, io::RuntimePtr runtime) {
  return AdapterBase{
      .kind = kind,
      .dialer = std::move(dialer),
      .runtime = std::move(runtime),
      .name = std::move(name),
      .udp = true,
  };
}

}  // namespace

std::shared_ptr<Direct> builtin_direct(rt::DialerPtr dialer, io::RuntimePtr runtime, rt::DialGuardPtr guard) {
  return std::make_shared<Direct>(builtin_base(AdapterType::Direct, "DIRECT", std::move(dialer), std::move(runtime)),
                                  std::move(guard));
}

std::shared_ptr<Direct> builtin_compatible(rt::DialerPtr dialer, io::RuntimePtr runtime, rt::DialGuardPtr guard) {
  return std::make_shared<Direct>(
      builtin_base(AdapterType::Compatible, "COMPATIBLE", std::move(dialer), std::move(runtime)), std::move(guard));
}

std::shared_ptr<Reject> builtin_reject(rt::DialerPtr dialer, io::RuntimePtr runtime) {
  return std::make_shared<Reject>(builtin_base(AdapterType::Reject, "REJECT", std::move(dialer), std::move(runtime)),
                                  false);
}

// Passes true where builtin_reject passes false, so the two differ in behaviour and not just in
// kind and name.
std::shared_ptr<Reject> builtin_reject_drop(rt::DialerPtr dialer, io::RuntimePtr runtime) {
  return std::make_shared<Reject>(
      builtin_base(AdapterType::RejectDrop, "REJECT-DROP", std::move(dialer), std::move(runtime)), true);
}

}  // namespace vexa::outbound
