/*
 * Checks a mieru entry and turns it into MieruSettings. build_mieru reads the machine's name and
 * calls prepare_mieru, which runs validate_mieru on the record, profile_fault on the resulting
 * profile and hash_password on its credentials. The settings carry the hash and not the password.
 * The two checks word their errors differently: only those of profile_fault get the "mieru client
 * config invalid" prefix.
 */
#include "outbound/mieru/construct.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/text.hpp"
#include "outbound/configured_base.hpp"

namespace vexa::outbound::mieru {

namespace {

using base::message;

struct Named {
  std::string_view text;
  std::uint8_t value;
};

// Written exactly so: the names are upper case, and no other spelling passes.
constexpr std::array<Named, 6> kMultiplexing = {{
    {"", 1},
    {"MULTIPLEXING_DEFAULT", 1},
    {"MULTIPLEXING_OFF", 0},
    {"MULTIPLEXING_LOW", 1},
    {"MULTIPLEXING_MIDDLE", 2},
    {"MULTIPLEXING_HIGH", 3},
}};
// The empty row makes a mode left out mean the default instead of an error.
constexpr std::array<Named, 3> kHandshake = {{
    {"", static_cast<std::uint8_t>(HandshakeMode::Default)},
    {"HANDSHAKE_DEFAULT", static_cast<std::uint8_t>(HandshakeMode::Default)},
    {"HANDSHAKE_NO_WAIT", static_cast<std::uint8_t>(HandshakeMode::NoWait)},
}};
// Has no empty row, unlike the other two tables, so a transport left out is refused.
constexpr std::array<Named, 2> kTransports = {{
    {"TCP", static_cast<std::uint8_t>(MieruTransport::Tcp)},
    {"UDP", static_cast<std::uint8_t>(MieruTransport::Udp)},
}};

// Gives the row whose text matches exactly, case included, or null. The pointer leads into the
// table passed in, so that table must outlive it; the ones used here are constants.
template <std::size_t N>
const Named* find_named(const std::array<Named, N>& table, std::string_view text) {
  const auto* it = std::ranges::find(table, text, &Named::text);
  return it == table.end() ? nullptr : it;
}

// The profile the multiplexer checks again before every session; checked
// here so that a wrong one stops the load instead of each dial.
std::optional<std::string> profile_fault(const MieruProfile& p) {
  // The first fault found is the one reported. After validate_mieru the name, host and port are
  // known to be set, so for its profiles the user name, the password and the transport are what
  // can still fail.
  if (p.profile_name.empty()) return "profile name is not set";
  if (p.username.empty()) return "user name is not set";
  if (p.password.empty()) return "user password is not set";
  if (p.endpoints.empty()) return "servers are not set";
  for (const auto& e : p.endpoints) {
    if (e.host.empty()) return "neither server IP address nor domain name is set";
    if (e.port == 0) return "server port must be between 1 and 65535";
    if (e.transport == MieruTransport::None) return "unsupported transport protocol";
    // validate_mieru knows "UDP" as a name and lets it through; such an entry stops here.
    if (e.transport == MieruTransport::Udp) return "[L-MIERU-UDP-DEFERRED] UDP(packet) transport is not supported yet";
  }
  // 0 passes as unset, and both bounds are allowed: 1280 and 1500 pass, 1279 and 1501 do not.
  if (p.mtu != 0 && (p.mtu < 1280 || p.mtu > 1500)) return "MTU value is out of range, valid range is [1280, 1500]";
  return std::nullopt;
}

struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Hashes password, one zero byte, then user name. The zero marks the border: without it "ab" with
// "c" and "a" with "bc" would give the same hash.
base::Result<std::array<std::uint8_t, 32>> hash_password(std::string_view password, std::string_view username) {
  std::array<std::uint8_t, 32> out{};
  const unsigned char zero = 0;
  unsigned int len = 0;
  std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
  // The chain stops at the first failing call, and a null context is caught before any call uses
  // it.
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(md.get(), password.data(), password.size()) != 1 || EVP_DigestUpdate(md.get(), &zero, 1) != 1 ||
      EVP_DigestUpdate(md.get(), username.data(), username.size()) != 1 ||
      EVP_DigestFinal_ex(md.get(), out.data(), &len) != 1 || len != out.size())
    return base::fail(message("mieru: sha256 failed"));
  return out;
}

// At most 255 bytes; a name that cannot be read or is no UTF-8 is empty.
std::string os_host_name() {
  std::array<char, 256> buf{};
  // One byte less than the buffer is offered, so the zero fill still ends a name that was cut
  // without a terminator.
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return {};
  std::string name(buf.data());
  return base::is_utf8(name) ? name : std::string();
}

}  // namespace

base::Result<MieruProfile> validate_mieru(MieruOption option) {
  if (option.name.empty()) return base::fail(message("name is empty"));
  if (option.server.empty()) return base::fail(message("server is empty"));
  // Three tests cover the port cases: both set, only a range, neither. What passes has a port
  // other than 0 and no range.
  if (option.port != 0 && !option.port_range.empty())
    return base::fail(message("port and port-range cannot be set at the same time"));
  if (option.port == 0 && !option.port_range.empty())
    return base::fail(message("port-range (port hopping) is not supported yet [L-MIERU-PORTRANGE-DEFERRED]"));
  if (option.port == 0) return base::fail(message("either port or port-range must be set"));
  const auto* transport = find_named(kTransports, option.transport);
  if (transport == nullptr) return base::fail(message("transport must be TCP or UDP, got " + option.transport));
  const auto* handshake = find_named(kHandshake, option.handshake_mode);
  if (handshake == nullptr) return base::fail(message("invalid handshake mode: " + option.handshake_mode));
  if (!option.traffic_pattern.empty())
    return base::fail(message("user-provided traffic-pattern is not supported yet [L-MIERU-USER-TRAFFIC-PATTERN]"));
  // "MULTIPLEXING_MIDDLE" gives 2, and an empty level gives 1, the same as the default's row.
  const auto* level = find_named(kMultiplexing, option.multiplexing);
  if (level == nullptr) return base::fail(message("invalid multiplexing level: " + option.multiplexing));

  std::string addr = base::join_host_port(option.server, std::to_string(option.port));
  MieruEndpoint endpoint{option.server, option.port, static_cast<MieruTransport>(transport->value)};
  // The order of the initialisers matters: profile_name copies option.name before name moves it
  // out, and ip_version is read before basic is moved.
  return MieruProfile{
      .ip_version = option.basic.ip_version,
      .profile_name = option.name,
      .username = std::move(option.username),
      .password = std::move(option.password),
      .endpoints = {std::move(endpoint)},
      .mtu = 0,
      .multiplexing = level->value,
      .handshake = static_cast<HandshakeMode>(handshake->value),
      .name = std::move(option.name),
      .addr = std::move(addr),
      .basic = std::move(option.basic),
      .udp = option.udp,
  };
}

base::Result<MieruSettings> prepare_mieru(MieruOption option, const options::BuildContext& ctx, std::string host_name) {
  auto profile = validate_mieru(std::move(option));
  if (!profile) return base::fail(std::move(profile.error()));
  if (auto fault = profile_fault(*profile)) return base::fail(message("mieru client config invalid: " + *fault));
  // Must come before the settings are filled, because the user name is moved out there.
  auto hashed = hash_password(profile->password, profile->username);
  if (!hashed) return base::fail(std::move(hashed.error()));
  // validate_mieru leaves the mtu at 0, which becomes 1400 here; a profile value other than 0
  // would be kept.
  return MieruSettings{
      .base = configured_base(AdapterType::Mieru, profile->basic, ctx, std::move(profile->name),
                              std::move(profile->addr), profile->udp),
      .ip_version = profile->ip_version,
      .username = std::move(profile->username),
      .host_name = std::move(host_name),
      .endpoints = std::move(profile->endpoints),
      .hashed_password = *hashed,
      .mtu = profile->mtu == 0 ? std::uint16_t{1400} : profile->mtu,
      .multiplexing = profile->multiplexing,
      .handshake = profile->handshake,
  };
}

// The host name is read here and passed in, so prepare_mieru itself does not query the machine for
// it. A name that could not be read arrives empty and does not stop the build.
base::Result<OutboundAdapterPtr> build_mieru(MieruOption option, const options::BuildContext& ctx) {
  auto settings = prepare_mieru(std::move(option), ctx, os_host_name());
  if (!settings) return base::fail(std::move(settings.error()));
  return ctx.finish_unbuilt(std::move(*settings));
}

}  // namespace vexa::outbound::mieru
