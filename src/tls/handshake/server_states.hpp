// The server's handshake states: the first waits for the ClientHello and
// sends the server's flight; the later ones take the client's answer
// through to traffic keys. Only the entry point is here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/buffer.hpp"
#include "tls/handshake/client_data.hpp"
#include "tls/codec/messages.hpp"
#include "tls/handshake/server_config.hpp"
#include "tls/keys/transcript.hpp"
#include "tls/verify/end_entity.hpp"
#include "tls/record/connection.hpp"

namespace vexa::tls::handshake {

// What a server connection learns beside the common data.
struct ServerData : ConnectionData {
  // The client's DNS server name, lower case.
  std::optional<std::string> sni;
  // The application bytes of a resumed session.
  std::optional<base::Bytes> received_resumption_data;
  // The client's early data: not yet decided, accepted (the bytes still
  // allowed and those received, handed to the reader ahead of everything
  // sent after the handshake), or rejected.
  struct EarlyData {
    enum class State : std::uint8_t { Undecided, Accepted, Rejected };
    State state = State::Undecided;
    std::size_t allowance = 0;
    base::Bytes received;
  };
  EarlyData early_data;
  // How our Certificate went out compressed, if it did.
  std::optional<codec::CertificateCompressionAlgorithm> certificate_compression;
};

using ServerDataPtr = std::shared_ptr<ServerData>;

// A client's certificate chain its verifier took.
struct ClientChain {
  std::vector<base::Bytes> chain;
  verify::EndEntity end_entity;
};

// The client's Certificate under either version: an empty chain is none
// (refused when authentication is mandatory), any other goes through the
// verifier, whose refusal is answered with its alert.
codec::TlsResult<std::optional<ClientChain>> check_client_chain(record::CommonState& common, const ServerConfig& config,
                                                                std::vector<base::Bytes> chain);

// A ClientHello the first state settled on TLS 1.2 for.
struct Tls12HelloInput {
  ServerConfigPtr config;
  ServerDataPtr data;
  base::ConstByteSpan encoded;
  const codec::ClientHelloPayload& hello;
  // The answers every version gives (ALPN, server name, certificate types).
  codec::ServerExtensions extensions;
  // The running transcript when a HelloRetryRequest came first.
  std::optional<keys::TranscriptHash> transcript;
  // Whether TLS 1.3 was ours to give: the random then says so.
  bool tls13_supported = false;
};

namespace server12 {
// Our first flight, full or resumed, and the state for the client's answer.
codec::TlsResult<std::unique_ptr<record::HandshakeState>> handle_client_hello(record::CommonState& common,
                                                                              Tls12HelloInput in);
}  // namespace server12

// The state waiting for a first ClientHello.
std::unique_ptr<record::HandshakeState> expect_client_hello(ServerConfigPtr config, ServerDataPtr data);

}  // namespace vexa::tls::handshake
