// How a client checks what the server proved about itself, in either
// version: the chain for the name dialled, then a signature by its key.
#include <utility>

#include "tls/handshake/client_states.hpp"

namespace vexa::tls::handshake {

// Takes the chain with the server's own certificate first and the rest as helpers for building a
// path. The parsed leaf is returned so that the signature check that follows uses the very key
// that was verified.
codec::TlsResult<verify::EndEntity> verify_server_chain(record::CommonState& common, const ClientHelloInput& input,
                                                        std::span<const base::Bytes> chain,
                                                        base::ConstByteSpan ocsp_response) {
  using codec::TlsError;
  if (chain.empty()) return std::unexpected(TlsError(TlsError::Kind::NoCertificatesPresented));
  const auto now = input.config->time->current_time();
  if (!now) return std::unexpected(TlsError(TlsError::Kind::FailedToGetCurrentTime));
  auto end_entity = verify::EndEntity::parse(chain.front());
  if (!end_entity) return std::unexpected(common.send_cert_verify_error_alert(std::move(end_entity.error())));
  // The name, the OCSP response and one reading of the clock go in together, so the whole chain is
  // judged at the same moment.
  if (auto verified = input.config->verifier->verify_server_cert(*end_entity, chain.subspan(1), input.server_name,
                                                                 ocsp_response, *now);
      !verified) {
    return std::unexpected(common.send_cert_verify_error_alert(std::move(verified.error())));
  }
  return end_entity;
}

// The caller supplies content, the exact bytes the server should have signed, and end_entity,
// which should come from verify_server_chain.
codec::TlsResult<> verify_server_signature(record::CommonState& common, const ClientHelloInput& input,
                                           ServerSignatureCheck check, base::ConstByteSpan content,
                                           const verify::EndEntity& end_entity,
                                           const codec::DigitallySignedStruct& signature) {
  // check is a pointer to a verifier member function, so both versions share this path while each
  // picks its own rules.
  auto verified = ((*input.config->verifier).*
                   check)(verify::SignedMessage{content, end_entity, signature.scheme, signature.signature});
  if (!verified) return std::unexpected(common.send_cert_verify_error_alert(std::move(verified.error())));
  return {};
}

}  // namespace vexa::tls::handshake
