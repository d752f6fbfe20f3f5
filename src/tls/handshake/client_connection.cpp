#include "tls/handshake/client_connection.hpp"

#include <algorithm>
#include <variant>

#include "base/wire.hpp"
#include "tls/handshake/client_states.hpp"
#include "tls/handshake/handshake_ops.hpp"

namespace vexa::tls::handshake {

using codec::TlsError;

namespace {

const ResumptionValue& value_of(const StoredSession& session) {
  return std::visit([](const auto& s) -> const ResumptionValue& { return s.value; }, session);
}

// A TLS 1.3 ticket first (taken: a ticket is offered once), else the TLS
// 1.2 session; kept only when stored under this connection's verifier and
// not yet expired.
std::optional<StoredSession> find_resumable_session(const ClientConfig& config, const codec::ServerName& name) {
  std::optional<StoredSession> found;
  if (auto ticket = config.session_store->take_tls13_ticket(name)) {
    found = std::move(*ticket);
  } else if (auto session = config.session_store->tls12_session(name)) {
    found = std::move(*session);
  } else {
    return std::nullopt;
  }
  const ResumptionValue& value = value_of(*found);
  if (value.verifier.lock() != config.verifier) return std::nullopt;
  const auto now = config.time->current_time();
  if (!now || value.expired_at(*now)) return std::nullopt;
  return found;
}

// The group the server chose last time, when this provider has it for TLS
// 1.3; else the provider's first.
const keys::KxGroup& initial_kx_group(const ClientConfig& config, const codec::ServerName& name) {
  const keys::CryptoProvider& provider = *config.provider;
  if (auto hint = config.session_store->kx_hint(name)) {
    if (const keys::KxGroup* group = keys::find_kx_group(provider.kx_groups, *hint, codec::ProtocolVersion::TLSv1_3)) {
      return *group;
    }
  }
  return *provider.kx_groups.front();
}

}  // namespace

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

  ClientHelloInput input;
  input.config = config;
  input.server_name = std::move(server_name);
  input.resumption = find_resumable_session(*config, input.server_name);

  auto data = std::make_shared<ClientData>();
  // Only TLS 1.3 sends a key share in its hello.
  std::unique_ptr<keys::KeyExchange> kx;
  if (tls13) {
    const keys::KxGroup& group = initial_kx_group(*config, input.server_name);
    data->kx_group = group.name();
    auto started = group.start();
    if (!started) return std::unexpected(std::move(started.error()));
    kx = std::move(*started);
  }

  std::array<std::uint8_t, codec::SessionId::kMaxSize> session_id{};
  std::array<std::uint8_t, 2> seed{};
  auto* tls12 = input.resumption ? std::get_if<Tls12ClientSession>(&*input.resumption) : nullptr;
  // A session resumed by ticket gets a fresh id, which the server echoes
  // when it accepts (RFC 5077 section 3.4); one without, its own id. Else
  // a compatibility session id: TLS 1.3 middleboxes expect one (RFC 8446
  // D.4).
  const bool random_id = tls12 ? !tls12->value.ticket->empty() : tls13 && !common->is_quic;
  if ((random_id && !provider.secure_random->fill(session_id)) || !provider.secure_random->fill(input.random) ||
      !provider.secure_random->fill(seed)) {
    return std::unexpected(TlsError(TlsError::Kind::FailedToGetRandomBytes));
  }
  if (random_id) input.session_id = codec::SessionId(session_id);
  if (tls12) {
    if (random_id) tls12->session_id = input.session_id;
    input.session_id = tls12->session_id;
  }
  input.order_seed = base::wire::load_be16(seed);

  auto state = emit_client_hello(*common, data, std::move(input), {}, std::move(kx), nullptr, std::nullopt);
  if (!state) return std::unexpected(std::move(state.error()));
  return ClientConnection(record::Connection(std::move(*common), std::move(*state)), std::move(data));
}

ClientAuthChoice choose_client_auth(const ClientConfig& config, std::span<const codec::SignatureScheme> schemes) {
  if (!config.client_certificate) return {};
  auto signer = config.client_certificate->key->choose_scheme(schemes);
  if (!signer) return {};
  return ClientAuthChoice{config.client_certificate, std::move(signer)};
}

void begin_client_traffic(record::CommonState& common, ClientData& data) {
  common.may_receive_app_data = true;
  data.may_send_application_data = true;
  start_outgoing_traffic(common, &data.sendable_plaintext);
}

}  // namespace vexa::tls::handshake
