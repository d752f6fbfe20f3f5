// One `proxies:` entry, of the configuration or of a provider, turned into
// its outbound: the type read, the type's record decoded, the dialer chosen,
// the type's constructor run, and the result wrapped in a multiplexer when
// the entry asks for one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/node.hpp"
#include "config/raw_config.hpp"
#include "constant/path.hpp"
#include "outbound/options/basic_option.hpp"
#include "group/proxy_dialer.hpp"
#include "io/runtime.hpp"
#include "outbound/options/build_context.hpp"
#include "outbound/outbound.hpp"
#include "rt/dialer.hpp"
#include "rt/dialer_share.hpp"

namespace vexa::hub {

using outbound::options::OutboundDeps;

// The settings of one parsing run (one configuration apply, or one provider
// payload), shared by every entry of it.
struct ParseProxyOptions {
  // The provider the entries came from, which each outbound reports; empty
  // for the configuration's own proxies.
  std::string provider_name = {};
  std::string global_client_fingerprint = {};  // empty when not configured
  // When set, the dialer of every outbound, whatever its entry says.
  rt::DialerPtr dialer_override = {};
  // Finds an outbound by name at dial time; needed by `dialer-proxy`, empty
  // when there is none to ask.
  group::ProxyLookupFn proxy_registry = {};
  // The entries came from a downloaded provider: they name no local files.
  bool downloaded = false;
  // Where the files entries name may lie; the process's paths when unset.
  const constant::Path* paths = nullptr;
  // Benchmarks: keeps the settings of protocols not built yet instead of
  // refusing them (their entries then give no outbound).
  outbound::options::KeepUnbuilt keep_unbuilt = {};
};

struct DialerFlags {
  bool bypass_injected_resolver = false;  // the system's look-ups only
  bool use_secondary_resolver = false;
};

// The dialer of an outbound with these options: the override, a dialer
// through the `dialer-proxy` outbound, or the runtime's own with the
// entry's interface, mark, fast open and IP-version preference (taken from
// `share` when given, so that entries dialling alike hold one).
base::Result<rt::DialerPtr> dialer_for(const outbound::options::BasicOption& basic, const ParseProxyOptions& options,
                                       const io::RuntimePtr& runtime, DialerFlags flags = {},
                                       rt::DialerShare* share = nullptr);

// The outbound of one entry, or the text that refuses it ("missing type",
// "unsupport proxy type: <type>", the record's or the constructor's own).
// Under the benchmark hook an entry of a protocol not built yet gives no
// outbound.
base::Result<outbound::OutboundAdapterPtr> parse_proxy(const config::Node& entry, const ParseProxyOptions& options,
                                                       const OutboundDeps& deps);

// What a configuration apply hands each entry of its document: the
// document's global client fingerprint and the registry of the outbounds it
// installs, which `dialer-proxy` names are looked up in at dial time.
ParseProxyOptions parse_options_of(const config::RawConfig& raw);

// Every `type:` text an entry may carry, in table order.
std::vector<std::string_view> proxy_type_texts();

}  // namespace vexa::hub
