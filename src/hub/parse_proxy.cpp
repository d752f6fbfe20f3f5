/*
 * Turns one proxy entry of the configuration into an outbound adapter. The entry's type text
 * selects a row of a compile-time table, and the row's builder decodes the entry into that type's
 * record, chooses a dialer and passes both to the protocol's constructor. A usable smux block then
 * wraps the finished outbound. Record types differ from row to row, so a template makes the
 * builders and hides them behind one function pointer signature. The first stage that fails ends
 * the parse with its error.
 */
#include "hub/parse_proxy.hpp"

#include <algorithm>
#include <array>

#include "config/decode.hpp"
#include "outbound/anytls/construct.hpp"
#include "outbound/configured_base.hpp"
#include "outbound/direct.hpp"
#include "outbound/dns/dns_outbound.hpp"
#include "outbound/http/http.hpp"
#include "outbound/hysteria/construct.hpp"
#include "outbound/hysteria2/construct.hpp"
#include "outbound/masque/construct.hpp"
#include "config/option_record.hpp"
#include "outbound/options/direct_reject.hpp"
#include "outbound/options/smux.hpp"
#include "outbound/options/stub.hpp"
#include "outbound/reject.hpp"
#include "outbound/mieru/construct.hpp"
#include "outbound/singmux/outbound.hpp"
#include "outbound/snell/construct.hpp"
#include "outbound/socks5/socks5.hpp"
#include "outbound/ss/construct.hpp"
#include "outbound/ssh/construct.hpp"
#include "outbound/ssr/construct.hpp"
#include "outbound/trusttunnel/construct.hpp"
#include "outbound/sudoku/construct.hpp"
#include "outbound/tuic/construct.hpp"
#include "outbound/wireguard/construct.hpp"
#include "outbound/trojan/construct.hpp"
#include "outbound/vless/construct.hpp"
#include "outbound/vmess/construct.hpp"
#include "tunnel/registry.hpp"

namespace vexa::hub {

namespace {

namespace options = outbound::options;
using Built = base::Result<outbound::OutboundAdapterPtr>;

using base::message;

// What a row is handed: the entry as written, the run's options, the
// handles, and the type text that chose the row.
struct RowInput {
  const config::Node& entry;
  const ParseProxyOptions& options;
  const OutboundDeps& deps;
  // Taken from the table row, not from the entry, so it views a string literal and stays valid
  // after the entry is gone.
  std::string_view type_text;
};

// How a row's dialer is chosen: from the entry, or as a direct outbound's,
// which never goes through another proxy and asks the secondary resolver.
enum class DialerRule : std::uint8_t { Entry, Direct };

// The decode, the dialer and the constructor of one type; everything the
// type needs beyond them happens inside its constructor.
template <class R, Built (*Build)(R, const options::BuildContext&),
          config::Decoded<R> (*Decode)(const config::Node&, const config::DecodeContext&), DialerRule Rule>
Built build_row(const RowInput& in) {
  auto record = Decode(in.entry, config::DecodeContext());
  if (!record) return base::fail(message(record.error().reason()));
  DialerFlags flags;
  // Must come before dialer_for, which would return a proxy dialer for any non-empty dialer_proxy.
  // With the name cleared, a direct entry that sets dialer-proxy still gets a runtime dialer,
  // unless the options carry an override.
  if constexpr (Rule == DialerRule::Direct) {
    record->basic.dialer_proxy.clear();
    flags.use_secondary_resolver = true;
  }
  auto dialer = dialer_for(record->basic, in.options, in.deps.runtime, flags, in.deps.dialers.get());
  if (!dialer) return base::fail(std::move(dialer.error()));
  // The context lives only for this call, and keep_unbuilt points into the caller's options, so a
  // constructor has to copy whatever its outbound needs later. Paths left null fall back to the
  // process-wide ones here, which spares the constructors a null test.
  const options::BuildContext ctx{
      .type_text = in.type_text,
      .provider_name = in.options.provider_name,
      .dialer = std::move(*dialer),
      .deps = in.deps,
      .global_client_fingerprint = in.options.global_client_fingerprint,
      .downloaded = in.options.downloaded,
      .keep_unbuilt = &in.options.keep_unbuilt,
      .paths = in.options.paths != nullptr ? in.options.paths : &constant::Path::global(),
  };
  return Build(std::move(*record), ctx);
}

Built refuse_unbuilt(const RowInput& in) { return base::fail(options::not_built_yet(in.type_text)); }

// One `type:` text: the record it decodes and the constructor it ends in. A
// type whose protocol folder does not exist yet decodes nothing and is
// refused with its own stub until that folder brings its row.
struct ProxyKind {
  std::string_view text;
  Built (*build)(const RowInput&) = nullptr;

  // The template arguments fix the record, constructor, decoder and dialer rule at compile time,
  // so a row stores just a text and a pointer. Most types can leave the last two at their
  // defaults; "http" brings its own decoder, and "direct" spells out the default one only to reach
  // the rule behind it.
  template <class R, Built (*Build)(R, const options::BuildContext&),
            config::Decoded<R> (*Decode)(const config::Node&, const config::DecodeContext&) = &config::decode_option<R>,
            DialerRule Rule = DialerRule::Entry>
  static constexpr ProxyKind of(std::string_view text) {
    return {text, &build_row<R, Build, Decode, Rule>};
  }
  static constexpr ProxyKind unbuilt(std::string_view text) { return {text, &refuse_unbuilt}; }
};

// The row's Direct rule has already emptied dialer_proxy in o.basic, so the base is configured
// without a proxy hop.
Built build_direct(options::DirectOption o, const options::BuildContext& ctx) {
  auto base = outbound::configured_base(outbound::AdapterType::Direct, o.basic, ctx, std::move(o.name), {}, true);
  return std::make_shared<outbound::Direct>(std::move(base), ctx.deps.dial_guard);
}

// Only the name: nothing is dialled, so the dial options have no bearing.
Built build_reject(options::RejectOption o, const options::BuildContext& ctx) {
  // The base is filled in by hand, which is what leaves o.basic out. The row still follows the
  // Entry rule, though, so a dialer has been chosen by now: a reject entry that names a
  // dialer-proxy fails without a registry or an override. The provider name is copied because the
  // adapter outlives the context.
  return std::make_shared<outbound::Reject>(outbound::AdapterBase{.kind = outbound::AdapterType::Reject,
                                                                  .dialer = ctx.dialer,
                                                                  .runtime = ctx.deps.runtime,
                                                                  .name = std::move(o.name),
                                                                  .provider_name = std::string(ctx.provider_name),
                                                                  .udp = true},
                                            false);
}

using outbound::dns::DnsOption;
using outbound::http::HttpOption;
using outbound::socks5::Socks5Option;
using options::DirectOption;
using options::RejectOption;

// The lookup compares whole texts and minds case: "SS" finds no row. Two texts may share a record,
// with the same constructor ("ss" and "ss2022") or with different ones ("ssr" and "vexa"). The
// order of rows does not affect which one is found, but proxy_type_texts reports the texts in this
// order.
constexpr std::array kProxyKinds = {
    ProxyKind::of<outbound::ss::ShadowSocksOption, &outbound::ss::build_ss>("ss"),
    ProxyKind::of<outbound::ss::ShadowSocksOption, &outbound::ss::build_ss>("ss2022"),
    ProxyKind::of<outbound::ssr::ShadowSocksROption, &outbound::ssr::build_ssr>("ssr"),
    ProxyKind::of<outbound::ssr::ShadowSocksROption, &outbound::ssr::build_vexa>("vexa"),
    ProxyKind::of<outbound::snell::SnellOption, &outbound::snell::build_snell>("snell"),
    ProxyKind::of<outbound::anytls::AnyTlsOption, &outbound::anytls::build_anytls>("anytls"),
    ProxyKind::of<outbound::trusttunnel::TrustTunnelOption, &outbound::trusttunnel::build_trusttunnel>("trusttunnel"),
    ProxyKind::of<outbound::masque::MasqueOption, &outbound::masque::build_masque>("masque"),
    ProxyKind::of<outbound::wireguard::WireGuardOption, &outbound::wireguard::build_wireguard>("wireguard"),
    ProxyKind::of<outbound::mieru::MieruOption, &outbound::mieru::build_mieru>("mieru"),
    ProxyKind::of<outbound::sudoku::SudokuOption, &outbound::sudoku::build_sudoku>("sudoku"),
    ProxyKind::of<DnsOption, &outbound::dns::build_dns>("dns"),
    ProxyKind::of<Socks5Option, &outbound::socks5::build_socks5>("socks5"),
    ProxyKind::of<HttpOption, &outbound::http::build_http, &outbound::http::decode_http_entry>("http"),
    ProxyKind::of<outbound::trojan::TrojanOption, &outbound::trojan::build_trojan>("trojan"),
    ProxyKind::of<outbound::vless::VlessOption, &outbound::vless::build_vless>("vless"),
    ProxyKind::of<outbound::vmess::VmessOption, &outbound::vmess::build_vmess>("vmess"),
    ProxyKind::of<outbound::tuic::TuicOption, &outbound::tuic::build_tuic>("tuic"),
    ProxyKind::of<outbound::hysteria::HysteriaOption, &outbound::hysteria::build_hysteria>("hysteria"),
    ProxyKind::of<outbound::hysteria2::Hysteria2Option, &outbound::hysteria2::build_hysteria2>("hysteria2"),
    ProxyKind::of<outbound::ssh::SshOption, &outbound::ssh::build_ssh>("ssh"),
    ProxyKind::of<DirectOption, &build_direct, &config::decode_option<DirectOption>, DialerRule::Direct>("direct"),
    ProxyKind::of<RejectOption, &build_reject>("reject"),
};

// A text has one row. (Every row has a builder: `of` and `unbuilt` are the
// only ways to make one.)
static_assert([] {
  // The lookup stops at the first match, so a second row with the same text could never be
  // reached; this makes it a build error instead. Comparing each row with the ones before it
  // covers every pair once: 253 comparisons at most for 23 rows.
  for (std::size_t i = 0; i < kProxyKinds.size(); ++i) {
    if (kProxyKinds[i].text.empty()) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (kProxyKinds[i].text == kProxyKinds[j].text) return false;
  }
  return true;
}());

using config::untagged;

// The `smux` block counts only as a plain mapping of text keys; anything
// else under the key is as if it were absent.
const config::Node* smux_block(const config::Node& entry) {
  const config::Node* block = entry.find("smux");
  if (block == nullptr || !block->is_map()) return nullptr;
  // A single key that is not text discards the whole block: with {enabled: true, 1: x} the
  // outbound is built without multiplexing and no error is given.
  for (const config::NodeEntry& e : block->entries())
    if (!e.key.is_string()) return nullptr;
  return block;
}

// Checked only once the outbound is built, enabled or not.
Built wrap_smux(Built built, const config::Node& block, const OutboundDeps& deps) {
  // A block that does not decode fails the whole proxy, even if it says enabled: false. The value
  // checks of check_singmux come after the enabled test, so a disabled block may hold settings
  // they would refuse.
  auto smux = config::decode_option<options::SingMuxOptionDto>(block);
  if (!smux) return base::fail(message(smux.error().reason()));
  if (!smux->enabled) return built;
  auto checked = options::check_singmux(*smux);
  if (!checked) return base::fail(std::move(checked.error()));
  outbound::singmux::SingMuxSettings settings;
  // The cast carries the number over unchanged, so the checked value must be numbered like
  // proto::singmux::Protocol. Renumbering one side alone would silently select another protocol.
  settings.protocol = static_cast<proto::singmux::Protocol>(checked->protocol);
  settings.padding = checked->padding;
  settings.only_tcp = checked->only_tcp;
  // An injected random source takes precedence; the system one is made only when the handles bring
  // none.
  rt::RuntimeRandPtr rand = deps.rand ? deps.rand : std::make_shared<rt::SystemRand>();
  // The outbound is taken out of the result without a test, so callers must pass only a successful
  // build, as parse_proxy does.
  return std::make_shared<outbound::singmux::SingMuxOutbound>(std::move(*built), deps.runtime, std::move(rand),
                                                              settings);
}

}  // namespace

base::Result<rt::DialerPtr> dialer_for(const options::BasicOption& basic, const ParseProxyOptions& options,
                                       const io::RuntimePtr& runtime, DialerFlags flags, rt::DialerShare* share) {
  // The order decides: an override beats everything, even a dialer-proxy in the entry, and a
  // dialer-proxy beats the entry's own dial options. Interface, routing mark, TFO, IP preference
  // and the resolver flags therefore reach only the runtime dialer at the end.
  if (options.dialer_override) return options.dialer_override;
  if (!basic.dialer_proxy.empty()) {
    if (!options.proxy_registry)
      return base::fail(
          message("dialer-proxy requires proxy registry injection (ParseProxyOptions::proxy_registry not set)"));
    // Looked up at each dial: a missing or cyclic target is the apply's to report.
    return std::make_shared<group::ProxyDialer>(basic.dialer_proxy, options.proxy_registry);
  }
  const rt::RuntimeDialerOptions dial{.interface_name = basic.interface_name,
                                      .routing_mark = static_cast<std::uint32_t>(basic.routing_mark),
                                      .tfo = basic.tfo,
                                      .system_lookup_only = flags.bypass_injected_resolver,
                                      .use_secondary_resolver = flags.use_secondary_resolver,
                                      .ip_preference = basic.ip_version};
  // The share is optional: without one, each call makes a runtime dialer of its own.
  if (share != nullptr) return share->runtime_dialer(runtime, dial);
  return std::make_shared<rt::RuntimeDialer>(runtime, dial);
}

// Fields not named here keep their defaults, so a caller that needs a provider name or a dialer
// override sets it on the returned value. The registry function captures nothing and looks the
// name up when called, so an entry may name a proxy that is registered after it was parsed.
ParseProxyOptions parse_options_of(const config::RawConfig& raw) {
  return ParseProxyOptions{
      .global_client_fingerprint = raw.global_client_fingerprint,
      .proxy_registry = [](std::string_view name) { return tunnel::lookup_proxy(name); },
      .paths = &constant::Path::global(),
  };
}

std::vector<std::string_view> proxy_type_texts() {
  std::vector<std::string_view> out;
  for (const ProxyKind& kind : kProxyKinds) out.push_back(kind.text);
  return out;
}

base::Result<outbound::OutboundAdapterPtr> parse_proxy(const config::Node& entry, const ParseProxyOptions& options,
                                                       const OutboundDeps& deps) {
  // An entry that is not a mapping, one without the key and one whose type is not text (type: 5)
  // all end in the same "missing type" error. The test and the read both go through untagged, so
  // they look at the same node.
  const config::Node* type = entry.is_map() ? entry.find("type") : nullptr;
  if (type == nullptr || !untagged(*type).is_string()) return base::fail(message("missing type"));
  const std::string_view text = untagged(*type).as_string();
  // Points into the entry, which must stay alive until wrap_smux has read it.
  const config::Node* smux = smux_block(entry);
  const auto* kind = std::ranges::find(kProxyKinds, text, &ProxyKind::text);
  if (kind == kProxyKinds.end()) return base::fail(message("unsupport proxy type: " + std::string(text)));
  auto built = kind->build(RowInput{entry, options, deps, kind->text});
  // A failed build is returned as it stands, so its error comes before any fault in the smux
  // block, which has not been decoded yet.
  if (!built || smux == nullptr) return built;
  return wrap_smux(std::move(built), *smux, deps);
}

}  // namespace vexa::hub
