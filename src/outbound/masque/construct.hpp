// A `type: masque` entry's record checked and turned into the settings its
// outbound is built from: the keys, the local addresses, and the TLS 1.3
// client material, a certificate of the entry's own key that the server
// authenticates it by and the server key it pins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "constant/metadata.hpp"
#include "outbound/leaf.hpp"
#include "outbound/masque/option.hpp"
#include "outbound/options/build_context.hpp"
#include "outbound/options/interface_address.hpp"
#include "outbound/outbound.hpp"

namespace vexa::outbound::masque {

// What an entry that leaves `uri` or `sni` empty connects with: the access
// service's CONNECT-IP endpoint and its MASQUE front.
inline constexpr std::string_view kDefaultUri = "https://cloudflareaccess.com";
inline constexpr std::string_view kDefaultServerName = "consumer-masque.cloudflareclient.com";
// The one protocol the TLS client offers; it speaks TLS 1.3 only.
inline constexpr std::string_view kAlpn = "h3";

// The TLS client is built from these: no certificate authority is
// consulted, the server must show exactly the pinned key.
// The client certificate is signed when a dial first needs it (signing
// costs far more than the rest of the entry), valid from the time the
// entry was built.
struct MasqueTlsMaterial {
  base::Bytes pinned_spki = {};             // the server's SubjectPublicKeyInfo, whole
  base::Bytes private_key = {};             // the entry's PKCS#8 bytes, as decoded, checked
  std::int64_t certificate_not_before = 0;  // Unix seconds

  // DER, self-signed by private_key, valid for one day from
  // certificate_not_before.
  base::Result<base::Bytes> client_certificate() const;

  friend bool operator==(const MasqueTlsMaterial&, const MasqueTlsMaterial&) = default;
};

struct MasqueSettings {
  AdapterBase base = {};       // kind Masque, "host:port" as address
  std::string dial_addr = {};  // the same "host:port", the one dialled
  MasqueTlsMaterial tls = {};
  std::string uri = {};
  std::string server_name = {};
  std::vector<options::InterfaceAddress> local_addresses = {};  // `ip` first
  // Handed to the QUIC session as written.
  std::int64_t mtu = 0;
  std::int64_t cwnd = 0;
  constant::DnsPrefer ip_version = constant::DnsPrefer::Dual;
  std::string congestion_controller = {};
};

// The server key check: a DER SubjectPublicKeyInfo with nothing after it,
// whose algorithm is id-ecPublicKey (any curve). Texts without the TLS
// wrapping ("masque: peer public key is not ECDSA" and the like).
base::Result<void> check_peer_public_key(base::ConstByteSpan der);

// Whether `der` is a PKCS#8 key a certificate can be made for; the same
// refusal as self_signed_certificate's.
base::Result<void> check_client_key(base::ConstByteSpan der);

// A certificate for the PKCS#8 key `der` (Ed25519, ECDSA P-256, P-384 or
// P-521, RSA), signed by that key: serial 0, valid from `not_before` (Unix
// seconds) for one day. Texts without the TLS wrapping.
base::Result<base::Bytes> self_signed_certificate(base::ConstByteSpan der, std::int64_t not_before);

// The keys first, then the local addresses, then the TLS material.
base::Result<MasqueSettings> prepare_masque(MasqueOption option, const options::BuildContext& ctx);

base::Result<OutboundAdapterPtr> build_masque(MasqueOption option, const options::BuildContext& ctx);

}  // namespace vexa::outbound::masque
