// A `type: ss` or `ss2022` entry's record checked and turned into the
// settings its outbound is built from.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "base/unix_time.hpp"
#include "constant/metadata.hpp"
#include "outbound/leaf.hpp"
#include "outbound/options/build_context.hpp"
#include "outbound/options/kcp.hpp"
#include "outbound/outbound.hpp"
#include "outbound/ss/option.hpp"
#include "proto/shadowsocks/cipher_kind.hpp"
#include "proto/shadowsocks/simple_obfs.hpp"
#include "rt/rand.hpp"

namespace vexa::outbound::ss {

// Plugin "obfs": an HTTP request or TLS hello naming the host.
using ObfsPlugin = proto::shadowsocks::ObfsSettings;

enum class WsPluginKind : std::uint8_t { Gost, V2ray };

// Plugins "gost-plugin" and "v2ray-plugin": the stream inside a WebSocket,
// over TLS when `tls` is set. The gost plugin never upgrades over plain
// HTTP, so its two upgrade switches stay off.
struct WsPlugin {
  WsPluginKind kind = WsPluginKind::Gost;
  std::string host = {};
  std::string path = {};
  std::vector<std::pair<std::string, std::string>> headers = {};  // ascending names
  bool tls = false;
  std::optional<base::Bytes> ech = {};  // the ECH list, only under `tls`
  std::string fingerprint = {};
  std::string certificate = {};
  std::string private_key = {};
  bool skip_cert_verify = false;
  bool mux = false;
  bool v2ray_http_upgrade = false;
  bool v2ray_http_upgrade_fast_open = false;

  bool operator==(const WsPlugin&) const = default;
};

// Plugin "shadow-tls": a TLS handshake with a real site before the stream.
struct ShadowTlsPlugin {
  std::string password = {};
  std::string host = {};
  std::string fingerprint = {};
  std::string certificate = {};
  std::string private_key = {};
  std::vector<std::string> alpn = {};
  bool skip_cert_verify = false;
  std::uint8_t version = 2;  // 1, 2 or 3

  bool operator==(const ShadowTlsPlugin&) const = default;
};

using SsPlugin = std::variant<ObfsPlugin, WsPlugin, ShadowTlsPlugin>;

struct SsSettings {
  AdapterBase base = {};  // kind Shadowsocks, name, "host:port", udp, dial options
  constant::DnsPrefer ip_version = constant::DnsPrefer::Dual;
  std::string_view method = {};  // the method table's own text
  proto::shadowsocks::AeadKind kind = proto::shadowsocks::AeadKind::Aes128Gcm;
  std::uint8_t key_len = 16;
  bool is_2022 = false;
  // As written: the outbound checks a 2022 method's key text when it
  // derives the keys.
  std::string password = {};
  std::uint16_t port = 0;
  bool udp_over_tcp = false;
  std::uint8_t udp_over_tcp_version = 0;
  // Most entries have neither: both are held apart, none when absent.
  std::unique_ptr<const SsPlugin> plugin = {};
  std::unique_ptr<const options::KcpSettings> kcp = {};
  std::string server = {};  // the host the KCP transport resolves
  rt::RuntimeRandPtr rand = {};
  std::shared_ptr<const base::WallClock> clock = {};
};

// Every check of the entry in order, the plugin's before the cipher's, and
// the settings they leave.
base::Result<SsSettings> prepare_ss(ShadowSocksOption option, const options::BuildContext& ctx);

// Each layer, in the order a dial stacks them, that this build cannot make
// yet: the transport under everything, then the plugin (simple-obfs,
// ShadowTLS, or the WebSocket plugins' client certificate and ECH).
std::vector<options::Facility> unbuilt_layers(const SsSettings& settings);

// The settings, then what their dial would need that this build does not
// carry, in the order a dial builds its layers (KCP under everything, then
// the plugin's client certificate and ECH), then the outbound itself.
base::Result<OutboundAdapterPtr> build_ss(ShadowSocksOption option, const options::BuildContext& ctx);

}  // namespace vexa::outbound::ss
