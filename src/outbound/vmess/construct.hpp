// A `type: vmess` entry's record turned into the settings of its outbound.
// Every VMess feature this program does not carry (legacy alterId, global
// padding, authenticated length, the legacy CFB cipher, the HTTP carrier,
// the packetaddr UDP encoding, client fingerprints outside REALITY) is
// refused with its limitation tag; nothing is dropped silently.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "base/unix_time.hpp"
#include "constant/metadata.hpp"
#include "outbound/options/build_context.hpp"
#include "outbound/options/tls_options.hpp"
#include "outbound/options/transport.hpp"
#include "outbound/leaf.hpp"
#include "outbound/outbound.hpp"
#include "outbound/vmess/option.hpp"
#include "proto/vmess/header.hpp"
#include "rt/rand.hpp"

namespace vexa::outbound::vmess {

// Numbered as the request header carries them.
using VmessSecurity = proto::vmess::Security;

// The carrier of the stream when it is not plain TCP: WebSocket (with the
// server's name for its requests), HTTP/2, or the gRPC connection pool.
using VmessCarrier =
    std::variant<options::WsTransportSettings, options::Http2OptionsDto, options::GunTransportSettings>;

struct VmessSettings {
  AdapterBase base = {};  // kind Vmess, name, "host:port", udp, dial options, dialer, runtime
  constant::DnsPrefer ip_version = constant::DnsPrefer::Dual;
  // The user id as written: the command key is made from it, a UUID text
  // or any other text, by the protocol itself.
  std::string uuid = {};
  VmessSecurity security = VmessSecurity::Chacha20Poly1305;
  bool xudp = false;
  // Each held apart, none when absent: plain TCP, and no TLS.
  std::unique_ptr<const VmessCarrier> carrier = {};
  std::unique_ptr<const options::OutboundTlsSettings> tls = {};
  rt::RuntimeRandPtr rand = {};
  std::shared_ptr<const base::WallClock> clock = {};
};

// Every check in its order, the first refusal ending it; the warnings of
// options REALITY does not use go to `warn` as they are met. An empty
// `client-fingerprint` takes the configuration's global one where REALITY
// applies, and only there.
base::Result<VmessSettings> prepare_vmess(VmessOption option, const options::BuildContext& ctx,
                                          const options::WarningSink& warn);

// The outbound of the settings, the warnings logged.
base::Result<OutboundAdapterPtr> build_vmess(VmessOption option, const options::BuildContext& ctx);

}  // namespace vexa::outbound::vmess
