// The TLS wire enumerations.
//
// Each is an open set: an enum class over the field's width, whose value may
// be any code the field can hold. A code without an enumerator (GREASE, an
// obsolete group, a browser's private extension) is simply carried and
// written back unchanged, so nothing received is ever refused or rewritten
// here; the handshake decides what it accepts. The enumerators are the codes
// the engine names; the names printed for a code come from the registry
// tables in enums.cpp, which also name codes the engine never uses.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vexa::tls::codec {

enum class ContentType : std::uint8_t {
  ChangeCipherSpec = 20,
  Alert = 21,
  Handshake = 22,
  ApplicationData = 23,
  Heartbeat = 24,
};

enum class HandshakeType : std::uint8_t {
  HelloRequest = 0,
  ClientHello = 1,
  ServerHello = 2,
  HelloVerifyRequest = 3,
  NewSessionTicket = 4,
  EndOfEarlyData = 5,
  HelloRetryRequest = 6,
  EncryptedExtensions = 8,
  Certificate = 11,
  ServerKeyExchange = 12,
  CertificateRequest = 13,
  ServerHelloDone = 14,
  CertificateVerify = 15,
  ClientKeyExchange = 16,
  Finished = 20,
  CertificateURL = 21,
  CertificateStatus = 22,
  KeyUpdate = 24,
  CompressedCertificate = 25,
  MessageHash = 254,
};

enum class ProtocolVersion : std::uint16_t {
  SSLv2 = 0x0002,
  SSLv3 = 0x0300,
  TLSv1_0 = 0x0301,
  TLSv1_1 = 0x0302,
  TLSv1_2 = 0x0303,
  TLSv1_3 = 0x0304,
  DTLSv1_0 = 0xFEFF,
  DTLSv1_2 = 0xFEFD,
  DTLSv1_3 = 0xFEFC,
};

enum class AlertLevel : std::uint8_t {
  Warning = 1,
  Fatal = 2,
};

enum class AlertDescription : std::uint8_t {
  CloseNotify = 0,
  UnexpectedMessage = 10,
  BadRecordMac = 20,
  DecryptionFailed = 21,
  RecordOverflow = 22,
  DecompressionFailure = 30,
  HandshakeFailure = 40,
  NoCertificate = 41,
  BadCertificate = 42,
  UnsupportedCertificate = 43,
  CertificateRevoked = 44,
  CertificateExpired = 45,
  CertificateUnknown = 46,
  IllegalParameter = 47,
  UnknownCA = 48,
  AccessDenied = 49,
  DecodeError = 50,
  DecryptError = 51,
  ExportRestriction = 60,
  ProtocolVersion = 70,
  InsufficientSecurity = 71,
  InternalError = 80,
  InappropriateFallback = 86,
  UserCanceled = 90,
  NoRenegotiation = 100,
  MissingExtension = 109,
  UnsupportedExtension = 110,
  CertificateUnobtainable = 111,
  UnrecognisedName = 112,
  BadCertificateStatusResponse = 113,
  BadCertificateHashValue = 114,
  UnknownPSKIdentity = 115,
  CertificateRequired = 116,
  NoApplicationProtocol = 120,
  EncryptedClientHelloRequired = 121,
};

// The suites the engine speaks or refers to; the printed names cover the
// whole registry.
enum class CipherSuite : std::uint16_t {
  TLS_NULL_WITH_NULL_NULL = 0x0000,
  TLS_EMPTY_RENEGOTIATION_INFO_SCSV = 0x00FF,
  TLS13_AES_128_GCM_SHA256 = 0x1301,
  TLS13_AES_256_GCM_SHA384 = 0x1302,
  TLS13_CHACHA20_POLY1305_SHA256 = 0x1303,
  TLS13_AES_128_CCM_SHA256 = 0x1304,
  TLS13_AES_128_CCM_8_SHA256 = 0x1305,
  TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA = 0xC009,
  TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA = 0xC00A,
  TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA = 0xC013,
  TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA = 0xC014,
  TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256 = 0xC02B,
  TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384 = 0xC02C,
  TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 = 0xC02F,
  TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384 = 0xC030,
  TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256 = 0xCCA8,
  TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256 = 0xCCA9,
};

enum class SignatureScheme : std::uint16_t {
  RSA_PKCS1_SHA1 = 0x0201,
  ECDSA_SHA1_Legacy = 0x0203,
  RSA_PKCS1_SHA256 = 0x0401,
  ECDSA_NISTP256_SHA256 = 0x0403,
  RSA_PKCS1_SHA384 = 0x0501,
  ECDSA_NISTP384_SHA384 = 0x0503,
  RSA_PKCS1_SHA512 = 0x0601,
  ECDSA_NISTP521_SHA512 = 0x0603,
  RSA_PSS_SHA256 = 0x0804,
  RSA_PSS_SHA384 = 0x0805,
  RSA_PSS_SHA512 = 0x0806,
  ED25519 = 0x0807,
  ED448 = 0x0808,
  ML_DSA_44 = 0x0904,
  ML_DSA_65 = 0x0905,
  ML_DSA_87 = 0x0906,
};

enum class NamedGroup : std::uint16_t {
  secp256r1 = 0x0017,
  secp384r1 = 0x0018,
  secp521r1 = 0x0019,
  X25519 = 0x001D,
  X448 = 0x001E,
  FFDHE2048 = 0x0100,
  FFDHE3072 = 0x0101,
  FFDHE4096 = 0x0102,
  FFDHE6144 = 0x0103,
  FFDHE8192 = 0x0104,
  MLKEM512 = 0x0200,
  MLKEM768 = 0x0201,
  MLKEM1024 = 0x0202,
  secp256r1MLKEM768 = 0x11EB,
  X25519MLKEM768 = 0x11EC,
};

enum class ExtensionType : std::uint16_t {
  ServerName = 0,
  MaxFragmentLength = 1,
  ClientCertificateUrl = 2,
  TrustedCAKeys = 3,
  TruncatedHMAC = 4,
  StatusRequest = 5,
  UserMapping = 6,
  ClientAuthz = 7,
  ServerAuthz = 8,
  CertificateType = 9,
  EllipticCurves = 10,
  ECPointFormats = 11,
  SRP = 12,
  SignatureAlgorithms = 13,
  UseSRTP = 14,
  Heartbeat = 15,
  ALProtocolNegotiation = 16,
  SCT = 18,
  ClientCertificateType = 19,
  ServerCertificateType = 20,
  Padding = 21,
  ExtendedMasterSecret = 23,
  CompressCertificate = 27,
  SessionTicket = 35,
  PreSharedKey = 41,
  EarlyData = 42,
  SupportedVersions = 43,
  Cookie = 44,
  PSKKeyExchangeModes = 45,
  TicketEarlyDataInfo = 46,
  CertificateAuthorities = 47,
  OIDFilters = 48,
  PostHandshakeAuth = 49,
  SignatureAlgorithmsCert = 50,
  KeyShare = 51,
  TransportParameters = 57,
  NextProtocolNegotiation = 0x3374,
  ChannelId = 0x754F,
  RenegotiationInfo = 0xFF01,
  TransportParametersDraft = 0xFFA5,
  EncryptedClientHello = 0xFE0D,
  EncryptedClientHelloOuterExtensions = 0xFD00,
};

enum class Compression : std::uint8_t {
  Null = 0,
  Deflate = 1,
  LSZ = 0x40,
};

enum class KeyUpdateRequest : std::uint8_t {
  UpdateNotRequested = 0,
  UpdateRequested = 1,
};

enum class CertificateStatusType : std::uint8_t {
  OCSP = 1,
};

enum class CertificateCompressionAlgorithm : std::uint16_t {
  Zlib = 1,
  Brotli = 2,
  Zstd = 3,
};

enum class HpkeKdf : std::uint16_t {
  HKDF_SHA256 = 1,
  HKDF_SHA384 = 2,
  HKDF_SHA512 = 3,
};

enum class HpkeAead : std::uint16_t {
  AES_128_GCM = 1,
  AES_256_GCM = 2,
  CHACHA20_POLY_1305 = 3,
  EXPORT_ONLY = 0xFFFF,
};

enum class HpkeKem : std::uint16_t {
  DHKEM_P256_HKDF_SHA256 = 0x0010,
  DHKEM_P384_HKDF_SHA384 = 0x0011,
  DHKEM_P521_HKDF_SHA512 = 0x0012,
  DHKEM_X25519_HKDF_SHA256 = 0x0020,
  DHKEM_X448_HKDF_SHA512 = 0x0021,
};

enum class EchVersion : std::uint16_t {
  V18 = 0xFE0D,
};

// The smaller one-byte codes of the handshake, open in the same way.
enum class ECPointFormat : std::uint8_t {
  Uncompressed = 0,
  ANSIX962CompressedPrime = 1,
  ANSIX962CompressedChar2 = 2,
};

// RFC 7250 certificate types.
enum class CertificateType : std::uint8_t {
  X509 = 0,
  RawPublicKey = 2,
};

// The TLS 1.2 CertificateRequest's certificate types.
enum class ClientCertificateType : std::uint8_t {
  RSASign = 1,
  DSSSign = 2,
  RSAFixedDH = 3,
  DSSFixedDH = 4,
  RSAEphemeralDH = 5,
  DSSEphemeralDH = 6,
  FortezzaDMS = 20,
  ECDSASign = 64,
  RSAFixedECDH = 65,
  ECDSAFixedECDH = 66,
};

enum class PskKeyExchangeMode : std::uint8_t {
  PSK_KE = 0,
  PSK_DHE_KE = 1,
};

enum class ServerNameType : std::uint8_t {
  HostName = 0,
};

enum class ECCurveType : std::uint8_t {
  ExplicitPrime = 1,
  ExplicitChar2 = 2,
  NamedCurve = 3,
};

// One named code of a registry table.
struct CodeName {
  std::uint16_t code;
  std::string_view name;
};

// What the codec knows of each enumeration: its printed type name and its
// table of names, sorted by code.
template <class E>
struct WireEnumInfo;

#define VEXA_TLS_WIRE_ENUM(E)                         \
  template <>                                         \
  struct WireEnumInfo<E> {                            \
    static constexpr std::string_view type_name = #E; \
    static std::span<const CodeName> names();         \
  };
VEXA_TLS_WIRE_ENUM(ContentType)
VEXA_TLS_WIRE_ENUM(HandshakeType)
VEXA_TLS_WIRE_ENUM(ProtocolVersion)
VEXA_TLS_WIRE_ENUM(AlertLevel)
VEXA_TLS_WIRE_ENUM(AlertDescription)
VEXA_TLS_WIRE_ENUM(CipherSuite)
VEXA_TLS_WIRE_ENUM(SignatureScheme)
VEXA_TLS_WIRE_ENUM(NamedGroup)
VEXA_TLS_WIRE_ENUM(ExtensionType)
VEXA_TLS_WIRE_ENUM(Compression)
VEXA_TLS_WIRE_ENUM(KeyUpdateRequest)
VEXA_TLS_WIRE_ENUM(CertificateStatusType)
VEXA_TLS_WIRE_ENUM(CertificateCompressionAlgorithm)
VEXA_TLS_WIRE_ENUM(HpkeKdf)
VEXA_TLS_WIRE_ENUM(HpkeAead)
VEXA_TLS_WIRE_ENUM(HpkeKem)
VEXA_TLS_WIRE_ENUM(EchVersion)
VEXA_TLS_WIRE_ENUM(ECPointFormat)
VEXA_TLS_WIRE_ENUM(CertificateType)
VEXA_TLS_WIRE_ENUM(ClientCertificateType)
VEXA_TLS_WIRE_ENUM(PskKeyExchangeMode)
VEXA_TLS_WIRE_ENUM(ServerNameType)
VEXA_TLS_WIRE_ENUM(ECCurveType)
#undef VEXA_TLS_WIRE_ENUM

template <class E>
concept WireEnum = std::is_enum_v<E> && requires {
  { WireEnumInfo<E>::type_name } -> std::convertible_to<std::string_view>;
};

// The raw code and back: total in both directions.
template <WireEnum E>
constexpr std::underlying_type_t<E> code_of(E value) {
  return std::to_underlying(value);
}
template <WireEnum E>
constexpr E from_code(std::underlying_type_t<E> code) {
  return static_cast<E>(code);
}

// The registry's name of the code, or empty when it has none.
std::string_view registry_name(std::span<const CodeName> names, std::uint16_t code);

template <WireEnum E>
std::string_view name_of(E value) {
  return registry_name(WireEnumInfo<E>::names(), code_of(value));
}

// Whether the code is a named member (not `Unknown`).
template <WireEnum E>
bool is_known(E value) {
  return !name_of(value).empty();
}

// The debug form: the member's name, or for an unknown code the type name
// and the code in lower-case hexadecimal, as in "NamedGroup(0x6399)".
std::string unknown_code_text(std::string_view type_name, std::uint16_t code);

template <WireEnum E>
std::string debug_text(E value) {
  const std::string_view name = name_of(value);
  if (!name.empty()) return std::string(name);
  return unknown_code_text(WireEnumInfo<E>::type_name, code_of(value));
}

}  // namespace vexa::tls::codec
