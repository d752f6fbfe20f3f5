#include "tls/handshake/client_connection.hpp"

#include <algorithm>
#include <variant>

#include "base/wire.hpp"
#include "tls/handshake/client_states.hpp"

namespace vexa::tls::handshake {

using codec::TlsError;

namespace {

bool has_tls13_suite(const keys::CryptoProvider& provider) {
  return std::ranges::any_of(provider.cipher_suites, [](const keys::SupportedSuite& suite) {
    return std::holds_alternative<const keys::Tls13Suite*>(suite);
  });
}

}  // namespace

codec::TlsResult<ClientConnection> ClientConnection::create(ClientConfigPtr config, codec::ServerName server_name) {
  auto common = record::CommonState::create(record::Side::Client, config->max_fragment_size);
  if (!common) return std::unexpected(std::move(common.error()));
  const keys::CryptoProvider& provider = *config->provider;
  // The configuration's builder refuses both; a connection says so too.
  if (!has_tls13_suite(provider)) return std::unexpected(TlsError::general("no usable cipher suites configured"));
  if (provider.kx_groups.empty()) return std::unexpected(TlsError::general("no kx groups configured"));

  auto data = std::make_shared<ClientData>();
  const keys::KxGroup& group = *provider.kx_groups.front();
  data->kx_group = group.name();
  auto kx = group.start();
  if (!kx) return std::unexpected(std::move(kx.error()));

  ClientHelloInput input;
  input.config = config;
  input.server_name = std::move(server_name);
  std::array<std::uint8_t, codec::SessionId::kMaxSize> session_id{};
  std::array<std::uint8_t, 2> seed{};
  // A compatibility session id: middleboxes expect one (RFC 8446 D.4).
  if (!provider.secure_random->fill(session_id) || !provider.secure_random->fill(input.random) ||
      !provider.secure_random->fill(seed)) {
    return std::unexpected(TlsError(TlsError::Kind::FailedToGetRandomBytes));
  }
  input.session_id = codec::SessionId(session_id);
  input.order_seed = base::wire::load_be16(seed);

  auto state = emit_client_hello(*common, data, std::move(input), {}, std::move(*kx), nullptr, std::nullopt);
  if (!state) return std::unexpected(std::move(state.error()));
  return ClientConnection(record::Connection(std::move(*common), std::move(*state)), std::move(data));
}

}  // namespace vexa::tls::handshake
