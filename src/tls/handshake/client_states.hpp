// The client's handshake states, as the ClientHello and each other make
// them. Only the entry points are here; the states themselves stay inside
// their sources.
#pragma once

#include <memory>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "base/buffer.hpp"
#include "tls/codec/enums.hpp"
#include "tls/codec/error.hpp"
#include "tls/codec/messages.hpp"
#include "tls/handshake/client_data.hpp"
#include "tls/keys/key_schedule.hpp"
#include "tls/keys/kx.hpp"
#include "tls/keys/provider.hpp"
#include "tls/keys/transcript.hpp"
#include "tls/record/common_state.hpp"
#include "tls/record/connection.hpp"
#include "tls/verify/end_entity.hpp"
#include "tls/verify/signature.hpp"
#include "tls/verify/verifier.hpp"

namespace vexa::tls::handshake {

using StatePtr = std::unique_ptr<record::HandshakeState>;

// Builds, records and queues one ClientHello: the first (no retry request)
// or the answer to a HelloRetryRequest. `transcript` holds what came
// before it (nothing for the first); the hello is appended to it.
codec::TlsResult<StatePtr> emit_client_hello(record::CommonState& common, ClientDataPtr data, ClientHelloInput input,
                                             base::Bytes transcript, std::unique_ptr<keys::KeyExchange> kx,
                                             const codec::HelloRetryRequest* retry,
                                             std::optional<codec::CipherSuite> retry_suite);

// The state waiting for the ServerHello; after a first ClientHello it also
// takes a HelloRetryRequest.
// `early` is the key schedule of a ticket the hello offered.
StatePtr await_server_hello(ClientDataPtr data, ClientHelloInput input, base::Bytes transcript,
                            std::unique_ptr<keys::KeyExchange> kx, std::optional<codec::CipherSuite> retry_suite,
                            bool retry_allowed, std::optional<keys::EarlySecretSchedule> early = std::nullopt);

// The provider's entry for `suite`, none when it has none.
const keys::SupportedSuite* lookup_cipher_suite(const keys::CryptoProvider& provider, codec::CipherSuite suite);

// The extension types a server's set holds: each present field, then each
// code without a field.
std::vector<codec::ExtensionType> present_types(const codec::ServerExtensions& ext);
// A type neither sent in the ClientHello nor in `allowed`.
bool has_unsolicited_extension(const std::vector<codec::ExtensionType>& sent, const codec::ServerExtensions& ext,
                               std::initializer_list<codec::ExtensionType> allowed);
// Records the server's ALPN choice, which must be one of those offered.
codec::TlsResult<> accept_selected_alpn(record::CommonState& common, ClientData& data,
                                        const std::vector<base::Bytes>& offered,
                                        const std::optional<base::Bytes>& selected);

// How the client answers a CertificateRequest: its certificate and a
// signer for one of the server's schemes, or (neither) an empty
// Certificate.
struct ClientAuthChoice {
  keys::CertifiedKeyPtr certified;
  std::unique_ptr<keys::Signer> signer;
};
ClientAuthChoice choose_client_auth(const ClientConfig& config, std::span<const codec::SignatureScheme> schemes);

// The server's chain, checked for the name dialled: its end entity, parsed
// once for the signature check that follows. A refusal sends its alert.
codec::TlsResult<verify::EndEntity> verify_server_chain(record::CommonState& common, const ClientHelloInput& input,
                                                        std::span<const base::Bytes> chain,
                                                        base::ConstByteSpan ocsp_response);

// The verifier's check of a server signature in one version's form
// (ServerCertVerifier::verify_tls12_signature or verify_tls13_signature).
using ServerSignatureCheck = codec::TlsResult<> (verify::ServerCertVerifier::*)(const verify::SignedMessage&) const;

// The server's signature over `content` by the key of `end_entity`. A
// refusal sends its alert.
codec::TlsResult<> verify_server_signature(record::CommonState& common, const ClientHelloInput& input,
                                           ServerSignatureCheck check, base::ConstByteSpan content,
                                           const verify::EndEntity& end_entity,
                                           const codec::DigitallySignedStruct& signature);

// The handshake is over: records flow both ways, what the application
// queued meanwhile first.
void begin_client_traffic(record::CommonState& common, ClientData& data);

// The TLS 1.3 states from EncryptedExtensions on, entered with the
// handshake keys in place.
struct Tls13Handshake {
  ClientDataPtr data;
  ClientHelloInput input;
  const keys::Tls13Suite* suite;
  codec::Random server_random{};
  // The ticket the server accepted; none in a full handshake.
  std::optional<Tls13ClientSession> resuming;
};

StatePtr await_encrypted_extensions(Tls13Handshake hs, keys::TranscriptHash transcript,
                                    keys::HandshakeTrafficSchedule schedule);

// What a TLS 1.2 ServerHello fixed, and what it acknowledged.
struct Tls12Hello {
  ClientDataPtr data;
  ClientHelloInput input;
  const keys::Tls12Suite* suite;
  codec::Random server_random{};
  codec::SessionId session_id;
  bool extended_master_secret = false;
  bool certificate_status = false;
  bool session_ticket = false;
};

// The rest of a TLS 1.2 ServerHello's checks, then the states of a full
// handshake.
codec::TlsResult<StatePtr> process_server_hello_tls12(record::CommonState& common, Tls12Hello hello,
                                                      keys::TranscriptHash transcript);

}  // namespace vexa::tls::handshake
