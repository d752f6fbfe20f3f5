// A `type: trojan` entry's record turned into the settings of its outbound.
// Trojan always runs over TLS (plain, ECH or REALITY), carried over TCP,
// WebSocket or gRPC, optionally inside a Shadowsocks cipher layer and over
// KCP.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "constant/metadata.hpp"
#include "outbound/options/build_context.hpp"
#include "outbound/options/kcp.hpp"
#include "outbound/options/tls_options.hpp"
#include "outbound/options/transport.hpp"
#include "outbound/leaf.hpp"
#include "outbound/outbound.hpp"
#include "outbound/trojan/option.hpp"
#include "proto/shadowsocks/cipher_kind.hpp"
#include "rt/rand.hpp"

namespace vexa::outbound::trojan {

// An AEAD layer: no key is derived here; the dial derives its session keys
// from the method, the password and the key length.
struct ShadowsocksAead {
  std::string method = {};  // lower-cased
  std::string password = {};
  std::size_t key_len = 0;
  bool operator==(const ShadowsocksAead&) const = default;
};

// A stream cipher layer: the key derived from the password (none for the
// dummy cipher) and the IV length the kind sends.
struct ShadowsocksStream {
  proto::shadowsocks::StreamCipherKind kind = proto::shadowsocks::StreamCipherKind::Dummy;
  base::Bytes key = {};
  std::size_t iv_len = 0;
  bool operator==(const ShadowsocksStream&) const = default;
};

using ShadowsocksLayer = std::variant<ShadowsocksAead, ShadowsocksStream>;

// The carrier of the stream when it is not plain TCP: WebSocket (with the
// TLS server name for its requests) or the gRPC connection pool.
using TrojanCarrier = std::variant<options::WsTransportSettings, options::GunTransportSettings>;

struct TrojanSettings {
  AdapterBase base = {};  // kind Trojan, name, "host:port", udp, dial options, dialer, runtime
  constant::DnsPrefer ip_version = constant::DnsPrefer::Dual;
  std::string password_hash = {};  // hex_sha224 of the password
  options::OutboundTlsSettings tls = {};
  // Most entries have none of these: each held apart, none when absent
  // (plain TCP, no Shadowsocks layer, no KCP).
  std::unique_ptr<const TrojanCarrier> carrier = {};
  std::unique_ptr<const ShadowsocksLayer> shadowsocks = {};
  std::unique_ptr<const options::KcpSettings> kcp = {};
  rt::RuntimeRandPtr rand = {};  // the system generator, not the shared one
};

// The record as the constructor takes it (the `kcp` block's port and key
// settled), every check in its order, the first refusal ending it; the
// warnings of options REALITY does not use go to `warn` as they are met.
// An empty `client-fingerprint` takes the configuration's global one where
// REALITY applies, and only there.
base::Result<TrojanSettings> prepare_trojan(TrojanOption option, const options::BuildContext& ctx,
                                            const options::WarningSink& warn);

// The settings with the warnings logged; the outbound itself is not built
// yet.
base::Result<OutboundAdapterPtr> build_trojan(TrojanOption option, const options::BuildContext& ctx);

}  // namespace vexa::outbound::trojan
