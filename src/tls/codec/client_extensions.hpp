// The extension set of a ClientHello.
//
// One optional field per extension the engine understands, plus what
// decides how the block is written: a seed that gives every ClientHello of
// a client a stable but seed-dependent order (so the order says nothing
// about the extension list's source), the types that must stay together,
// and an optional pre-encoded list that replaces the typed fields entirely.
// Codes without a field (GREASE, padding) can only be written through that
// list.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "base/buffer.hpp"
#include "tls/codec/enums.hpp"
#include "tls/codec/reader.hpp"

namespace vexa::tls::codec {

// The host_name of server_name, by what its text is.
struct ServerNamePayload {
  enum class Kind : std::uint8_t {
    DnsName,    // a syntactically valid DNS name
    IpAddress,  // an IP address given as a name (not sent back)
    Invalid,    // anything else, or no host_name entry at all (bytes empty)
  };
  Kind kind = Kind::Invalid;
  base::Bytes name;  // the host_name bytes as received

  static ServerNamePayload dns_name(std::string_view name);
  // Classifies the bytes of a host_name entry.
  static ServerNamePayload classify(base::ConstByteSpan name);

  static DecodeResult<ServerNamePayload> read(Reader& r);
  void encode(base::Bytes& out) const;
  friend bool operator==(const ServerNamePayload&, const ServerNamePayload&) = default;
};

// status_request: OCSP with its responder ids and request extensions, or
// another type with its bytes as they came.
struct CertificateStatusRequest {
  CertificateStatusType type = CertificateStatusType::OCSP;
  std::vector<base::Bytes> responder_ids;  // OCSP
  base::Bytes extensions;                  // OCSP
  base::Bytes other;                       // another type: the rest of the body

  static DecodeResult<CertificateStatusRequest> read(Reader& r);
  void encode(base::Bytes& out) const;
  friend bool operator==(const CertificateStatusRequest&, const CertificateStatusRequest&) = default;
};

struct PskIdentity {
  base::Bytes identity;
  std::uint32_t obfuscated_ticket_age = 0;
  friend bool operator==(const PskIdentity&, const PskIdentity&) = default;
};

struct PresharedKeyOffer {
  std::vector<PskIdentity> identities;
  std::vector<base::Bytes> binders;

  static DecodeResult<PresharedKeyOffer> read(Reader& r);
  void encode(base::Bytes& out) const;
  friend bool operator==(const PresharedKeyOffer&, const PresharedKeyOffer&) = default;
};

// supported_versions as the engine reads it: other codes (GREASE, drafts)
// are passed over.
struct SupportedProtocolVersions {
  bool tls13 = false;
  bool tls12 = false;

  static DecodeResult<SupportedProtocolVersions> read(Reader& r);
  void encode(base::Bytes& out) const;
  friend bool operator==(const SupportedProtocolVersions&, const SupportedProtocolVersions&) = default;
};

struct PskKeyExchangeModes {
  bool psk_dhe_ke = false;
  bool psk_ke = false;

  static DecodeResult<PskKeyExchangeModes> read(Reader& r);
  void encode(base::Bytes& out) const;
  friend bool operator==(const PskKeyExchangeModes&, const PskKeyExchangeModes&) = default;
};

struct HpkeSymmetricCipherSuite {
  HpkeKdf kdf_id{};
  HpkeAead aead_id{};
  friend bool operator==(const HpkeSymmetricCipherSuite&, const HpkeSymmetricCipherSuite&) = default;
};

// The outer ClientHello's encrypted_client_hello.
struct EchOuterHello {
  HpkeSymmetricCipherSuite cipher_suite;
  std::uint8_t config_id = 0;
  base::Bytes enc;      // may be empty (a second ClientHello)
  base::Bytes payload;  // never empty
  friend bool operator==(const EchOuterHello&, const EchOuterHello&) = default;
};
// The inner ClientHello's marker.
struct EchInnerHello {
  friend bool operator==(const EchInnerHello&, const EchInnerHello&) = default;
};
using EncryptedClientHello = std::variant<EchOuterHello, EchInnerHello>;

// One extension already encoded: its type and body.
struct PresetExtensionEntry {
  ExtensionType type{};
  base::Bytes body;
  friend bool operator==(const PresetExtensionEntry&, const PresetExtensionEntry&) = default;
};

// Robert Jenkins' 32-bit integer hash: the sort key of the write order.
constexpr std::uint32_t order_hash(std::uint32_t x) {
  x = x + 0x7ED55D16u + (x << 12);
  x = (x ^ 0xC761C23Cu) ^ (x >> 19);
  x = x + 0x165667B1u + (x << 5);
  x = (x + 0xD3A2646Cu) ^ (x << 9);
  x = x + 0xFD7046C5u + (x << 3);
  x = (x ^ 0xB55A4F09u) ^ (x >> 16);
  return x;
}

struct ClientExtensions {
  // The extensions, in the order collect_used lists them.
  std::optional<ServerNamePayload> server_name;
  std::optional<CertificateStatusRequest> status_request;
  std::optional<std::vector<NamedGroup>> supported_groups;
  std::optional<bool> ec_point_formats;  // whether uncompressed points are offered
  std::optional<std::vector<SignatureScheme>> signature_algorithms;
  std::optional<std::vector<base::Bytes>> alpn_protocols;
  std::optional<std::vector<CertificateType>> client_certificate_types;
  std::optional<std::vector<CertificateType>> server_certificate_types;
  bool extended_master_secret = false;
  std::optional<std::vector<CertificateCompressionAlgorithm>> compress_certificate;
  // Empty: a request for a ticket; otherwise the ticket offered.
  std::optional<base::Bytes> session_ticket;
  std::optional<PresharedKeyOffer> pre_shared_key;
  bool early_data = false;
  std::optional<SupportedProtocolVersions> supported_versions;
  std::optional<base::Bytes> cookie;
  std::optional<PskKeyExchangeModes> psk_key_exchange_modes;
  std::optional<std::vector<base::Bytes>> certificate_authorities;  // DER distinguished names
  std::optional<std::vector<KeyShareEntry>> key_share;
  std::optional<base::Bytes> quic_transport_parameters;
  std::optional<base::Bytes> renegotiation_info;
  std::optional<base::Bytes> quic_transport_parameters_draft;
  std::optional<EncryptedClientHello> encrypted_client_hello;
  std::optional<std::vector<ExtensionType>> ech_outer_extensions;

  // Written together, in this order, after the hashed ones. Each type at
  // most once, and never pre_shared_key, encrypted_client_hello or
  // ech_outer_extensions (those always come last): the writer trusts this.
  std::vector<ExtensionType> contiguous_extensions;
  // Selects the hashed order.
  std::uint16_t order_seed = 0;
  // When present, the block is exactly these entries, in this order.
  std::optional<std::vector<PresetExtensionEntry>> preset_extensions;

  static constexpr std::size_t kFieldCount = 23;

  // A ClientHello's block, from after its compression methods: no bytes at
  // all is a hello without extensions.
  static DecodeResult<ClientExtensions> read(Reader& r);

  // The types of the present fields, in field order.
  std::vector<ExtensionType> collect_used() const;
  // The types in the order encode writes them.
  std::vector<ExtensionType> encoding_order() const;
  // Appends the block; nothing at all when no extension is to be written.
  void encode(base::Bytes& out) const;
  // Makes the field of `type` absent; a type without a field is ignored.
  void clear(ExtensionType type);

  friend bool operator==(const ClientExtensions&, const ClientExtensions&) = default;
};

}  // namespace vexa::tls::codec
