#include "tls/handshake/client_connection.hpp"

#include <algorithm>
#include <variant>

#include "base/wire.hpp"
#include "tls/handshake/client_states.hpp"
#include "tls/handshake/handshake_ops.hpp"

namespace vexa::tls::handshake {

using codec::TlsError;

codec::TlsResult<ClientConnection> ClientConnection::create(ClientConfigPtr config, codec::ServerName server_name) {
  auto common = record::CommonState::create(record::Side::Client, config->max_fragment_size);
  if (!common) return std::unexpected(std::move(common.error()));
  const keys::CryptoProvider& provider = *config->provider;
  // The configuration's builder refuses both; a connection says so too.
  const bool tls13 = config->supports(codec::ProtocolVersion::TLSv1_3);
  if (!tls13 && !config->supports(codec::ProtocolVersion::TLSv1_2)) {
    return std::unexpected(TlsError::general("no usable cipher suites configured"));
  }
  if (provider.kx_groups.empty()) return std::unexpected(TlsError::general("no kx groups configured"));

  auto data = std::make_shared<ClientData>();
  // Only TLS 1.3 sends a key share in its hello.
  std::unique_ptr<keys::KeyExchange> kx;
  if (tls13) {
    const keys::KxGroup& group = *provider.kx_groups.front();
    data->kx_group = group.name();
    auto started = group.start();
    if (!started) return std::unexpected(std::move(started.error()));
    kx = std::move(*started);
  }

  ClientHelloInput input;
  input.config = config;
  input.server_name = std::move(server_name);
  std::array<std::uint8_t, codec::SessionId::kMaxSize> session_id{};
  std::array<std::uint8_t, 2> seed{};
  // A compatibility session id: TLS 1.3 middleboxes expect one (RFC 8446
  // D.4).
  const bool compatibility_id = tls13 && !common->is_quic;
  if ((compatibility_id && !provider.secure_random->fill(session_id)) || !provider.secure_random->fill(input.random) ||
      !provider.secure_random->fill(seed)) {
    return std::unexpected(TlsError(TlsError::Kind::FailedToGetRandomBytes));
  }
  if (compatibility_id) input.session_id = codec::SessionId(session_id);
  input.order_seed = base::wire::load_be16(seed);

  auto state = emit_client_hello(*common, data, std::move(input), {}, std::move(kx), nullptr, std::nullopt);
  if (!state) return std::unexpected(std::move(state.error()));
  return ClientConnection(record::Connection(std::move(*common), std::move(*state)), std::move(data));
}

void begin_client_traffic(record::CommonState& common, ClientData& data) {
  common.may_receive_app_data = true;
  data.may_send_application_data = true;
  start_outgoing_traffic(common, &data.sendable_plaintext);
}

}  // namespace vexa::tls::handshake
