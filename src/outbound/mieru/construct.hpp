// A `type: mieru` entry's record checked as a client profile and turned into
// the settings its outbound is built from.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "constant/metadata.hpp"
#include "outbound/leaf.hpp"
#include "outbound/mieru/option.hpp"
#include "outbound/options/build_context.hpp"
#include "outbound/outbound.hpp"

namespace vexa::outbound::mieru {

// The codes the profile carries.
enum class MieruTransport : std::uint8_t { None = 0, Tcp = 1, Udp = 2 };
enum class HandshakeMode : std::uint8_t { Default = 0, NoWait = 1 };

struct MieruEndpoint {
  std::string host = {};
  std::uint16_t port = 0;
  MieruTransport transport = MieruTransport::None;

  bool operator==(const MieruEndpoint&) const = default;
};

// The record checked on its own: the port and transport the outbound can
// carry, the named modes and levels, and no feature it does not offer.
struct MieruProfile {
  constant::DnsPrefer ip_version = constant::DnsPrefer::Dual;
  std::string profile_name = {};
  std::string username = {};
  std::string password = {};
  std::vector<MieruEndpoint> endpoints = {};  // exactly one
  std::uint16_t mtu = 0;                      // 0 is unset
  std::uint8_t multiplexing = 1;              // the profile's value: 0 off .. 3 high
  HandshakeMode handshake = HandshakeMode::Default;
  std::string name = {};
  std::string addr = {};
  options::BasicOption basic = {};
  bool udp = false;
};

base::Result<MieruProfile> validate_mieru(MieruOption option);

struct MieruSettings {
  AdapterBase base = {};  // kind Mieru, name, "host:port", udp, dial options
  constant::DnsPrefer ip_version = constant::DnsPrefer::Dual;
  std::string username = {};
  // The machine's name, from which the outbound derives the padding pattern
  // of its nonces: every entry built on one machine gets the same one.
  std::string host_name = {};
  std::vector<MieruEndpoint> endpoints = {};
  std::array<std::uint8_t, 32> hashed_password{};  // SHA-256(password, 0, username)
  std::uint16_t mtu = 1400;
  std::uint8_t multiplexing = 1;
  HandshakeMode handshake = HandshakeMode::Default;
};

// The checks of the record, then those of the client profile, each profile
// failure "mieru client config invalid: {}". `host_name` is the machine's.
base::Result<MieruSettings> prepare_mieru(MieruOption option, const options::BuildContext& ctx, std::string host_name);

base::Result<OutboundAdapterPtr> build_mieru(MieruOption option, const options::BuildContext& ctx);

}  // namespace vexa::outbound::mieru
