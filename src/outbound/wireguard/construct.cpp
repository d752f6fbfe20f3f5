/*
 * Checks a WireGuard entry and turns it into the settings its outbound runs on, or into the first
 * refusal met. build_wireguard hands the option record to prepare_wireguard, which decodes the
 * keys, checks reserved bytes, addresses and the optional AmneziaWG block, derives the local
 * public key and puts a slow-down gate around the dialer. Each step returns a Result, and an error
 * goes up at once, so the order of the steps decides which of several mistakes the user sees.
 * Nothing is dialled while the settings are prepared.
 */
#include "outbound/wireguard/construct.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "crypto/ecdh.hpp"
#include "outbound/configured_base.hpp"
#include "outbound/slow_down.hpp"

namespace vexa::outbound::wireguard {

namespace {

using base::message;

constexpr std::uint32_t kDefaultMtu = 1408;

}  // namespace

base::Result<Key> parse_wireguard_key(std::string_view text, std::string_view label) {
  // 32 bytes are 44 base64 characters with padding, 43 without.
  const auto bytes = base::base64_decode_lenient(text, base::Base64Mode::Standard);
  if (!bytes) {
    return base::fail(
        message("wireguard: decode " + std::string(label) + ": " + base::base64_error_text(bytes.error())));
  }
  // This check must stay ahead of the copy below, which writes as many bytes as were decoded into
  // a fixed 32-byte array. The refusal gives the label and the count, not the key's text. The 32
  // in the message is written out by hand, apart from the size of Key.
  if (bytes->size() != Key().size()) {
    return base::fail(
        message("wireguard: " + std::string(label) + " must be 32 bytes, got " + std::to_string(bytes->size())));
  }
  Key key;
  std::ranges::copy(*bytes, key.begin());
  return key;
}

base::Result<AmneziaWgConfig> amnezia_config_from_option(const AmneziaWgOption& o) {
  // A written 0 passes like an absent key, since both leave the field at 0.
  if (o.s3 != 0 || o.s4 != 0) {
    return base::fail(
        message("wireguard: amnezia s3/s4 (cookie/transport-header junk) not supported (v1.5/v2; deferred "
                "[L-WG-AMNEZIA-V2])"));
  }
  const std::string* special[] = {&o.i1, &o.i2, &o.i3, &o.i4, &o.i5, &o.j1, &o.j2, &o.j3};
  if (o.itime != 0 || std::ranges::any_of(special, [](const std::string* s) { return !s->empty(); })) {
    return base::fail(
        message("wireguard: amnezia special-handshake (i1-i5/j1-j3/itime tag DSL) not supported (v1.5; deferred "
                "[L-WG-AMNEZIA-V15])"));
  }
  // Each text travels with its key name, so that the parser can say which header it refuses. The
  // order here is the order of magic[0] to magic[3] below.
  const std::pair<const std::string*, std::string_view> magic_keys[] = {
      {&o.h1, "h1"}, {&o.h2, "h2"}, {&o.h3, "h3"}, {&o.h4, "h4"}};
  std::array<std::uint32_t, 4> magic{};
  for (std::size_t i = 0; i < magic.size(); ++i) {
    auto value = proto::wireguard::parse_amnezia_magic(*magic_keys[i].first, magic_keys[i].second);
    if (!value) return base::fail(std::move(value.error()));
    magic[i] = *value;
  }
  // The same pairing for the numbers: check_amnezia_u16 narrows each 64-bit value to 16 bits or
  // refuses it by name.
  const std::pair<std::int64_t, std::string_view> junk_keys[] = {
      {o.jc, "jc"}, {o.jmin, "jmin"}, {o.jmax, "jmax"}, {o.s1, "s1"}, {o.s2, "s2"}};
  std::array<std::uint16_t, 5> junk{};
  for (std::size_t i = 0; i < junk.size(); ++i) {
    auto value = proto::wireguard::check_amnezia_u16(junk_keys[i].first, junk_keys[i].second);
    if (!value) return base::fail(std::move(value.error()));
    junk[i] = *value;
  }
  // Arguments go by position and share two integer types, so a swap here or in the tables above
  // would still compile. junk holds jc, jmin, jmax, s1, s2 in that order.
  return proto::wireguard::validate_amnezia(junk[0], junk[1], junk[2], junk[3], junk[4], magic[0], magic[1], magic[2],
                                            magic[3]);
}

base::Result<Key> x25519_public_key(const Key& private_key) {
  // The library clamps its own copy of the scalar and wipes it.
  const auto key = crypto::EcdhKey::from_private(crypto::EcdhCurve::X25519, private_key);
  // The length is tested as well as the key itself, because the copy below fills a 32-byte array
  // from whatever length the library reports.
  if (!key || key->public_key().size() != Key{}.size()) {
    return base::fail(message("wireguard: X25519 public key of the private key failed"));
  }
  Key out{};
  std::copy(key->public_key().begin(), key->public_key().end(), out.begin());
  return out;
}

base::Result<WireGuardSettings> prepare_wireguard(WireGuardOption option, const options::BuildContext& ctx) {
  // Only whether more peers were listed matters, and it is looked at first.
  const bool has_peers = !option.peers.empty();
  option.peers.clear();
  if (has_peers) {
    return base::fail(
        message("wireguard: multi-peer (peers) not supported yet (deferred [L-WG-MULTIPEER]; single-peer only — "
                "top-level server/public-key)"));
  }
  auto private_key = parse_wireguard_key(option.private_key, "private key");
  if (!private_key) return base::fail(std::move(private_key.error()));
  auto peer_public_key = parse_wireguard_key(option.public_key, "peer public key");
  if (!peer_public_key) return base::fail(std::move(peer_public_key.error()));
  std::optional<Key> pre_shared_key;
  // An empty text means no pre-shared key. Without this test it would reach the key parser and be
  // refused for not giving 32 bytes.
  if (!option.pre_shared_key.empty()) {
    auto key = parse_wireguard_key(option.pre_shared_key, "pre shared key");
    if (!key) return base::fail(std::move(key.error()));
    pre_shared_key = *key;
  }

  std::array<std::uint8_t, 3> reserved{};
  // No reserved list leaves three zero bytes. A list of two or four is refused, which also keeps
  // the copy inside the array.
  if (!option.reserved.empty()) {
    if (option.reserved.size() != reserved.size()) {
      return base::fail(message("wireguard: invalid reserved value, required 3 bytes, got " +
                                std::to_string(option.reserved.size())));
    }
    std::ranges::copy(option.reserved, reserved.begin());
  }

  auto addresses = options::local_addresses(option.ip, option.ipv6);
  if (!addresses) return base::fail(std::move(addresses.error()));

  std::optional<AmneziaWgConfig> amnezia;
  if (option.amnezia_wg_option) {
    auto config = amnezia_config_from_option(*option.amnezia_wg_option);
    if (!config) return base::fail(std::move(config.error()));
    amnezia = *config;
  }

  // The derivation goes through derive_once, which deals in byte strings, so the callback turns
  // bytes into a Key and the public key back into bytes. Its copy has no length check of its own
  // and relies on being given the 32 bytes of private_key.
  const auto derived = options::derive_once(ctx.deps.derivations.get(), "x25519 public key", *private_key,
                                            [](base::ConstByteSpan bytes) -> base::Result<base::Bytes> {
                                              Key key{};
                                              std::copy(bytes.begin(), bytes.end(), key.begin());
                                              auto pub = x25519_public_key(key);
                                              if (!pub) return base::fail(std::move(pub.error()));
                                              return base::Bytes(pub->begin(), pub->end());
                                            });
  if (!derived) return base::fail(derived.error());
  Key local_public_key{};
  std::copy(derived->begin(), derived->end(), local_public_key.begin());

  // Out-of-range values are no request: no keepalive, the default MTU.
  std::optional<std::uint16_t> keepalive;
  // The test runs on the 64-bit value before the cast, so 65536 gives no keepalive instead of
  // wrapping to 0; 25 and 65535 are kept.
  if (option.persistent_keepalive >= 1 && option.persistent_keepalive <= std::numeric_limits<std::uint16_t>::max())
    keepalive = static_cast<std::uint16_t>(option.persistent_keepalive);

  std::string endpoint = base::join_host_port(option.server, std::to_string(option.port));

  // Compared as 64-bit values here too: 1280 is kept, while 0, -1 and 4294967296 all give 1408.
  const std::uint32_t mtu = option.mtu >= 1 && option.mtu <= std::numeric_limits<std::uint32_t>::max()
                                ? static_cast<std::uint32_t>(option.mtu)
                                : kDefaultMtu;

  // The context is const and belongs to the caller, so a copy gets the gated dialer. Only
  // configured_base below sees that copy; build_wireguard still finishes with the original
  // context.
  options::BuildContext gated = ctx;
  gated.dialer =
      std::make_shared<SlowDownDialer>(ctx.dialer, ctx.deps.runtime, SlowDown::default_backoff(ctx.deps.rand));

  const bool udp = option.udp;
  // Members are initialised in the order written. base therefore reads endpoint before the later
  // line moves it away, and the two must keep that order.
  return WireGuardSettings{
      .base = configured_base(AdapterType::WireGuard, option.basic, gated, std::move(option.name), endpoint, udp),
      .ip_version = option.basic.ip_version,
      .amnezia = amnezia,
      .private_key = *private_key,
      .peer_public_key = *peer_public_key,
      .local_public_key = local_public_key,
      .local_addresses = std::move(*addresses),
      .endpoint = std::move(endpoint),
      .keepalive_seconds = keepalive,
      .mtu = mtu,
      .pre_shared_key = pre_shared_key,
      .reserved = reserved,
  };
}

// The option is taken by value and moved on, since prepare_wireguard empties parts of it.
base::Result<OutboundAdapterPtr> build_wireguard(WireGuardOption option, const options::BuildContext& ctx) {
  auto settings = prepare_wireguard(std::move(option), ctx);
  if (!settings) return base::fail(std::move(settings.error()));
  return ctx.finish_unbuilt(std::move(*settings));
}

}  // namespace vexa::outbound::wireguard
