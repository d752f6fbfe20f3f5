#include "outbound/snell/construct.hpp"

#include "base/text.hpp"
#include "outbound/configured_base.hpp"
#include "outbound/snell/snell.hpp"

namespace vexa::outbound::snell {

namespace {

namespace obfs = proto::shadowsocks;

using base::message;

// No block, or one without a mode, is no obfuscation, whatever its host.
base::Result<std::optional<obfs::ObfsSettings>> resolve_obfs(std::optional<ObfsOpts> opts) {
  if (!opts || opts->mode.empty()) return std::nullopt;
  const auto mode = obfs::obfs_mode_from_name(opts->mode);
  if (!mode) return base::fail(message("snell obfs mode error: " + opts->mode));
  // Only an absent host takes the default; one given as an empty string is kept.
  return obfs::ObfsSettings{*mode, opts->host ? std::move(*opts->host) : std::string(obfs::kDefaultObfsHost)};
}

constexpr std::int32_t kMaxVersion = 3;

}  // namespace

base::Result<SnellSettings> prepare_snell(SnellOption option, const options::BuildContext& ctx) {
  auto obfs = resolve_obfs(std::move(option.obfs_opts));
  if (!obfs) return base::fail(std::move(obfs.error()));
  // A negative version is no version either: refused like one too large,
  // never taken for the default.
  const std::int32_t version = option.version == 0 ? 1 : option.version;
  if (version < 1 || version > kMaxVersion) {
    return base::fail(
        message("snell version " + std::to_string(option.version) + " invalid (only v1/v2/v3 supported)"));
  }
  // Tests the resolved version: udp with the version left at 0 counts as version 1 and is refused.
  if (option.udp && version < 3)
    return base::fail(message("snell version " + std::to_string(version) + " not support UDP"));

  std::string addr = base::join_host_port(option.server, std::to_string(option.port));
  const bool udp = option.udp;
  return SnellSettings{
      .base = configured_base(AdapterType::Snell, option.basic, ctx, std::move(option.name), std::move(addr), udp),
      .ip_version = option.basic.ip_version,
      .port = option.port,
      .obfs = std::move(*obfs),
      .psk = std::move(option.psk),
      .version = static_cast<std::uint8_t>(version),
      .pool = version == 2 ? std::optional(SnellPoolSettings{}) : std::nullopt,
      .rand = ctx.deps.rand,
      .clock = ctx.deps.clock,
  };
}

base::Result<OutboundAdapterPtr> build_snell(SnellOption option, const options::BuildContext& ctx) {
  auto settings = prepare_snell(std::move(option), ctx);
  if (!settings) return base::fail(std::move(settings.error()));
  SnellSettings& s = *settings;
  // Dialer and address are copied, not moved, because s.base goes whole into the outbound at the
  // end.
  auto source = std::make_shared<const SnellStreamSource>(SnellStreamSource{
      .dialer = s.base.dialer,
      .addr = s.base.addr,
      .obfs = std::move(s.obfs),
      .port = s.port,
      .psk = std::make_shared<const base::Bytes>(s.psk.begin(), s.psk.end()),
      .version = s.version,
      .rand = std::move(s.rand),
      .clock = std::move(s.clock),
  });
  // Stays null for versions 1 and 3, and dial_context then opens a stream for each request.
  std::shared_ptr<SnellPool> pool;
  if (s.pool) {
    // The 15 seconds become 15000 ms; settle is not named, so it keeps its default of 1000 ms.
    const SnellPool::Limits limits{.idle_timeout = s.pool->duration, .max_idle = s.pool->count};
    pool = std::make_shared<SnellPool>(s.base.runtime, s.base.runtime, pool_factory(source), limits);
  }
  // pool_factory took its own copy of the pointer, so moving it here still leaves both on the same
  // source.
  return std::make_shared<SnellOutbound>(std::move(s.base), std::move(source), std::move(pool));
}

}  // namespace vexa::outbound::snell
