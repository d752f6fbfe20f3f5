/*
 * Turns a PathFailure into the engine's errors: pki_error serves chain, name and signature checks,
 * revocation_list_error the parsing of revocation lists. pki_error first tries the codes that
 * carry context, then kCertRows, then kChainCrlRows; what is left becomes an Other error worded by
 * failure_text. revocation_list_error consults kParseCrlRows alone before it falls back the same
 * way. The tables are constant, so neither function depends on an earlier call.
 */
#include "tls/verify/pki_error.hpp"

#include <openssl/x509_vfy.h>

#include <memory>
#include <optional>
#include <utility>

namespace vexa::tls::verify {

namespace {

using Cert = codec::PeerCertificateError;
using Crl = codec::RevocationListError;

struct CodeText {
  PathCode code;
  const char* text;
};

// Has a row for each PathCode. A new code needs one too, since failure_text would otherwise hand
// its negative number to OpenSSL, which has no text for it. The text is not always the
// enumerator's name: MalformedDer reads "BadDer".
constexpr CodeText kOwnTexts[] = {
    {PathCode::MalformedDer, "BadDer"},
    {PathCode::TrailingData, "TrailingData"},
    {PathCode::MalformedDerTime, "BadDerTime"},
    {PathCode::InvalidCertValidity, "InvalidCertValidity"},
    {PathCode::RequiredEkuNotFound, "RequiredEkuNotFound"},
    {PathCode::EmptyEku, "EmptyEku"},
    {PathCode::CaUsedAsEndEntity, "CaUsedAsEndEntity"},
    {PathCode::UnsupportedSignatureAlgorithm, "UnsupportedSignatureAlgorithm"},
    {PathCode::SignatureAlgorithmForKey, "UnsupportedSignatureAlgorithmForPublicKey"},
    {PathCode::InvalidSignatureForPublicKey, "InvalidSignatureForPublicKey"},
    {PathCode::MaximumSignatureChecksExceeded, "MaximumSignatureChecksExceeded"},
    {PathCode::CertNotValidForName, "CertNotValidForName"},
};

// The certificate errors with no context, by library code; what is not
// here, and has no context form below, is Other.
struct CertRow {
  int code;
  Cert::Kind kind;
};

// Own codes are negative and the library's positive, so both fit one int column without clashing.
// X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE counts as UnknownIssuer and not BadSignature, because
// OpenSSL raises it when the chain is a lone certificate whose issuer was not found.
// InvalidCertValidity gives a plain Expired, with no times attached.
constexpr CertRow kCertRows[] = {
    {static_cast<int>(PathCode::MalformedDer), Cert::Kind::BadEncoding},
    {static_cast<int>(PathCode::TrailingData), Cert::Kind::BadEncoding},
    {static_cast<int>(PathCode::MalformedDerTime), Cert::Kind::BadEncoding},
    {X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD, Cert::Kind::BadEncoding},
    {X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD, Cert::Kind::BadEncoding},
    {X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY, Cert::Kind::BadEncoding},
    {static_cast<int>(PathCode::InvalidCertValidity), Cert::Kind::Expired},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, Cert::Kind::UnknownIssuer},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, Cert::Kind::UnknownIssuer},
    {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, Cert::Kind::UnknownIssuer},
    {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, Cert::Kind::UnknownIssuer},
    {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, Cert::Kind::UnknownIssuer},
    {X509_V_ERR_CERT_UNTRUSTED, Cert::Kind::UnknownIssuer},
    {X509_V_ERR_CERT_REVOKED, Cert::Kind::Revoked},
    {X509_V_ERR_UNABLE_TO_GET_CRL, Cert::Kind::UnknownRevocationStatus},
    {X509_V_ERR_CERT_SIGNATURE_FAILURE, Cert::Kind::BadSignature},
    {static_cast<int>(PathCode::InvalidSignatureForPublicKey), Cert::Kind::BadSignature},
};

// Revocation-list failures met while checking a chain.
struct CrlRow {
  int code;
  Crl::Kind kind;
};

// Searched only after kCertRows has missed. The two tables have no code in common, so the order of
// the searches does not change the result.
constexpr CrlRow kChainCrlRows[] = {
    {X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER, Crl::Kind::IssuerInvalidForCrl},
    {X509_V_ERR_KEYUSAGE_NO_CRL_SIGN, Crl::Kind::IssuerInvalidForCrl},
    {X509_V_ERR_CRL_SIGNATURE_FAILURE, Crl::Kind::BadSignature},
    {X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE, Crl::Kind::BadSignature},
};

// Failures met parsing a revocation list.
constexpr CrlRow kParseCrlRows[] = {
    {static_cast<int>(PathCode::MalformedDer), Crl::Kind::ParseError},
    {static_cast<int>(PathCode::MalformedDerTime), Crl::Kind::ParseError},
    {X509_V_ERR_CRL_SIGNATURE_FAILURE, Crl::Kind::BadSignature},
    {X509_V_ERR_KEYUSAGE_NO_CRL_SIGN, Crl::Kind::IssuerInvalidForCrl},
};

// Linear scan in which the first matching row wins. The pointer refers into the caller's array,
// here a static table; null means no row, and sends the caller on to its next fallback.
template <class Row, std::size_t N>
const Row* find_row(const Row (&rows)[N], int code) {
  for (const Row& row : rows)
    if (row.code == code) return &row;
  return nullptr;
}

codec::OtherError other_of(const PathFailure& failure) {
  return codec::OtherError(std::make_shared<base::TextError>(failure_text(failure)));
}

}  // namespace

std::string failure_text(const PathFailure& failure) {
  for (const CodeText& own : kOwnTexts)
    if (failure.is(own.code)) return own.text;
  return X509_verify_cert_error_string(failure.code);
}

// Takes the failure by value so that the names, purposes and identifiers can be moved into the
// error. Each case moves only from the fields of its own kind and returns at once, so the
// fallbacks after the switch see an untouched failure.
codec::TlsError pki_error(PathFailure failure) {
  switch (failure.code) {
    case X509_V_ERR_CERT_HAS_EXPIRED: return Cert::expired(failure.time, failure.limit);
    case X509_V_ERR_CERT_NOT_YET_VALID: return Cert::not_valid_yet(failure.time, failure.limit);
    // An expired revocation list met during a chain check is reported as a certificate error with
    // both times, not as a Crl error.
    case X509_V_ERR_CRL_HAS_EXPIRED: return Cert::expired_revocation_list(failure.time, failure.limit);
    case static_cast<int>(PathCode::CertNotValidForName):
      return Cert::not_valid_for_name(std::move(failure.expected_name), std::move(failure.presented_names));
    case static_cast<int>(PathCode::RequiredEkuNotFound):
      return Cert::invalid_purpose(std::move(failure.required_purpose), std::move(failure.presented_purposes));
    case static_cast<int>(PathCode::UnsupportedSignatureAlgorithm):
      return Cert::unsupported_signature_algorithm(std::move(failure.signature_algorithm_id),
                                                   std::move(failure.supported_algorithms));
    case static_cast<int>(PathCode::SignatureAlgorithmForKey):
      return Cert::unsupported_signature_algorithm_for_public_key(std::move(failure.signature_algorithm_id),
                                                                  std::move(failure.public_key_algorithm_id));
    default: break;
  }
  if (const CertRow* row = find_row(kCertRows, failure.code)) return Cert(row->kind);
  if (const CrlRow* row = find_row(kChainCrlRows, failure.code)) return Crl(row->kind);
  // EmptyEku (-6), for example, matches no case and neither table, so it ends here as Other with
  // the text "EmptyEku".
  return Cert::other(other_of(failure));
}

codec::RevocationListError revocation_list_error(PathFailure failure) {
  // The same code means something else here: MalformedDer is a ParseError of the list, where
  // pki_error makes it BadEncoding of a certificate. A code without a row, such as TrailingData,
  // becomes Other.
  if (const CrlRow* row = find_row(kParseCrlRows, failure.code)) return Crl(row->kind);
  return Crl::other(other_of(failure));
}

}  // namespace vexa::tls::verify
