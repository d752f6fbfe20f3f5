// `type: ssr` and `type: vexa` entries checked and turned into the settings
// of their one outbound, the ShadowsocksR client; a vexa entry first
// recovers its real server from the encrypted one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "base/unix_time.hpp"
#include "constant/metadata.hpp"
#include "outbound/leaf.hpp"
#include "outbound/options/build_context.hpp"
#include "outbound/outbound.hpp"
#include "outbound/ssr/option.hpp"
#include "proto/shadowsocks/cipher_kind.hpp"
#include "proto/ssr/obfs_base.hpp"
#include "rt/rand.hpp"

namespace vexa::outbound::ssr {

struct SsrSettings {
  AdapterBase base = {};  // kind ShadowsocksR or Vexa, name, "host:port", udp, dial options
  constant::DnsPrefer ip_version = constant::DnsPrefer::Dual;
  std::string server = {};  // the host the obfuscation names
  std::uint16_t port = 0;
  proto::shadowsocks::StreamCipherKind cipher = proto::shadowsocks::StreamCipherKind::Dummy;
  base::Bytes key = {};  // from the password, the cipher's key length
  std::uint8_t iv_len = 0;
  std::string obfs = {};
  std::string obfs_param = {};
  std::string protocol = {};
  std::string protocol_param = {};
  rt::RuntimeRandPtr rand = {};
  std::shared_ptr<const base::WallClock> clock = {};
};

// What each dial's obfuscation plugin is made from: the server, the key
// and IV length of the cipher, `obfs-param`.
proto::ssr::ObfsBase obfs_base(const SsrSettings& settings);

// The cipher ("none" is the dummy cipher), its key, then the obfuscation
// and protocol plugins, each made once to check its name ("Obfs {} not
// supported", "protocol {} not supported"); `kind` is what the outbound
// reports itself as. A context without a random source or clock (a
// test's) gets the system's.
base::Result<SsrSettings> prepare_ssr(ShadowSocksROption option, const options::BuildContext& ctx, AdapterType kind);

// The salt checked, the server decrypted with it ("parse vexa server
// error: ..."), the decrypted host and, when the entry gives none, port put
// in, then the ShadowsocksR steps, reported as kind Vexa. The salt is
// handed in: the build's own for entries, another for tests.
base::Result<SsrSettings> prepare_vexa(ShadowSocksROption option, const options::BuildContext& ctx,
                                       std::string_view salt);

base::Result<OutboundAdapterPtr> build_ssr(ShadowSocksROption option, const options::BuildContext& ctx);
// Decrypts with the build's salt (vexa_salt.hpp).
base::Result<OutboundAdapterPtr> build_vexa(ShadowSocksROption option, const options::BuildContext& ctx);

}  // namespace vexa::outbound::ssr
