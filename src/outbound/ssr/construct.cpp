/*
 * Checks a ShadowsocksR entry and fills in the settings its outbound is made from. Both builders
 * meet in prepare_ssr: build_ssr goes there directly, build_vexa by way of prepare_vexa, which
 * first puts the decrypted server in place. Cipher, disguise and protocol names are tested in that
 * order and the first refusal ends the build, so an outbound is made only when all three are
 * known.
 */
#include "outbound/ssr/construct.hpp"

#include "base/text.hpp"
#include "outbound/configured_base.hpp"
#include "outbound/ssr/obfs.hpp"
#include "outbound/ssr/ssr.hpp"
#include "outbound/ssr/vexa_salt.hpp"
#include "proto/ssr/vexa_server.hpp"
#include "proto/shadowsocks/evp_bytes_to_key.hpp"
#include "proto/ssr/protocol.hpp"

namespace vexa::outbound::ssr {

namespace {

namespace sscipher = proto::shadowsocks;

using base::message;

}  // namespace

proto::ssr::ObfsBase obfs_base(const SsrSettings& settings) {
  return proto::ssr::ObfsBase{.host = settings.server,
                              .port = settings.port,
                              .key = settings.key,
                              .iv_size = settings.iv_len,
                              .param = settings.obfs_param};
}

base::Result<SsrSettings> prepare_ssr(ShadowSocksROption option, const options::BuildContext& ctx, AdapterType kind) {
  // "none" alone, in lower case, means the dummy cipher; any other spelling
  // is looked up as it stands.
  const std::string_view name = option.cipher == "none" ? "dummy" : std::string_view(option.cipher);
  const auto cipher = sscipher::stream_cipher_from_name(name);
  // The cipher text has not been moved from, so the refusal quotes the entry's own spelling and
  // not "dummy".
  if (!cipher) return base::fail(message("ssr: " + option.cipher + " is not none or a supported stream cipher in ssr"));
  // The key depends only on the password and the length the cipher needs, so the same entry gives
  // the same key each time.
  base::Bytes key =
      sscipher::evp_bytes_to_key(base::text_bytes(option.password), sscipher::stream_cipher_key_len(*cipher));

  // Needs the server text whole, so it comes before the settings take that text over.
  std::string addr = base::join_host_port(option.server, std::to_string(option.port));
  const bool udp = option.udp;
  SsrSettings settings{
      .base = configured_base(kind, option.basic, ctx, std::move(option.name), std::move(addr), udp),
      .ip_version = option.basic.ip_version,
      .server = std::move(option.server),
      .port = option.port,
      .cipher = *cipher,
      .key = std::move(key),
      .iv_len = static_cast<std::uint8_t>(sscipher::stream_cipher_iv_len(*cipher)),
      .obfs = std::move(option.obfs),
      .obfs_param = std::move(option.obfs_param),
      .protocol = std::move(option.protocol),
      .protocol_param = std::move(option.protocol_param),
      .rand = ctx.deps.rand ? ctx.deps.rand : std::make_shared<rt::SystemRand>(),
      .clock = ctx.deps.clock ? ctx.deps.clock : std::make_shared<const base::SystemWallClock>(),
  };
  // The strings now live in the settings, since the option was moved from. The plugin made here is
  // dropped on return; only its overhead is used.
  auto obfs = new_obfs(settings.obfs, obfs_base(settings), *settings.rand);
  if (!obfs) return base::fail(std::move(obfs.error()));
  // The disguise has to be made first because its overhead goes in here: 0 for "plain",
  // kRecordHeaderLen for the tls1.2 pair.
  proto::ssr::ProtocolBase protocol{
      .key = settings.key, .param = settings.protocol_param, .overhead = static_cast<std::uint32_t>(obfs->overhead)};
  if (auto plugin = proto::ssr::new_protocol(settings.protocol, protocol, *settings.rand); !plugin)
    return base::fail(message(proto::ssr::protocol_not_supported(plugin.error())));
  return settings;
}

base::Result<SsrSettings> prepare_vexa(ShadowSocksROption option, const options::BuildContext& ctx,
                                       std::string_view salt) {
  // The build refuses such a salt already; one handed in otherwise fails
  // the entry, not the process.
  if (!base::is_utf8(salt)) return base::fail(message("generated vexa salt is invalid"));
  // The protocol parameter serves twice: it takes part in the decryption, and prepare_ssr later
  // keeps it as the protocol plugin's parameter.
  auto address = proto::ssr::decrypt_vexa_server(option.server, option.protocol_param, salt);
  if (!address) return base::fail(message("parse vexa server error: " + address.error()));
  // From here on the decrypted host is the server, so it also ends up in the adapter's address and
  // in the disguise.
  option.server = std::move(address->host);
  // A port set in the entry wins: 8443 stays 8443 whatever was decrypted, while 0 takes the
  // decrypted port.
  if (option.port == 0) option.port = address->port;
  return prepare_ssr(std::move(option), ctx, AdapterType::Vexa);
}

base::Result<OutboundAdapterPtr> build_ssr(ShadowSocksROption option, const options::BuildContext& ctx) {
  auto settings = prepare_ssr(std::move(option), ctx, AdapterType::ShadowsocksR);
  if (!settings) return base::fail(std::move(settings.error()));
  return std::make_shared<ShadowsocksROutbound>(std::move(*settings));
}

base::Result<OutboundAdapterPtr> build_vexa(ShadowSocksROption option, const options::BuildContext& ctx) {
  auto settings = prepare_vexa(std::move(option), ctx, vexa_build_salt());
  if (!settings) return base::fail(std::move(settings.error()));
  return std::make_shared<ShadowsocksROutbound>(std::move(*settings));
}

}  // namespace vexa::outbound::ssr
