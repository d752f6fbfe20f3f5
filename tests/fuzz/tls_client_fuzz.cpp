// Fuzz target of the TLS client's answer to a server: a client connection
// (its random source fixed at zero bytes, so that its session id is 32 zero
// bytes an input can echo) is fed the input as the server's stream, cut
// into reads by the first byte. Whatever the bytes, the client must not
// crash, a failure must repeat unchanged, and the handshake must not end:
// nothing here can forge the server's Finished.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_check.hpp"
#include "tls_stream_input.hpp"
#include "tls/handshake/client_connection.hpp"
#include "tls/keys/provider.hpp"
#include "tls/verify/supported.hpp"
#include "tls/verify/verifier.hpp"

namespace {

namespace hs = vexa::tls::handshake;
using vexa::fuzz::check;
using vexa::fuzz::Stream;

class ZeroRandom final : public vexa::tls::keys::SecureRandom {
 public:
  std::string_view debug_name() const override { return "ZeroRandom"; }
  bool fill(vexa::base::ByteSpan out) const override {
    std::fill(out.begin(), out.end(), 0);
    return true;
  }
  bool fips() const override { return false; }
};

std::shared_ptr<const hs::ClientConfig> make_config() {
  static const ZeroRandom random;
  auto provider = std::make_shared<vexa::tls::keys::CryptoProvider>(*vexa::tls::keys::aws_lc_provider());
  provider->secure_random = &random;
  auto config = std::make_shared<hs::ClientConfig>();
  config->provider = std::move(provider);
  config->verifier = vexa::tls::verify::WebPkiServerVerifier::from_roots(
      std::make_shared<vexa::tls::verify::RootCertStore>(), vexa::tls::verify::default_supported_algorithms());
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const auto config = make_config();
  auto conn = hs::ClientConnection::create(config, *vexa::tls::codec::parse_server_name("example.com"));
  check(conn.has_value());
  Stream stream(data + 1, size - 1, 1 + data[0] * 64u);
  std::optional<vexa::tls::codec::TlsError> failed;
  while (!stream.done()) {
    auto n = conn->read_tls(stream);
    if (!n) break;
    auto processed = conn->process_new_packets();
    while (conn->wants_write()) conn->write_tls(stream);
    if (!processed) {
      failed = processed.error();
      auto again = conn->process_new_packets();
      check(!again && again.error() == *failed);
      break;
    }
  }
  check(conn->is_handshaking());
  return 0;
}
