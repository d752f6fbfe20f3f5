// The TLS engine's one error type and the details it carries.
//
// Every failure of the engine (a malformed message, a peer breaking the
// protocol, a refused certificate, a setup mistake) is a TlsError value.
// Its message() is what users read in logs and connect errors, so the texts
// are fixed here, with the alert the engine answers each error with.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "tls/codec/enums.hpp"

namespace vexa::tls::codec {

enum class KeyExchangeAlgorithm : std::uint8_t { DHE, ECDHE };

// How received bytes failed to decode. The names carried by MissingData,
// TrailingData, UnexpectedMessage and IllegalEmptyList are fixed texts
// naming the structure or list (string literals: they are never owned).
class InvalidMessage {
 public:
  enum class Kind : std::uint8_t {
    CertificatePayloadTooLarge,
    HandshakePayloadTooLarge,
    InvalidCcs,
    InvalidContentType,
    InvalidCertificateStatusType,
    InvalidCertRequest,
    InvalidDhParams,
    InvalidEmptyPayload,
    InvalidKeyUpdate,
    InvalidServerName,
    MessageTooLarge,
    MessageTooShort,
    MissingData,
    MissingKeyExchange,
    NoSignatureSchemes,
    TrailingData,
    UnexpectedMessage,
    UnknownProtocolVersion,
    UnsupportedCompression,
    UnsupportedCurveType,
    UnsupportedKeyExchangeAlgorithm,
    EmptyTicketValue,
    IllegalEmptyList,
    IllegalEmptyValue,
    DuplicateExtension,
    PreSharedKeyIsNotFinalExtension,
    UnknownHelloRetryRequestExtension,
    UnknownCertificateExtension,
  };

  // A detail without data (the kinds that carry a name or a code are made
  // by the functions below).
  constexpr InvalidMessage(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)

  static constexpr InvalidMessage missing_data(std::string_view name) { return {Kind::MissingData, name}; }
  static constexpr InvalidMessage trailing_data(std::string_view name) { return {Kind::TrailingData, name}; }
  static constexpr InvalidMessage unexpected_message(std::string_view name) { return {Kind::UnexpectedMessage, name}; }
  static constexpr InvalidMessage illegal_empty_list(std::string_view name) { return {Kind::IllegalEmptyList, name}; }
  static constexpr InvalidMessage unsupported_key_exchange_algorithm(KeyExchangeAlgorithm algorithm) {
    return {Kind::UnsupportedKeyExchangeAlgorithm, {}, static_cast<std::uint16_t>(algorithm)};
  }
  static constexpr InvalidMessage duplicate_extension(std::uint16_t code) {
    return {Kind::DuplicateExtension, {}, code};
  }

  constexpr Kind kind() const { return kind_; }
  constexpr std::string_view name() const { return name_; }
  // DuplicateExtension's code.
  constexpr std::uint16_t extension_code() const { return value_; }
  constexpr KeyExchangeAlgorithm key_exchange_algorithm() const { return static_cast<KeyExchangeAlgorithm>(value_); }

  std::string debug() const;
  friend constexpr bool operator==(const InvalidMessage&, const InvalidMessage&) = default;

 private:
  constexpr InvalidMessage(Kind kind, std::string_view name, std::uint16_t value = 0)
      : kind_(kind), name_(name), value_(value) {}

  Kind kind_;
  std::string_view name_;
  std::uint16_t value_ = 0;
};

// How the peer broke the protocol.
#define VEXA_TLS_PEER_MISBEHAVED(X)                   \
  X(AttemptedDowngradeToTls12WhenTls13IsSupported)    \
  X(BadCertChainExtensions)                           \
  X(DisallowedEncryptedExtension)                     \
  X(DuplicateClientHelloExtensions)                   \
  X(DuplicateEncryptedExtensions)                     \
  X(DuplicateHelloRetryRequestExtensions)             \
  X(DuplicateNewSessionTicketExtensions)              \
  X(DuplicateServerHelloExtensions)                   \
  X(DuplicateServerNameTypes)                         \
  X(EarlyDataAttemptedInSecondClientHello)            \
  X(EarlyDataExtensionWithoutResumption)              \
  X(EarlyDataOfferedWithVariedCipherSuite)            \
  X(HandshakeHashVariedAfterRetry)                    \
  X(IllegalHelloRetryRequestWithEmptyCookie)          \
  X(IllegalHelloRetryRequestWithNoChanges)            \
  X(IllegalHelloRetryRequestWithOfferedGroup)         \
  X(IllegalHelloRetryRequestWithUnofferedCipherSuite) \
  X(IllegalHelloRetryRequestWithUnofferedNamedGroup)  \
  X(IllegalHelloRetryRequestWithUnsupportedVersion)   \
  X(IllegalHelloRetryRequestWithWrongSessionId)       \
  X(IllegalHelloRetryRequestWithInvalidEch)           \
  X(IllegalMiddleboxChangeCipherSpec)                 \
  X(IllegalTlsInnerPlaintext)                         \
  X(IncorrectBinder)                                  \
  X(InvalidCertCompression)                           \
  X(InvalidMaxEarlyDataSize)                          \
  X(InvalidKeyShare)                                  \
  X(KeyEpochWithPendingFragment)                      \
  X(KeyUpdateReceivedInQuicConnection)                \
  X(MessageInterleavedWithHandshakeMessage)           \
  X(MissingBinderInPskExtension)                      \
  X(MissingKeyShare)                                  \
  X(MissingPskModesExtension)                         \
  X(MissingQuicTransportParameters)                   \
  X(OfferedDuplicateCertificateCompressions)          \
  X(OfferedDuplicateKeyShares)                        \
  X(OfferedEarlyDataWithOldProtocolVersion)           \
  X(OfferedEmptyApplicationProtocol)                  \
  X(OfferedIncorrectCompressions)                     \
  X(PskExtensionMustBeLast)                           \
  X(PskExtensionWithMismatchedIdsAndBinders)          \
  X(RefusedToFollowHelloRetryRequest)                 \
  X(RejectedEarlyDataInterleavedWithHandshakeMessage) \
  X(ResumptionAttemptedWithVariedEms)                 \
  X(ResumptionOfferedWithVariedCipherSuite)           \
  X(ResumptionOfferedWithVariedEms)                   \
  X(ResumptionOfferedWithIncompatibleCipherSuite)     \
  X(SelectedDifferentCipherSuiteAfterRetry)           \
  X(SelectedInvalidPsk)                               \
  X(SelectedTls12UsingTls13VersionExtension)          \
  X(SelectedUnofferedApplicationProtocol)             \
  X(SelectedUnofferedCertCompression)                 \
  X(SelectedUnofferedCipherSuite)                     \
  X(SelectedUnofferedCompression)                     \
  X(SelectedUnofferedKxGroup)                         \
  X(SelectedUnofferedPsk)                             \
  X(SelectedUnusableCipherSuiteForVersion)            \
  X(ServerEchoedCompatibilitySessionId)               \
  X(ServerHelloMustOfferUncompressedEcPoints)         \
  X(ServerNameDifferedOnRetry)                        \
  X(ServerNameMustContainOneHostName)                 \
  X(SignedKxWithWrongAlgorithm)                       \
  X(SignedHandshakeWithUnadvertisedSigScheme)         \
  X(TooManyEmptyFragments)                            \
  X(TooManyKeyUpdateRequests)                         \
  X(TooManyRenegotiationRequests)                     \
  X(TooManyWarningAlertsReceived)                     \
  X(TooMuchEarlyDataReceived)                         \
  X(UnexpectedCleartextExtension)                     \
  X(UnsolicitedCertExtension)                         \
  X(UnsolicitedEncryptedExtension)                    \
  X(UnsolicitedSctList)                               \
  X(UnsolicitedServerHelloExtension)                  \
  X(WrongGroupForKeyShare)                            \
  X(UnsolicitedEchExtension)

enum class PeerMisbehaved : std::uint8_t {
#define VEXA_TLS_MEMBER(name) name,
  VEXA_TLS_PEER_MISBEHAVED(VEXA_TLS_MEMBER)
#undef VEXA_TLS_MEMBER
};
std::string_view debug_name(PeerMisbehaved value);

// What the peer lacks. The last kind carries the server's retry ECH
// configurations (each as its encoded bytes) when it sent any.
#define VEXA_TLS_PEER_INCOMPATIBLE(X)                \
  X(EcPointsExtensionRequired)                       \
  X(ExtendedMasterSecretExtensionRequired)           \
  X(IncorrectCertificateTypeExtension)               \
  X(KeyShareExtensionRequired)                       \
  X(NamedGroupsExtensionRequired)                    \
  X(NoCertificateRequestSignatureSchemesInCommon)    \
  X(NoCipherSuitesInCommon)                          \
  X(NoEcPointFormatsInCommon)                        \
  X(NoKxGroupsInCommon)                              \
  X(NoSignatureSchemesInCommon)                      \
  X(NullCompressionRequired)                         \
  X(ServerDoesNotSupportTls12Or13)                   \
  X(ServerSentHelloRetryRequestWithUnknownExtension) \
  X(ServerTlsVersionIsDisabledByOurConfig)           \
  X(SignatureAlgorithmsExtensionRequired)            \
  X(SupportedVersionsExtensionRequired)              \
  X(Tls12NotOffered)                                 \
  X(Tls12NotOfferedOrEnabled)                        \
  X(Tls13RequiredForQuic)                            \
  X(UncompressedEcPointsRequired)                    \
  X(UnsolicitedCertificateTypeExtension)             \
  X(ServerRejectedEncryptedClientHello)

class PeerIncompatible {
 public:
  enum class Kind : std::uint8_t {
#define VEXA_TLS_MEMBER(name) name,
    VEXA_TLS_PEER_INCOMPATIBLE(VEXA_TLS_MEMBER)
#undef VEXA_TLS_MEMBER
  };

  PeerIncompatible(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)
  static PeerIncompatible server_rejected_ech(std::optional<std::vector<base::Bytes>> retry_configs);

  Kind kind() const { return kind_; }
  const std::optional<std::vector<base::Bytes>>& retry_configs() const { return retry_configs_; }

  std::string debug() const;
  friend bool operator==(const PeerIncompatible&, const PeerIncompatible&) = default;

 private:
  Kind kind_;
  std::optional<std::vector<base::Bytes>> retry_configs_;
};

enum class EchError : std::uint8_t { InvalidConfigList, NoCompatibleConfig, SniRequired };
std::string_view debug_name(EchError value);

enum class InconsistentKeys : std::uint8_t {
  KeyMismatch,  // the private key does not belong to the certificate's public key
  Unknown,      // whether it does could not be checked
};
std::string_view debug_name(InconsistentKeys value);

// Any error object, shared: copies of the error that holds it share it.
class OtherError {
 public:
  explicit OtherError(base::ErrorPtr error) : error_(std::move(error)) {}

  const base::ErrorPtr& error() const { return error_; }
  std::string message() const { return error_ ? error_->message() : std::string(); }
  friend bool operator==(const OtherError& a, const OtherError& b) { return a.error_ == b.error_; }

 private:
  base::ErrorPtr error_;
};

// The extended key usage a certificate is checked for.
struct KeyPurpose {
  enum class Kind : std::uint8_t { ServerAuth, ClientAuth, Other };
  Kind kind = Kind::ServerAuth;
  std::vector<std::uint64_t> oid;  // Other: the identifier's components

  std::string message() const;
  friend bool operator==(const KeyPurpose&, const KeyPurpose&) = default;
};

// Seconds since the UNIX epoch.
using UnixSeconds = std::uint64_t;

// A verification time against the limit it passed (not_after, not_before,
// next_update).
struct TimeContext {
  UnixSeconds time = 0;
  UnixSeconds limit = 0;
  friend bool operator==(const TimeContext&, const TimeContext&) = default;
};

// An unsupported signature algorithm: its DER AlgorithmIdentifier and, by
// kind, the supported identifiers or the public key's algorithm.
struct SignatureAlgorithmContext {
  base::Bytes signature_algorithm_id;
  std::vector<base::Bytes> supported_algorithms;
  base::Bytes public_key_algorithm_id;
  friend bool operator==(const SignatureAlgorithmContext&, const SignatureAlgorithmContext&) = default;
};

// Why a certificate was refused.
class PeerCertificateError {
 public:
  enum class Kind : std::uint8_t {
    BadEncoding,
    Expired,
    ExpiredContext,
    NotValidYet,
    NotValidYetContext,
    Revoked,
    UnhandledCriticalExtension,
    UnknownIssuer,
    UnknownRevocationStatus,
    ExpiredRevocationList,
    ExpiredRevocationListContext,
    BadSignature,
    UnsupportedSignatureAlgorithm,
    UnsupportedSignatureAlgorithmContext,
    UnsupportedSignatureAlgorithmForPublicKeyContext,
    NotValidForName,
    NotValidForNameContext,
    InvalidPurpose,
    InvalidPurposeContext,
    InvalidOcspResponse,
    ApplicationVerificationFailure,
    Other,
  };

  // The name the certificate was checked for (a DNS name as given, an IP
  // address in its usual text form) and the names it presents, in order.
  struct NameContext {
    std::string expected;
    std::vector<std::string> presented;
    friend bool operator==(const NameContext&, const NameContext&) = default;
  };
  struct PurposeContext {
    KeyPurpose required;
    std::vector<KeyPurpose> presented;
    friend bool operator==(const PurposeContext&, const PurposeContext&) = default;
  };

  // A kind without data.
  PeerCertificateError(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)
  static PeerCertificateError expired(UnixSeconds time, UnixSeconds not_after);
  static PeerCertificateError not_valid_yet(UnixSeconds time, UnixSeconds not_before);
  static PeerCertificateError expired_revocation_list(UnixSeconds time, UnixSeconds next_update);
  static PeerCertificateError unsupported_signature_algorithm(base::Bytes signature_algorithm_id,
                                                              std::vector<base::Bytes> supported_algorithms);
  static PeerCertificateError unsupported_signature_algorithm_for_public_key(base::Bytes signature_algorithm_id,
                                                                             base::Bytes public_key_algorithm_id);
  static PeerCertificateError not_valid_for_name(std::string expected, std::vector<std::string> presented);
  static PeerCertificateError invalid_purpose(KeyPurpose required, std::vector<KeyPurpose> presented);
  static PeerCertificateError other(OtherError error);

  Kind kind() const { return kind_; }
  const TimeContext* time_context() const { return std::get_if<TimeContext>(&detail_); }
  const SignatureAlgorithmContext* signature_context() const {
    return std::get_if<SignatureAlgorithmContext>(&detail_);
  }
  const NameContext* name_context() const { return std::get_if<NameContext>(&detail_); }
  const PurposeContext* purpose_context() const { return std::get_if<PurposeContext>(&detail_); }
  const OtherError* other_error() const { return std::get_if<OtherError>(&detail_); }

  std::string message() const;
  std::string debug() const;
  friend bool operator==(const PeerCertificateError&, const PeerCertificateError&) = default;

 private:
  using Detail =
      std::variant<std::monostate, TimeContext, SignatureAlgorithmContext, NameContext, PurposeContext, OtherError>;
  PeerCertificateError(Kind kind, Detail detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  Detail detail_;
};

// Why a certificate revocation list was refused.
class RevocationListError {
 public:
  enum class Kind : std::uint8_t {
    BadSignature,
    UnsupportedSignatureAlgorithm,
    UnsupportedSignatureAlgorithmContext,
    UnsupportedSignatureAlgorithmForPublicKeyContext,
    InvalidCrlNumber,
    InvalidRevokedCertSerialNumber,
    IssuerInvalidForCrl,
    Other,
    ParseError,
    UnsupportedCrlVersion,
    UnsupportedCriticalExtension,
    UnsupportedDeltaCrl,
    UnsupportedIndirectCrl,
    UnsupportedRevocationReason,
  };

  RevocationListError(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)
  static RevocationListError unsupported_signature_algorithm(base::Bytes signature_algorithm_id,
                                                             std::vector<base::Bytes> supported_algorithms);
  static RevocationListError unsupported_signature_algorithm_for_public_key(base::Bytes signature_algorithm_id,
                                                                            base::Bytes public_key_algorithm_id);
  static RevocationListError other(OtherError error);

  Kind kind() const { return kind_; }
  const SignatureAlgorithmContext* signature_context() const {
    return std::get_if<SignatureAlgorithmContext>(&detail_);
  }
  const OtherError* other_error() const { return std::get_if<OtherError>(&detail_); }

  std::string debug() const;
  friend bool operator==(const RevocationListError&, const RevocationListError&) = default;

 private:
  using Detail = std::variant<std::monostate, SignatureAlgorithmContext, OtherError>;
  RevocationListError(Kind kind, Detail detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  Detail detail_;
};

class TlsError {
 public:
  enum class Kind : std::uint8_t {
    InappropriateMessage,
    InappropriateHandshakeMessage,
    InvalidEncryptedClientHello,
    InvalidMessage,
    NoCertificatesPresented,
    UnsupportedNameType,
    DecryptError,
    EncryptError,
    PeerIncompatible,
    PeerMisbehaved,
    AlertReceived,
    InvalidCertificate,
    InvalidCertRevocationList,
    General,
    FailedToGetCurrentTime,
    FailedToGetRandomBytes,
    HandshakeNotComplete,
    PeerSentOversizedRecord,
    NoApplicationProtocol,
    BadMaxFragmentSize,
    InconsistentKeys,
    Other,
  };

  struct Inappropriate {
    std::vector<ContentType> expect_types;
    ContentType got_type{};
    friend bool operator==(const Inappropriate&, const Inappropriate&) = default;
  };
  struct InappropriateHandshake {
    std::vector<HandshakeType> expect_types;
    HandshakeType got_type{};
    friend bool operator==(const InappropriateHandshake&, const InappropriateHandshake&) = default;
  };

  // The details convert, so a codec or a handshake step returns its detail
  // where a TlsError is expected.
  TlsError(InvalidMessage detail) : kind_(Kind::InvalidMessage), detail_(detail) {}                 // NOLINT
  TlsError(PeerMisbehaved detail) : kind_(Kind::PeerMisbehaved), detail_(detail) {}                 // NOLINT
  TlsError(PeerIncompatible detail) : kind_(Kind::PeerIncompatible), detail_(std::move(detail)) {}  // NOLINT
  TlsError(PeerCertificateError detail)                                                             // NOLINT
      : kind_(Kind::InvalidCertificate), detail_(std::move(detail)) {}
  TlsError(RevocationListError detail)  // NOLINT
      : kind_(Kind::InvalidCertRevocationList), detail_(std::move(detail)) {}
  TlsError(EchError detail) : kind_(Kind::InvalidEncryptedClientHello), detail_(detail) {}  // NOLINT
  TlsError(InconsistentKeys detail) : kind_(Kind::InconsistentKeys), detail_(detail) {}     // NOLINT
  TlsError(OtherError detail) : kind_(Kind::Other), detail_(std::move(detail)) {}           // NOLINT

  // One of the kinds without data: NoCertificatesPresented,
  // UnsupportedNameType, DecryptError, EncryptError, FailedToGetCurrentTime,
  // FailedToGetRandomBytes, HandshakeNotComplete, PeerSentOversizedRecord,
  // NoApplicationProtocol, BadMaxFragmentSize.
  explicit TlsError(Kind kind) : kind_(kind) {}

  static TlsError inappropriate_message(std::vector<ContentType> expect_types, ContentType got_type);
  static TlsError inappropriate_handshake_message(std::vector<HandshakeType> expect_types, HandshakeType got_type);
  static TlsError alert_received(AlertDescription description);
  static TlsError general(std::string text);

  Kind kind() const { return kind_; }
  // The detail of the kind, or null when the error is of another kind.
  template <class T>
  const T* detail() const {
    return std::get_if<T>(&detail_);
  }
  // General's text.
  const std::string* text() const { return std::get_if<std::string>(&detail_); }

  // The text users read.
  std::string message() const;
  std::string debug() const;
  friend bool operator==(const TlsError&, const TlsError&) = default;

 private:
  using Detail = std::variant<std::monostate, Inappropriate, InappropriateHandshake, InvalidMessage, PeerMisbehaved,
                              PeerIncompatible, PeerCertificateError, RevocationListError, EchError, InconsistentKeys,
                              AlertDescription, std::string, OtherError>;
  TlsError(Kind kind, Detail detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  Detail detail_;
};

template <class T = void>
using TlsResult = std::expected<T, TlsError>;

// The alert a payload that fails to decode is answered with.
AlertDescription alert_for(const InvalidMessage& error);

// The alert a refused certificate is answered with.
AlertDescription alert_for(const PeerCertificateError& error);

// The one alert sent for a failed certificate or signature check: the
// certificate's own for a refused certificate, illegal_parameter for a
// misbehaving peer, handshake_failure for anything else.
AlertDescription cert_verify_error_alert(const TlsError& error);

// The fatal alert the record layer sends when reading a record or decoding
// its message fails with this error. None for a handshake message too large
// to join (the connection just ends) and for every error the handshake
// states answer themselves (a malformed compatibility ChangeCipherSpec, whose
// unexpected_message the record layer sends as it finds it, included).
std::optional<AlertDescription> record_error_alert(const TlsError& error);

// Building the default certificate verifiers failed.
class VerifierSetupError {
 public:
  enum class Kind : std::uint8_t { NoTrustAnchors, BadRevocationList };
  VerifierSetupError(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)
  VerifierSetupError(RevocationListError error)   // NOLINT(google-explicit-constructor)
      : kind_(Kind::BadRevocationList), crl_error_(std::move(error)) {}

  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  Kind kind_;
  std::optional<RevocationListError> crl_error_;
};

// The REALITY connector's own failures.
enum class RealityError : std::uint8_t {
  AuthenticationFailed,
  AuthenticationStateUnknown,
  MissingEcdheKeyShare,
  MlKemUnavailable,
};
std::string_view message_of(RealityError error);

}  // namespace vexa::tls::codec
