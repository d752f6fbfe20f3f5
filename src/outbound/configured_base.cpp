/*
 * Merges the build context, the entry's basic options and the caller's own arguments into one
 * AdapterBase.
 */
#include "outbound/configured_base.hpp"

#include "io/runtime.hpp"
#include "rt/dialer.hpp"

namespace vexa::outbound {

AdapterBase configured_base(AdapterType kind, const options::BasicOption& basic, const options::BuildContext& ctx,
                            std::string name, std::string addr, bool udp) {
  // Values from `ctx` and `basic` are copied, so both stay usable for further outbounds. A mark of
  // -1 comes out as 4294967295.
  return AdapterBase{
      .kind = kind,
      .dialer = ctx.dialer,
      .runtime = ctx.deps.runtime,
      .name = std::move(name),
      .addr = std::move(addr),
      .interface = basic.interface_name,
      .provider_name = std::string(ctx.provider_name),
      // The mark is written signed; sockets take its bits.
      .routing_mark = static_cast<std::uint32_t>(basic.routing_mark),
      .udp = udp,
      .tfo = basic.tfo,
      .mptcp = basic.mptcp,
      .dialer_proxy = basic.dialer_proxy,
  };
}

}  // namespace vexa::outbound
