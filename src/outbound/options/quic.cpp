/*
 * Checks the TLS and window options of QUIC entries and gathers them into settings structs.
 * check_quic_tls drives the TLS part: it fills one QuicTlsSettings step by step, each helper
 * writing its own fields into it, and returns at the first refusal. The window part runs both
 * numbers through unsigned_or, which shares its error text with value_out_of_range.
 */
#include "outbound/options/quic.hpp"

#include <utility>

#include "outbound/options/facility_step.hpp"

namespace vexa::outbound::options {

namespace {

constexpr std::uint64_t kDefaultStreamWindow = 15728640;      // 15 MiB
constexpr std::uint64_t kDefaultConnectionWindow = 67108864;  // 64 MiB

}  // namespace

base::Result<QuicTlsSettings> check_quic_tls(std::string_view prefix, QuicTlsInput in, const BuildContext& ctx) {
  QuicTlsSettings out;
  if (in.ech) {
    auto list = resolve_ech_config(*in.ech);
    if (!list) return base::fail(std::move(list.error()));
    // A successful result can still hold no list; then the facility is not asked for and
    // `ech_config` stays empty.
    if (*list) {
      // A value from unbuilt_facility is the refusal itself; an empty one lets the step go on and
      // store its data.
      if (auto stub = unbuilt_facility(ctx, Facility::Ech)) return base::fail(std::move(*stub));
      out.ech_config = std::move(*list);
    }
  }
  // The order of the steps decides which message an entry with several mistakes gets: a bad pin is
  // reported before anything about the certificate.
  if (auto pin = take_fingerprint_pin(prefix, in.fingerprint, out); !pin) return base::fail(std::move(pin.error()));
  if (auto cert = take_client_certificate(in, out, ctx); !cert) return base::fail(std::move(cert.error()));
  return out;
}

base::Result<void> take_fingerprint_pin(std::string_view prefix, std::string_view fingerprint, QuicTlsSettings& out) {
  if (fingerprint.empty()) return {};
  auto pin = tls::pin::parse_fingerprint_pin(fingerprint);
  if (!pin)
    return base::fail(
        base::BaseError::message(std::string(prefix) + ": " + tls::pin::general_error_display(pin.error())));
  out.pin = *pin;
  return {};
}

base::Result<void> take_client_certificate(QuicTlsInput& in, QuicTlsSettings& out, const BuildContext& ctx) {
  // Both texts are tested before either is moved, since the pairs only view the strings held by
  // `in`. The key name goes along with each value.
  for (const auto& [key, value] : {std::pair<std::string_view, std::string_view>{"certificate", in.certificate},
                                   std::pair<std::string_view, std::string_view>{"private-key", in.private_key}}) {
    if (auto refused = ctx.refuse_downloaded_path(key, value, KeyMaterial::Pem); !refused)
      return base::fail(std::move(refused.error()));
  }
  if (in.certificate.empty() && in.private_key.empty()) return {};
  // Returning here leaves `out` without certificate texts, because they are moved only after the
  // facility check has passed.
  if (auto stub = unbuilt_facility(ctx, Facility::ClientCertificate)) return base::fail(std::move(*stub));
  out.certificate = std::move(in.certificate);
  out.private_key = std::move(in.private_key);
  return {};
}

std::vector<std::string> alpn_or_default(std::optional<std::vector<std::string>> alpn, std::string_view protocol) {
  if (alpn) return std::move(*alpn);
  return {std::string(protocol)};
}

base::BaseError value_out_of_range(std::string_view prefix, std::string_view key, std::int64_t value) {
  return base::BaseError::message(std::string(prefix) + ": " + std::string(key) + "=" + std::to_string(value) +
                                  " out of range");
}

base::Result<std::uint64_t> unsigned_or(std::string_view prefix, std::string_view key, std::int64_t value,
                                        std::uint64_t fallback) {
  // The sign has to be tested before the cast, which would turn -1 into 18446744073709551615. Zero
  // passes this test and becomes the fallback on the next line.
  if (value < 0) return base::fail(value_out_of_range(prefix, key, value));
  return value == 0 ? fallback : static_cast<std::uint64_t>(value);
}

base::Result<QuicReceiveWindows> receive_windows(std::string_view prefix, std::int64_t recv_window_conn,
                                                 std::int64_t recv_window) {
  // `recv-window-conn` sets the stream window, not the connection's. With recv_window_conn 0 and
  // recv_window 1000 the result is stream 15728640 and connection 1000.
  auto stream = unsigned_or(prefix, "recv-window-conn", recv_window_conn, kDefaultStreamWindow);
  if (!stream) return base::fail(std::move(stream.error()));
  auto connection = unsigned_or(prefix, "recv-window", recv_window, kDefaultConnectionWindow);
  if (!connection) return base::fail(std::move(connection.error()));
  return QuicReceiveWindows{.stream = *stream, .connection = *connection};
}

}  // namespace vexa::outbound::options
