// What a client connection learns during its handshake and shares between
// its states and the connection object: the application's plaintext queued
// before keys exist, the negotiated values, the peer's certificates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/buffer.hpp"
#include "tls/codec/enums.hpp"
#include "tls/codec/reader.hpp"
#include "tls/record/chunk_queue.hpp"
#include "tls/handshake/client_config.hpp"
#include "tls/codec/server_name.hpp"

namespace vexa::tls::handshake {

inline constexpr std::size_t kSendablePlaintextLimit = 65536;

enum class HandshakeKind : std::uint8_t { Unknown, Full, FullWithHelloRetryRequest, Resumed };

// What either side learns and keeps beside the record layer.
struct ConnectionData {
  record::ChunkQueue sendable_plaintext{kSendablePlaintextLimit};
  bool may_send_application_data = false;
  HandshakeKind handshake_kind = HandshakeKind::Unknown;
  std::optional<codec::CipherSuite> suite;
  std::optional<codec::NamedGroup> kx_group;
  std::optional<base::Bytes> alpn_protocol;
  std::vector<base::Bytes> peer_certificates;
};

struct ClientData : ConnectionData {
  std::uint32_t tls13_tickets_received = 0;
};

using ClientDataPtr = std::shared_ptr<ClientData>;

// The first ClientHello's inputs, kept for a retry: the same random, session
// id and extension order go into the second.
struct ClientHelloInput {
  ClientConfigPtr config;
  codec::ServerName server_name;
  codec::Random random{};
  codec::SessionId session_id;
  std::uint16_t order_seed = 0;
  std::vector<codec::ExtensionType> sent_extensions;
  bool sent_fake_ccs = false;
  // The server may then send its certificate compressed.
  bool offered_cert_compression = false;
  // The stored session the hello offers to resume, if any.
  std::optional<StoredSession> resumption;
};

}  // namespace vexa::tls::handshake
