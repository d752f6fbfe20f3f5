/*
 * Turns numeric TLS codes into printable names. Each enumeration has a constant table of code and
 * name pairs, and the WireEnumInfo specialisations at the end hand the tables out as spans. The
 * header's name_of passes such a span to registry_name, a binary search, so a table must stay
 * sorted by ascending code. An empty result means the code has no name: is_known then reports
 * false, and debug_text falls back to unknown_code_text. The tables only affect what is printed; a
 * code without an entry is still a valid enum value.
 */
#include "tls/codec/enums.hpp"

#include <algorithm>

#include "tls/codec/cipher_suite_names.hpp"

namespace vexa::tls::codec {

namespace {

constexpr CodeName kContentTypes[] = {
    {20, "ChangeCipherSpec"}, {21, "Alert"}, {22, "Handshake"}, {23, "ApplicationData"}, {24, "Heartbeat"},
};

// Gaps in the codes are fine. For 7 the search stops at the entry for 8, sees a different code and
// reports no name, so debug_text gives "HandshakeType(0x7)".
constexpr CodeName kHandshakeTypes[] = {
    {0, "HelloRequest"},           {1, "ClientHello"},         {2, "ServerHello"},
    {3, "HelloVerifyRequest"},     {4, "NewSessionTicket"},    {5, "EndOfEarlyData"},
    {6, "HelloRetryRequest"},      {8, "EncryptedExtensions"}, {11, "Certificate"},
    {12, "ServerKeyExchange"},     {13, "CertificateRequest"}, {14, "ServerHelloDone"},
    {15, "CertificateVerify"},     {16, "ClientKeyExchange"},  {20, "Finished"},
    {21, "CertificateURL"},        {22, "CertificateStatus"},  {24, "KeyUpdate"},
    {25, "CompressedCertificate"}, {254, "MessageHash"},
};

// Sorted by code, not by protocol age: the DTLS codes fall as the version rises, so DTLSv1_3
// (0xFEFC) comes before DTLSv1_0 (0xFEFF). The enum in the header lists them the other way round,
// so its order can't be copied here.
constexpr CodeName kProtocolVersions[] = {
    {0x0002, "SSLv2"},   {0x0300, "SSLv3"},    {0x0301, "TLSv1_0"},  {0x0302, "TLSv1_1"},  {0x0303, "TLSv1_2"},
    {0x0304, "TLSv1_3"}, {0xFEFC, "DTLSv1_3"}, {0xFEFD, "DTLSv1_2"}, {0xFEFF, "DTLSv1_0"},
};

constexpr CodeName kAlertLevels[] = {{1, "Warning"}, {2, "Fatal"}};

constexpr CodeName kAlertDescriptions[] = {
    {0, "CloseNotify"},
    {10, "UnexpectedMessage"},
    {20, "BadRecordMac"},
    {21, "DecryptionFailed"},
    {22, "RecordOverflow"},
    {30, "DecompressionFailure"},
    {40, "HandshakeFailure"},
    {41, "NoCertificate"},
    {42, "BadCertificate"},
    {43, "UnsupportedCertificate"},
    {44, "CertificateRevoked"},
    {45, "CertificateExpired"},
    {46, "CertificateUnknown"},
    {47, "IllegalParameter"},
    {48, "UnknownCA"},
    {49, "AccessDenied"},
    {50, "DecodeError"},
    {51, "DecryptError"},
    {60, "ExportRestriction"},
    {70, "ProtocolVersion"},
    {71, "InsufficientSecurity"},
    {80, "InternalError"},
    {86, "InappropriateFallback"},
    {90, "UserCanceled"},
    {100, "NoRenegotiation"},
    {109, "MissingExtension"},
    {110, "UnsupportedExtension"},
    {111, "CertificateUnobtainable"},
    {112, "UnrecognisedName"},
    {113, "BadCertificateStatusResponse"},
    {114, "BadCertificateHashValue"},
    {115, "UnknownPSKIdentity"},
    {116, "CertificateRequired"},
    {120, "NoApplicationProtocol"},
    {121, "EncryptedClientHelloRequired"},
};

constexpr CodeName kSignatureSchemes[] = {
    {0x0201, "RSA_PKCS1_SHA1"},
    {0x0203, "ECDSA_SHA1_Legacy"},
    {0x0401, "RSA_PKCS1_SHA256"},
    {0x0403, "ECDSA_NISTP256_SHA256"},
    {0x0501, "RSA_PKCS1_SHA384"},
    {0x0503, "ECDSA_NISTP384_SHA384"},
    {0x0601, "RSA_PKCS1_SHA512"},
    {0x0603, "ECDSA_NISTP521_SHA512"},
    {0x0804, "RSA_PSS_SHA256"},
    {0x0805, "RSA_PSS_SHA384"},
    {0x0806, "RSA_PSS_SHA512"},
    {0x0807, "ED25519"},
    {0x0808, "ED448"},
    {0x0904, "ML_DSA_44"},
    {0x0905, "ML_DSA_65"},
    {0x0906, "ML_DSA_87"},
};

// A code above the last entry, such as 0x6399, runs the search to the end of the table and gets no
// name.
constexpr CodeName kNamedGroups[] = {
    {0x0017, "secp256r1"}, {0x0018, "secp384r1"},         {0x0019, "secp521r1"},      {0x001D, "X25519"},
    {0x001E, "X448"},      {0x0100, "FFDHE2048"},         {0x0101, "FFDHE3072"},      {0x0102, "FFDHE4096"},
    {0x0103, "FFDHE6144"}, {0x0104, "FFDHE8192"},         {0x0200, "MLKEM512"},       {0x0201, "MLKEM768"},
    {0x0202, "MLKEM1024"}, {0x11EB, "secp256r1MLKEM768"}, {0x11EC, "X25519MLKEM768"},
};

// The high codes are in numeric order here, unlike in the header's enum, where RenegotiationInfo
// (0xFF01) precedes EncryptedClientHello (0xFE0D). A new entry belongs at its numeric place, or
// the binary search may miss it or its neighbours.
constexpr CodeName kExtensionTypes[] = {
    {0, "ServerName"},
    {1, "MaxFragmentLength"},
    {2, "ClientCertificateUrl"},
    {3, "TrustedCAKeys"},
    {4, "TruncatedHMAC"},
    {5, "StatusRequest"},
    {6, "UserMapping"},
    {7, "ClientAuthz"},
    {8, "ServerAuthz"},
    {9, "CertificateType"},
    {10, "EllipticCurves"},
    {11, "ECPointFormats"},
    {12, "SRP"},
    {13, "SignatureAlgorithms"},
    {14, "UseSRTP"},
    {15, "Heartbeat"},
    {16, "ALProtocolNegotiation"},
    {18, "SCT"},
    {19, "ClientCertificateType"},
    {20, "ServerCertificateType"},
    {21, "Padding"},
    {23, "ExtendedMasterSecret"},
    {27, "CompressCertificate"},
    {35, "SessionTicket"},
    {41, "PreSharedKey"},
    {42, "EarlyData"},
    {43, "SupportedVersions"},
    {44, "Cookie"},
    {45, "PSKKeyExchangeModes"},
    {46, "TicketEarlyDataInfo"},
    {47, "CertificateAuthorities"},
    {48, "OIDFilters"},
    {49, "PostHandshakeAuth"},
    {50, "SignatureAlgorithmsCert"},
    {51, "KeyShare"},
    {57, "TransportParameters"},
    {0x3374, "NextProtocolNegotiation"},
    {0x754F, "ChannelId"},
    {0xFD00, "EncryptedClientHelloOuterExtensions"},
    {0xFE0D, "EncryptedClientHello"},
    {0xFF01, "RenegotiationInfo"},
    {0xFFA5, "TransportParametersDraft"},
};

constexpr CodeName kCompressions[] = {{0, "Null"}, {1, "Deflate"}, {0x40, "LSZ"}};
constexpr CodeName kKeyUpdateRequests[] = {{0, "UpdateNotRequested"}, {1, "UpdateRequested"}};
constexpr CodeName kCertificateStatusTypes[] = {{1, "OCSP"}};
constexpr CodeName kCompressionAlgorithms[] = {{1, "Zlib"}, {2, "Brotli"}, {3, "Zstd"}};
constexpr CodeName kHpkeKdfs[] = {{1, "HKDF_SHA256"}, {2, "HKDF_SHA384"}, {3, "HKDF_SHA512"}};
// CodeName holds 16-bit codes, so 0xFFFF fits, and as the largest possible value it has to stay
// last.
constexpr CodeName kHpkeAeads[] = {
    {1, "AES_128_GCM"}, {2, "AES_256_GCM"}, {3, "CHACHA20_POLY_1305"}, {0xFFFF, "EXPORT_ONLY"}};
constexpr CodeName kHpkeKems[] = {
    {0x0010, "DHKEM_P256_HKDF_SHA256"},   {0x0011, "DHKEM_P384_HKDF_SHA384"}, {0x0012, "DHKEM_P521_HKDF_SHA512"},
    {0x0020, "DHKEM_X25519_HKDF_SHA256"}, {0x0021, "DHKEM_X448_HKDF_SHA512"},
};
constexpr CodeName kEchVersions[] = {{0xFE0D, "V18"}};
constexpr CodeName kECPointFormats[] = {
    {0, "Uncompressed"}, {1, "ANSIX962CompressedPrime"}, {2, "ANSIX962CompressedChar2"}};
// Code 1 has no entry, so it prints as "CertificateType(0x1)".
constexpr CodeName kCertificateTypes[] = {{0, "X509"}, {2, "RawPublicKey"}};
constexpr CodeName kClientCertificateTypes[] = {
    {1, "RSASign"},        {2, "DSSSign"},      {3, "RSAFixedDH"}, {4, "DSSFixedDH"},    {5, "RSAEphemeralDH"},
    {6, "DSSEphemeralDH"}, {20, "FortezzaDMS"}, {64, "ECDSASign"}, {65, "RSAFixedECDH"}, {66, "ECDSAFixedECDH"},
};
constexpr CodeName kPskKeyExchangeModes[] = {{0, "PSK_KE"}, {1, "PSK_DHE_KE"}};
constexpr CodeName kServerNameTypes[] = {{0, "HostName"}};
constexpr CodeName kECCurveTypes[] = {{1, "ExplicitPrime"}, {2, "ExplicitChar2"}, {3, "NamedCurve"}};

}  // namespace

// Finds the first entry whose code is not below the one asked for, in logarithmic time. One-byte
// enums widen to 16 bits on the way in, so one function serves both widths.
std::string_view registry_name(std::span<const CodeName> names, std::uint16_t code) {
  const auto it = std::ranges::lower_bound(names, code, {}, &CodeName::code);
  // The end test must come first, since the end iterator can't be dereferenced. The second test
  // rejects a neighbour found in place of an absent code.
  if (it == names.end() || it->code != code) return {};
  return it->name;
}

// Builds the hexadecimal text from the lowest digit up, without padding: 0x6399 yields 9, 9, 3, 6,
// each put in front of the last, giving "6399", while 0x000A gives just "a".
std::string unknown_code_text(std::string_view type_name, std::uint16_t code) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  // The body runs before the test so that code 0 still produces one digit, "0x0".
  do {
    hex.insert(hex.begin(), kDigits[code & 0xF]);
    // The shift promotes to int, hence the cast back. Four bits go each round, so the loop ends
    // after at most four.
    code = static_cast<std::uint16_t>(code >> 4);
  } while (code != 0);
  return std::string(type_name) + "(0x" + hex + ")";
}

// Defines the names() that the header declares for an enum. WireEnumInfo<E> is already a full
// specialisation there, so its member is defined without "template <>". The array converts to a
// span that carries its length, and the span stays valid because the tables have static storage.
#define VEXA_TLS_NAMES(E, table) \
  std::span<const CodeName> WireEnumInfo<E>::names() { return table; }
// An enum added to the header's list needs a line here too, or calls to its names() won't link.
// All tables share one element type, so the compiler won't notice an enum paired with the wrong
// one. The CipherSuite table is not defined above but comes from cipher_suite_names.hpp, and the
// same sorting rule applies to it.
VEXA_TLS_NAMES(ContentType, kContentTypes)
VEXA_TLS_NAMES(HandshakeType, kHandshakeTypes)
VEXA_TLS_NAMES(ProtocolVersion, kProtocolVersions)
VEXA_TLS_NAMES(AlertLevel, kAlertLevels)
VEXA_TLS_NAMES(AlertDescription, kAlertDescriptions)
VEXA_TLS_NAMES(CipherSuite, kCipherSuiteNames)
VEXA_TLS_NAMES(SignatureScheme, kSignatureSchemes)
VEXA_TLS_NAMES(NamedGroup, kNamedGroups)
VEXA_TLS_NAMES(ExtensionType, kExtensionTypes)
VEXA_TLS_NAMES(Compression, kCompressions)
VEXA_TLS_NAMES(KeyUpdateRequest, kKeyUpdateRequests)
VEXA_TLS_NAMES(CertificateStatusType, kCertificateStatusTypes)
VEXA_TLS_NAMES(CertificateCompressionAlgorithm, kCompressionAlgorithms)
VEXA_TLS_NAMES(HpkeKdf, kHpkeKdfs)
VEXA_TLS_NAMES(HpkeAead, kHpkeAeads)
VEXA_TLS_NAMES(HpkeKem, kHpkeKems)
VEXA_TLS_NAMES(EchVersion, kEchVersions)
VEXA_TLS_NAMES(ECPointFormat, kECPointFormats)
VEXA_TLS_NAMES(CertificateType, kCertificateTypes)
VEXA_TLS_NAMES(ClientCertificateType, kClientCertificateTypes)
VEXA_TLS_NAMES(PskKeyExchangeMode, kPskKeyExchangeModes)
VEXA_TLS_NAMES(ServerNameType, kServerNameTypes)
VEXA_TLS_NAMES(ECCurveType, kECCurveTypes)
#undef VEXA_TLS_NAMES

}  // namespace vexa::tls::codec
