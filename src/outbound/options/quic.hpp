// What the constructors of the outbounds that run over QUIC (Hysteria,
// Hysteria2 and TUIC) share. Their TLS client is built by the QUIC outbound
// itself; the constructor checks what the entry wrote, in one order for all
// three: the ECH list, the certificate pin, the client certificate.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "outbound/options/build_context.hpp"
#include "outbound/options/ech.hpp"
#include "tls/pin/fingerprint_pin.hpp"

namespace vexa::outbound::options {

// What the QUIC outbound builds its TLS client from.
struct QuicTlsSettings {
  std::string server_name = {};
  std::vector<std::string> alpn = {};
  bool skip_cert_verify = false;
  std::optional<tls::pin::FingerprintPin> pin = {};
  // As written (inline PEM or a path); the outbound loads them again. Empty
  // when the entry gives no client certificate.
  std::string certificate = {};
  std::string private_key = {};
  std::optional<base::Bytes> ech_config = {};
};

struct QuicTlsInput {
  const std::optional<EchOptionsDto>& ech;
  std::string_view fingerprint = {};
  std::string certificate = {};
  std::string private_key = {};
};

// The ECH list (the block's own refusals unchanged), the pin ("<prefix>:
// <why>" for a bad one), then the client certificate, whose paths a
// downloaded entry may not name. An ECH list and a client certificate need
// facilities this build lacks: they refuse with the temporary texts, except
// under the settings-keeping hook of `ctx`. Server name and ALPN are left
// to the caller, whose rules differ.
base::Result<QuicTlsSettings> check_quic_tls(std::string_view prefix, QuicTlsInput in, const BuildContext& ctx);

// The steps both orders of the TLS material are made of. The pin: "<prefix>:
// <why>" for a bad one.
base::Result<void> take_fingerprint_pin(std::string_view prefix, std::string_view fingerprint, QuicTlsSettings& out);
// The client certificate and key: a path refused from a downloaded
// provider, then the facility this build lacks.
base::Result<void> take_client_certificate(QuicTlsInput& in, QuicTlsSettings& out, const BuildContext& ctx);

// The same for a record with the four keys; its certificate texts move
// into the settings.
template <class Option>
base::Result<QuicTlsSettings> check_quic_tls(std::string_view prefix, Option& option, const BuildContext& ctx) {
  return check_quic_tls(prefix,
                        QuicTlsInput{.ech = option.ech_opts,
                                     .fingerprint = option.fingerprint,
                                     .certificate = std::move(option.certificate),
                                     .private_key = std::move(option.private_key)},
                        ctx);
}

// The `alpn` option when written (an empty list stays empty), else the
// protocol's one name.
std::vector<std::string> alpn_or_default(std::optional<std::vector<std::string>> alpn, std::string_view protocol);

// "<prefix>: <key>=<value> out of range": a number the option record reads
// signed or wider where the protocol takes no such value.
base::BaseError value_out_of_range(std::string_view prefix, std::string_view key, std::int64_t value);

// The receive windows of Hysteria and TUIC, from `recv-window-conn` (each
// stream's) and `recv-window` (the connection's), each 0 for its default.
struct QuicReceiveWindows {
  std::uint64_t stream = 0;
  std::uint64_t connection = 0;
};
base::Result<QuicReceiveWindows> receive_windows(std::string_view prefix, std::int64_t recv_window_conn,
                                                 std::int64_t recv_window);

// A number of the record that the protocol takes unsigned, 0 meaning
// `fallback`; "<prefix>: <key>=<value> out of range" when negative.
base::Result<std::uint64_t> unsigned_or(std::string_view prefix, std::string_view key, std::int64_t value,
                                        std::uint64_t fallback);

// The end of a constructor whose outbound is not built yet: the checks'
// refusal, or the settings they gave handed to `ctx`.
template <class Settings>
base::Result<std::shared_ptr<OutboundAdapter>> finish_prepared(base::Result<Settings> prepared,
                                                               const BuildContext& ctx) {
  if (!prepared) return base::fail(std::move(prepared.error()));
  return ctx.finish_unbuilt(std::move(*prepared));
}

}  // namespace vexa::outbound::options
