// The common head of an outbound built from a `proxies:` entry: the dialer
// chosen for the entry, the runtime, and the dial options it reports.
#pragma once

#include <string>

#include "outbound/leaf.hpp"
#include "outbound/options/basic_option.hpp"
#include "outbound/options/build_context.hpp"

namespace vexa::outbound {

AdapterBase configured_base(AdapterType kind, const options::BasicOption& basic, const options::BuildContext& ctx,
                            std::string name, std::string addr, bool udp);

}  // namespace vexa::outbound
