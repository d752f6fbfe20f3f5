// The outbounds of the `proxies:` entries, built from their decoded records.
#pragma once

#include <cstddef>

#include "base/error.hpp"
#include "config/node.hpp"
#include "io/runtime.hpp"
#include "outbound/outbound.hpp"

namespace vexa::hub {

// The `index`-th entry as an outbound, or the text that refuses it at load.
base::Result<outbound::OutboundAdapterPtr> build_proxy(const config::Node& entry, std::size_t index,
                                                      io::RuntimePtr runtime);

}  // namespace vexa::hub
