// The engine's error texts users read, and the alert each error is answered
// with.
#include "tls/codec/error.hpp"

#include <gtest/gtest.h>

namespace vexa::tls::codec {
namespace {

using IM = InvalidMessage;
using PCE = PeerCertificateError;

// Pins the text, debug form and alert of the codec's error values. Most tests are tables that run
// a list of cases through one or two functions, with the error's debug() as the label of a failed
// check. The text tests compare message() and debug(), and the alert tests compare alert_for(),
// cert_verify_error_alert() and record_error_alert(). Failure is an error object with a fixed
// text; wrapped in OtherError through a shared pointer, it shows how outside errors are printed
// and shared by copies.
class Failure final : public base::ErrorObject {
 public:
  // Both places that print a wrapped error embed this text, so a change here must be made in the
  // two expected strings that contain it.
  std::string message() const override { return "budget exhausted"; }
};

// The strings are compared whole, so a change to a prefix, a quote or the spelling of a kind in
// the engine fails here.
TEST(TlsErrorText, EveryKindReadsAsUsersSeeIt) {
  // One wrapped error serves two cases. As a TlsError of its own it reads "other error: budget
  // exhausted", and inside a certificate error it appears in debug form, as
  // Other(OtherError(budget exhausted)).
  const auto other = OtherError(std::make_shared<Failure>());
  // The field is a TlsError, so the more specific error types in the table convert to it
  // implicitly. The string_view may point at the literals because those live as long as the
  // program.
  struct Case {
    TlsError error;
    std::string_view want;
  };
  // Codes without a name print as the type and the code in hex, such as ContentType(0xff), but a
  // duplicate extension prints in decimal, so 0x1234 becomes 4660. Time differences come from the
  // two arguments: 1700000000 less 1699999900 gives "100 seconds ago". For the revocation list, 10
  // is before 20, and the difference is shown as 0 instead of wrapping round. Names join as "a or
  // b" and "a, b or c", and an empty list has its own sentence.
  const Case cases[] = {
      {TlsError::inappropriate_message({ContentType::Handshake, ContentType::Alert}, ContentType::ApplicationData),
       "received unexpected message: got ApplicationData when expecting Handshake or Alert"},
      {TlsError::inappropriate_handshake_message({HandshakeType::Finished}, HandshakeType::Certificate),
       "received unexpected handshake message: got Certificate when expecting Finished"},
      {TlsError::inappropriate_message({from_code<ContentType>(0x19)}, from_code<ContentType>(0xFF)),
       "received unexpected message: got ContentType(0xff) when expecting ContentType(0x19)"},
      {EchError::SniRequired, "encrypted client hello failure: SniRequired"},
      {IM::missing_data("u16"), "received corrupt message of type MissingData(\"u16\")"},
      {IM(IM::Kind::MessageTooLarge), "received corrupt message of type MessageTooLarge"},
      {IM::duplicate_extension(0x1234), "received corrupt message of type DuplicateExtension(4660)"},
      {IM::unsupported_key_exchange_algorithm(KeyExchangeAlgorithm::ECDHE),
       "received corrupt message of type UnsupportedKeyExchangeAlgorithm(ECDHE)"},
      {TlsError(TlsError::Kind::NoCertificatesPresented), "peer sent no certificates"},
      {TlsError(TlsError::Kind::UnsupportedNameType), "presented server name type wasn't supported"},
      {TlsError(TlsError::Kind::DecryptError), "cannot decrypt peer's message"},
      {TlsError(TlsError::Kind::EncryptError), "cannot encrypt message"},
      {PeerIncompatible(PeerIncompatible::Kind::NoCipherSuitesInCommon),
       "peer is incompatible: NoCipherSuitesInCommon"},
      {PeerIncompatible::server_rejected_ech(std::nullopt),
       "peer is incompatible: ServerRejectedEncryptedClientHello(None)"},
      {PeerMisbehaved::TooManyEmptyFragments, "peer misbehaved: TooManyEmptyFragments"},
      {PeerMisbehaved::UnsolicitedEchExtension, "peer misbehaved: UnsolicitedEchExtension"},
      {TlsError::alert_received(AlertDescription::ProtocolVersion), "received fatal alert: ProtocolVersion"},
      {TlsError::alert_received(from_code<AlertDescription>(0x99)), "received fatal alert: AlertDescription(0x99)"},
      {PCE(PCE::Kind::UnknownIssuer), "invalid peer certificate: UnknownIssuer"},
      {PCE(PCE::Kind::ApplicationVerificationFailure), "invalid peer certificate: ApplicationVerificationFailure"},
      {PCE::expired(1'700'000'000, 1'699'999'900),
       "invalid peer certificate: certificate expired: verification time 1700000000 (UNIX), but certificate is not "
       "valid after 1699999900 (100 seconds ago)"},
      {PCE::not_valid_yet(1'700'000'000, 1'700'000'030),
       "invalid peer certificate: certificate not valid yet: verification time 1700000000 (UNIX), but certificate "
       "is not valid before 1700000030 (30 seconds in future)"},
      {PCE::expired_revocation_list(10, 20),
       "invalid peer certificate: certificate revocation list expired: verification time 10 (UNIX), but CRL is not "
       "valid after 20 (0 seconds ago)"},
      {PCE::not_valid_for_name("localhost", {"example.com"}),
       "invalid peer certificate: certificate not valid for name \"localhost\"; certificate is only valid for "
       "example.com"},
      {PCE::not_valid_for_name("x", {"a", "b"}),
       "invalid peer certificate: certificate not valid for name \"x\"; certificate is only valid for a or b"},
      {PCE::not_valid_for_name("x", {"a", "b", "c"}),
       "invalid peer certificate: certificate not valid for name \"x\"; certificate is only valid for a, b or c"},
      {PCE::not_valid_for_name("192.0.2.1", {}),
       "invalid peer certificate: certificate not valid for name \"192.0.2.1\"; certificate is not valid for any "
       "names (according to its subjectAltName extension)"},
      {PCE::invalid_purpose({KeyPurpose::Kind::ServerAuth, {}}, {{KeyPurpose::Kind::ClientAuth, {}}}),
       "invalid peer certificate: certificate does not allow extended key usage for server authentication, allows "
       "client authentication"},
      {PCE::invalid_purpose({KeyPurpose::Kind::ServerAuth, {}},
                            {{KeyPurpose::Kind::Other, {1, 3, 6}}, {KeyPurpose::Kind::ClientAuth, {}}}),
       "invalid peer certificate: certificate does not allow extended key usage for server authentication, allows "
       "1, 3, 6, client authentication"},
      {PCE::other(other), "invalid peer certificate: Other(OtherError(budget exhausted))"},
      {RevocationListError(RevocationListError::Kind::UnsupportedDeltaCrl),
       "invalid certificate revocation list: UnsupportedDeltaCrl"},
      {TlsError::general("certificate is empty"), "unexpected error: certificate is empty"},
      {TlsError(TlsError::Kind::FailedToGetCurrentTime), "failed to get current time"},
      {TlsError(TlsError::Kind::FailedToGetRandomBytes), "failed to get random bytes"},
      {TlsError(TlsError::Kind::HandshakeNotComplete), "handshake not complete"},
      {TlsError(TlsError::Kind::PeerSentOversizedRecord), "peer sent excess record size"},
      {TlsError(TlsError::Kind::NoApplicationProtocol), "peer doesn't support any known protocol"},
      {TlsError(TlsError::Kind::BadMaxFragmentSize), "the supplied max_fragment_size was too small or large"},
      {InconsistentKeys::KeyMismatch, "keys may not be consistent: KeyMismatch"},
      {other, "other error: budget exhausted"},
  };
  // EXPECT_EQ does not stop the loop, so one run reports each text that differs.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.want) << c.error.debug();
}

// The debug form names the kind and its values without the prose that message() puts in front. The
// alert tests and the other codec tests identify errors by it.
TEST(TlsErrorText, DebugForms) {
  // A kind with several values prints them by field name in braces, with lists in square brackets.
  EXPECT_EQ(TlsError::inappropriate_message({ContentType::Handshake}, ContentType::Alert).debug(),
            "InappropriateMessage { expect_types: [Handshake], got_type: Alert }");
  // The wrapping type is part of the form here, InvalidMessage(...), whereas debug() on the bare
  // InvalidMessage starts at its own kind.
  EXPECT_EQ(TlsError(IM::trailing_data("SessionID")).debug(), "InvalidMessage(TrailingData(\"SessionID\"))");
  EXPECT_EQ(TlsError(TlsError::Kind::DecryptError).debug(), "DecryptError");
  // Quotes inside a text are escaped with a backslash, so the end of the quoted value stays clear.
  EXPECT_EQ(TlsError::general("a \"b\"").debug(), "General(\"a \\\"b\\\"\")");
  // A present list prints as Some([...]) with each byte string in hex, so the bytes fe and 0d give
  // fe0d. The None form of the same kind is among the message cases.
  EXPECT_EQ(PeerIncompatible::server_rejected_ech(std::vector<base::Bytes>{{0xfe, 0x0d}}).debug(),
            "ServerRejectedEncryptedClientHello(Some([fe0d]))");
}

// Copying a TlsError must not clone the object it wraps, so the test compares addresses and not
// just texts.
TEST(TlsErrorText, CopiesShareTheWrappedError) {
  // The test keeps its own pointer to the object, to have an address to compare with after the
  // error has been copied.
  const auto object = std::make_shared<Failure>();
  const TlsError first = OtherError(object);
  const TlsError copy = first;
  // The detail is looked up by type, and the pointer found in the copy must be the very object
  // made above.
  EXPECT_EQ(copy.detail<OtherError>()->error().get(), object.get());
  EXPECT_EQ(copy, first);
}

// These two error types stand apart from TlsError: a setup error has its own message(), and a
// RealityError gets its text from the free function message_of().
TEST(TlsErrorText, VerifierSetupAndReality) {
  EXPECT_EQ(VerifierSetupError(VerifierSetupError::Kind::NoTrustAnchors).message(),
            "no root trust anchors were provided");
  // The same kind of revocation list error has a different prefix here than inside a TlsError,
  // where it starts with "invalid certificate revocation list".
  EXPECT_EQ(VerifierSetupError(RevocationListError(RevocationListError::Kind::ParseError)).message(),
            "provided CRL could not be parsed: ParseError");
  EXPECT_EQ(message_of(RealityError::AuthenticationFailed), "REALITY authentication failed");
  EXPECT_EQ(message_of(RealityError::AuthenticationStateUnknown), "REALITY authentication state remained unknown");
  EXPECT_EQ(message_of(RealityError::MissingEcdheKeyShare), "missing REALITY ECDHE key share");
  EXPECT_EQ(message_of(RealityError::MlKemUnavailable), "REALITY X25519MLKEM768 unavailable");
}

// Two kinds about unknown extensions part ways: in a HelloRetryRequest the answer is
// UnsupportedExtension, in a certificate entry it is DecodeError. Missing data is answered with
// DecodeError too.
TEST(TlsErrorAlerts, DecodeFailures) {
  EXPECT_EQ(alert_for(IM::duplicate_extension(0)), AlertDescription::IllegalParameter);
  EXPECT_EQ(alert_for(IM(IM::Kind::PreSharedKeyIsNotFinalExtension)), AlertDescription::IllegalParameter);
  EXPECT_EQ(alert_for(IM(IM::Kind::UnknownHelloRetryRequestExtension)), AlertDescription::UnsupportedExtension);
  EXPECT_EQ(alert_for(IM(IM::Kind::UnknownCertificateExtension)), AlertDescription::DecodeError);
  EXPECT_EQ(alert_for(IM::missing_data("u8")), AlertDescription::DecodeError);
}

// Each certificate error is given to two functions, which must agree on it.
TEST(TlsErrorAlerts, CertificateFailures) {
  using A = AlertDescription;
  using K = PCE::Kind;
  // The field is a PeerCertificateError and not a TlsError, so a bare kind from K converts
  // straight to it.
  struct Case {
    PCE error;
    A want;
  };
  // Where a kind also has a form with details, both forms are listed, because the details must not
  // change the alert: K::Expired and expired(2, 1) both give CertificateExpired. That alert also
  // covers a certificate that is not valid yet, and UnknownCA covers the revocation status errors.
  // An OtherError with no object inside still maps to CertificateUnknown.
  const Case cases[] = {
      {K::BadEncoding, A::BadCertificate},
      {K::UnhandledCriticalExtension, A::BadCertificate},
      {K::NotValidForName, A::BadCertificate},
      {PCE::not_valid_for_name("a", {}), A::BadCertificate},
      {K::Expired, A::CertificateExpired},
      {PCE::expired(2, 1), A::CertificateExpired},
      {K::NotValidYet, A::CertificateExpired},
      {PCE::not_valid_yet(1, 2), A::CertificateExpired},
      {K::Revoked, A::CertificateRevoked},
      {K::UnknownIssuer, A::UnknownCA},
      {K::UnknownRevocationStatus, A::UnknownCA},
      {K::ExpiredRevocationList, A::UnknownCA},
      {PCE::expired_revocation_list(2, 1), A::UnknownCA},
      {K::BadSignature, A::DecryptError},
      {K::UnsupportedSignatureAlgorithm, A::DecryptError},
      {PCE::unsupported_signature_algorithm({1}, {}), A::DecryptError},
      {PCE::unsupported_signature_algorithm_for_public_key({1}, {2}), A::DecryptError},
      {K::InvalidPurpose, A::UnsupportedCertificate},
      {PCE::invalid_purpose({}, {}), A::UnsupportedCertificate},
      {K::InvalidOcspResponse, A::BadCertificateStatusResponse},
      {K::ApplicationVerificationFailure, A::AccessDenied},
      {PCE::other(OtherError(nullptr)), A::CertificateUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(alert_for(c.error), c.want) << c.error.debug();
    // A new certificate kind has to give the same alert through both paths, or one of these two
    // checks fails.
    EXPECT_EQ(cert_verify_error_alert(c.error), c.want) << c.error.debug();
  }
  // This function also takes errors that are not about a certificate. Misbehaviour gives
  // IllegalParameter, while general errors and corrupt messages give HandshakeFailure.
  EXPECT_EQ(cert_verify_error_alert(PeerMisbehaved::BadCertChainExtensions), A::IllegalParameter);
  EXPECT_EQ(cert_verify_error_alert(TlsError::general("x")), A::HandshakeFailure);
  // The same missing_data("u8") gives DecodeError through alert_for(), so the two functions cannot
  // stand in for each other outside certificate errors.
  EXPECT_EQ(cert_verify_error_alert(IM::missing_data("u8")), A::HandshakeFailure);
}

// The result is optional here: nullopt means that the function names no alert for the error.
TEST(TlsErrorAlerts, RecordLayer) {
  using A = AlertDescription;
  struct Case {
    TlsError error;
    std::optional<A> want;
  };
  // The kind decides, not just the error family. Among corrupt messages, a bad content type gives
  // DecodeError and a duplicate extension gives IllegalParameter, but an oversized handshake
  // payload gives none. The misbehaviour kinds listed give none either.
  const Case cases[] = {
      {IM(IM::Kind::InvalidContentType), A::DecodeError},
      {IM::duplicate_extension(5), A::IllegalParameter},
      {IM(IM::Kind::HandshakePayloadTooLarge), std::nullopt},
      {TlsError(TlsError::Kind::DecryptError), A::BadRecordMac},
      {TlsError(TlsError::Kind::PeerSentOversizedRecord), A::RecordOverflow},
      {TlsError::inappropriate_message({ContentType::Handshake}, ContentType::Alert), A::UnexpectedMessage},
      {TlsError::inappropriate_handshake_message({HandshakeType::Finished}, HandshakeType::KeyUpdate),
       A::UnexpectedMessage},
      {PeerMisbehaved::TooManyWarningAlertsReceived, std::nullopt},
      {PeerMisbehaved::TooManyEmptyFragments, std::nullopt},
      {PeerMisbehaved::MessageInterleavedWithHandshakeMessage, std::nullopt},
      {TlsError::general("x"), std::nullopt},
  };
  // Comparing the optionals themselves tells a missing alert from every real one, so an alert that
  // appears where nullopt is expected fails the check.
  for (const auto& c : cases) EXPECT_EQ(record_error_alert(c.error), c.want) << c.error.debug();
}

}  // namespace
}  // namespace vexa::tls::codec
