// The peer's handshake signatures (TLS 1.3 CertificateVerify, TLS 1.2
// ServerKeyExchange, a client's CertificateVerify) checked with the key of
// its end-entity certificate.
#pragma once

#include "base/buffer.hpp"
#include "tls/codec/enums.hpp"
#include "tls/codec/error.hpp"
#include "tls/codec/messages.hpp"
#include "tls/verify/end_entity.hpp"
#include "tls/verify/supported.hpp"

namespace vexa::tls::verify {

struct SignedMessage {
  base::ConstByteSpan message;
  const EndEntity& certificate;  // the one the chain check was given
  codec::SignatureScheme scheme;
  base::ConstByteSpan signature;

  // The signature a CertificateVerify or ServerKeyExchange carries, over
  // `message`, by the key of `certificate`.
  static SignedMessage of(base::ConstByteSpan message, const EndEntity& certificate,
                          const codec::DigitallySignedStruct& signed_struct) {
    return {message, certificate, signed_struct.scheme, signed_struct.signature};
  }
};

// Whether TLS 1.3 admits the scheme: hash byte 4 or more, signature byte 3
// or more (no PKCS#1 v1.5, no SHA-1).
bool usable_for_tls13(codec::SignatureScheme scheme);

// Only the scheme's first algorithm is tried.
codec::TlsResult<> verify_tls13_signature(const SignedMessage& signed_message,
                                          const WebPkiSupportedAlgorithms& supported);

// The scheme's algorithms in order, past those that do not fit the key.
codec::TlsResult<> verify_tls12_signature(const SignedMessage& signed_message,
                                          const WebPkiSupportedAlgorithms& supported);

}  // namespace vexa::tls::verify
