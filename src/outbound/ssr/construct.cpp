#include "outbound/ssr/construct.hpp"

#include "base/text.hpp"
#include "outbound/configured_base.hpp"
#include "outbound/options/facility_step.hpp"
#include "outbound/ssr/vexa_salt.hpp"
#include "proto/ssr/vexa_server.hpp"
#include "proto/shadowsocks/evp_bytes_to_key.hpp"

namespace vexa::outbound::ssr {

namespace {

namespace sscipher = proto::shadowsocks;

using base::message;

}  // namespace

base::Result<SsrSettings> prepare_ssr(ShadowSocksROption option, const options::BuildContext& ctx, AdapterType kind) {
  // "none" alone, in lower case, means the dummy cipher; any other spelling
  // is looked up as it stands.
  const std::string_view name = option.cipher == "none" ? "dummy" : std::string_view(option.cipher);
  const auto cipher = sscipher::stream_cipher_from_name(name);
  if (!cipher) return base::fail(message("ssr: " + option.cipher + " is not none or a supported stream cipher in ssr"));
  base::Bytes key =
      sscipher::evp_bytes_to_key(base::text_bytes(option.password), sscipher::stream_cipher_key_len(*cipher));

  // The obfuscation and protocol plugins are made here, from their names,
  // the key and the parameters.
  if (auto refused = options::unbuilt_facility(ctx, options::Facility::ShadowsocksrPlugins))
    return base::fail(std::move(*refused));

  std::string addr = base::join_host_port(option.server, std::to_string(option.port));
  const bool udp = option.udp;
  return SsrSettings{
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
      .rand = ctx.deps.rand,
      .clock = ctx.deps.clock,
  };
}

base::Result<SsrSettings> prepare_vexa(ShadowSocksROption option, const options::BuildContext& ctx,
                                       std::string_view salt) {
  // The build refuses such a salt already; one handed in otherwise fails
  // the entry, not the process.
  if (!base::is_utf8(salt)) return base::fail(message("generated vexa salt is invalid"));
  auto address = proto::ssr::decrypt_vexa_server(option.server, option.protocol_param, salt);
  if (!address) return base::fail(message("parse vexa server error: " + address.error()));
  option.server = std::move(address->host);
  if (option.port == 0) option.port = address->port;
  return prepare_ssr(std::move(option), ctx, AdapterType::Vexa);
}

base::Result<OutboundAdapterPtr> build_ssr(ShadowSocksROption option, const options::BuildContext& ctx) {
  auto settings = prepare_ssr(std::move(option), ctx, AdapterType::ShadowsocksR);
  if (!settings) return base::fail(std::move(settings.error()));
  return ctx.finish_unbuilt(std::move(*settings));
}

base::Result<OutboundAdapterPtr> build_vexa(ShadowSocksROption option, const options::BuildContext& ctx) {
  auto settings = prepare_vexa(std::move(option), ctx, vexa_build_salt());
  if (!settings) return base::fail(std::move(settings.error()));
  return ctx.finish_unbuilt(std::move(*settings));
}

}  // namespace vexa::outbound::ssr
