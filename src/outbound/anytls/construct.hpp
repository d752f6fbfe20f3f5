// A `type: anytls` entry's record checked and turned into the settings of
// the AnyTLS outbound, and the outbound built from them.
#pragma once

#include <array>
#include <cstdint>

#include "base/error.hpp"
#include "constant/metadata.hpp"
#include "outbound/anytls/option.hpp"
#include "outbound/leaf.hpp"
#include "outbound/options/build_context.hpp"
#include "outbound/options/tls_stream_client.hpp"
#include "outbound/outbound.hpp"
#include "rt/rand.hpp"

namespace vexa::outbound::anytls {

struct AnyTlsSettings {
  // Name, "server:port" address, dialer, runtime, dial options and `udp`.
  AdapterBase base = {};
  constant::DnsPrefer ip_version = constant::DnsPrefer::Dual;
  rt::RuntimeRandPtr rand = {};  // the session pool's padding draws from it
  options::TlsClientSettings tls = {};
  // What authenticates the client: the password itself is not kept.
  std::array<std::uint8_t, 32> password_sha256 = {};
};

// Every check of the entry, in order, and what the outbound is built from.
base::Result<AnyTlsSettings> prepare_anytls(AnyTlsOption option, const options::BuildContext& ctx);

// The checks, then the outbound with its session pool.
base::Result<OutboundAdapterPtr> build_anytls(AnyTlsOption option, const options::BuildContext& ctx);

}  // namespace vexa::outbound::anytls
