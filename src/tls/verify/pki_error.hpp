// What the certificate path library reported, and its translation into the
// engine's certificate and revocation-list errors.
//
// The library is OpenSSL's X509_verify_cert, steered by this library's own
// checks (signature algorithms, key purposes, names, budgets); a failure is
// one X509_V_ERR_* code, or one of the codes below for what the library does
// not name itself, with the context the messages show.
#pragma once

#include <string>
#include <vector>

#include "base/buffer.hpp"
#include "tls/codec/error.hpp"

namespace vexa::tls::verify {

// Beyond the library's own codes (which are all positive).
enum class PathCode : int {
  MalformedDer = -1,
  TrailingData = -2,
  MalformedDerTime = -3,
  InvalidCertValidity = -4,            // notBefore after notAfter
  RequiredEkuNotFound = -5,            // with the purposes presented
  EmptyEku = -6,                       // an extended key usage extension allowing nothing
  CaUsedAsEndEntity = -7,              // an end-entity certificate marked as a CA
  UnsupportedSignatureAlgorithm = -8,  // no verification algorithm for the signature's identifier
  SignatureAlgorithmForKey = -9,       // none for that identifier over the issuer's key
  InvalidSignatureForPublicKey = -10,
  MaximumSignatureChecksExceeded = -11,
  CertNotValidForName = -12,  // with the expected and the presented names
};

struct PathFailure {
  int code = 0;  // an X509_V_ERR_* value or a PathCode

  PathFailure() = default;
  PathFailure(PathCode c) : code(static_cast<int>(c)) {}  // NOLINT(google-explicit-constructor)
  explicit PathFailure(int library_code) : code(library_code) {}

  bool is(PathCode c) const { return code == static_cast<int>(c); }

  // Expired, not yet valid, revocation list expired.
  codec::UnixSeconds time = 0;
  codec::UnixSeconds limit = 0;
  // Not valid for the name.
  std::string expected_name;
  std::vector<std::string> presented_names;
  // Required purpose not found.
  codec::KeyPurpose required_purpose;
  std::vector<codec::KeyPurpose> presented_purposes;
  // Signature algorithm not supported (over that key).
  base::Bytes signature_algorithm_id;
  base::Bytes public_key_algorithm_id;
  std::vector<base::Bytes> supported_algorithms;
};

// The library's own text for the failure (an OtherError shows it).
std::string failure_text(const PathFailure& failure);

// Every failure met verifying certificates, chains and signatures.
codec::TlsError pki_error(PathFailure failure);

// Failures met parsing a certificate revocation list.
codec::RevocationListError revocation_list_error(PathFailure failure);

}  // namespace vexa::tls::verify
