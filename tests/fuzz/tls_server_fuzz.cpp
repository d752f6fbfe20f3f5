// Fuzz target of the TLS server's ClientHello handling: a server connection
// (a fixed Ed25519 certificate, client certificates asked for) is fed the
// input as the client's stream, cut into reads by the first byte; retry
// requests, second hellos and skipped early data are all reachable. With
// the first byte's top bit set, a valid hello resuming a stored session
// offers early data first, and the input is records (type, u16 length,
// bytes) sealed under its early key: the accepted early data's reading and
// EndOfEarlyData. Whatever the bytes, the server must not crash, a failure
// must repeat unchanged, and the handshake must not end: nothing here can
// forge the client's Finished.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "../tls/handshake/early_data_client.hpp"
#include "fuzz_check.hpp"
#include "tls_stream_input.hpp"
#include "tls/codec/reader.hpp"
#include "tls/handshake/server_connection.hpp"
#include "tls/keys/provider.hpp"
#include "tls/verify/pem.hpp"
#include "tls/verify/root_store.hpp"
#include "tls/verify/supported.hpp"
#include "tls/verify/verifier.hpp"

namespace {

namespace hs = vexa::tls::handshake;
namespace verify = vexa::tls::verify;
using vexa::fuzz::check;
using vexa::fuzz::Stream;

// A throwaway self-signed certificate and its key, for this target alone.
constexpr const char* kKey =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIByU2JjIa979036VIbSgFC4H5xYZmFCFir4cb7bgklbP\n"
    "-----END PRIVATE KEY-----\n";
constexpr const char* kCert =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBPDCB76ADAgECAhQqTA0UoHe26gHe0YHnPDGr0R57cDAFBgMrZXAwFDESMBAG\n"
    "A1UEAwwJZnV6ei50ZXN0MB4XDTI2MTIxOTE1NDk1M1oXDTM2MTIxNjE1NDk1M1ow\n"
    "FDESMBAGA1UEAwwJZnV6ei50ZXN0MCowBQYDK2VwAyEA74VifPuxOWFAFMivKbBI\n"
    "uImKKl0TilZW1NyNZHQXFw+jUzBRMB0GA1UdDgQWBBRnKNBBz/TeFfpbjxxeR0QI\n"
    "P8yvkTAfBgNVHSMEGDAWgBRnKNBBz/TeFfpbjxxeR0QIP8yvkTAPBgNVHRMBAf8E\n"
    "BTADAQH/MAUGAytlcANBAGeXPcxTIqZnjEv4ukfxVCXSfEV3f++dV28ult5Mb2gC\n"
    "kW6sj7VaBb18czwsJ1sMLlXv7EqAkY2sa3k9IIbaEwg=\n"
    "-----END CERTIFICATE-----\n";

// The clock of the stored session: it is always fresh.
constexpr vexa::tls::codec::UnixSeconds kNow = 1'800'000'000;

class FixedTime final : public hs::TimeProvider {
 public:
  std::optional<vexa::tls::codec::UnixSeconds> current_time() const override { return kNow; }
};

const vexa::base::Bytes kTicket(32, 0x5A);
const vexa::base::Bytes kPsk(32, 0xA5);

// The session the early-data hello resumes, stored again for every input:
// the store gives it out once.
void store_session(hs::ServerSessionStore& store) {
  hs::ServerSessionValue value;
  value.server_name = "fuzz.test";
  value.version = vexa::tls::codec::ProtocolVersion::TLSv1_3;
  value.suite = vexa::tls::codec::CipherSuite::TLS13_AES_128_GCM_SHA256;
  value.secret = kPsk;
  value.creation_time_sec = kNow;
  check(store.put(kTicket, value.encode()));
}

// The input as records sealed under the early key, after the hello.
vexa::base::Bytes early_stream(const std::uint8_t* data, std::size_t size) {
  hs::testing::EarlyDataClient client(
      hs::testing::ResumedTicket{&vexa::tls::keys::tls13_aes_128_gcm_sha256(), kTicket, kPsk, 0}, 1, "fuzz.test");
  vexa::base::Bytes out = client.hello_record();
  vexa::tls::codec::Reader r(vexa::base::ConstByteSpan(data, size));
  for (;;) {
    auto type = r.u8();
    auto len = r.u16();
    if (!type || !len) break;
    auto body = r.next_bytes(std::min<std::size_t>(*len, r.left()));
    const vexa::base::Bytes sealed = client.sealed(vexa::tls::codec::from_code<vexa::tls::codec::ContentType>(*type),
                                                   vexa::base::Bytes(body->begin(), body->end()));
    out.insert(out.end(), sealed.begin(), sealed.end());
  }
  return out;
}

hs::ServerConfigPtr make_config() {
  auto chain = verify::parse_certificate_pem(kCert);
  auto key = verify::parse_private_key_pem(kKey);
  check(chain && key);
  auto store = std::make_shared<verify::RootCertStore>();
  check(store->add(chain->front()).has_value());
  auto verifier =
      verify::WebPkiClientVerifierBuilder{
          store, verify::default_supported_algorithms(), {}, verify::AnonymousPolicy::Allow}
          .build();
  check(verifier.has_value());
  auto config =
      hs::ServerConfig::with_single_cert(vexa::tls::keys::aws_lc_provider(), std::move(*verifier), *chain, *key);
  check(config.has_value());
  config->alpn_protocols = {{'h', '2'}};
  config->max_early_data_size = 4096;
  config->time = std::make_shared<FixedTime>();
  return std::make_shared<const hs::ServerConfig>(std::move(*config));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const auto config = make_config();
  auto conn = hs::ServerConnection::create(config);
  check(conn.has_value());
  vexa::base::Bytes early;
  const std::uint8_t* input = data + 1;
  std::size_t input_len = size - 1;
  if (data[0] & 0x80) {
    store_session(*config->session_storage);
    early = early_stream(input, input_len);
    input = early.data();
    input_len = early.size();
  }
  Stream stream(input, input_len, 1 + (data[0] & 0x7f) * 64u);
  while (!stream.done()) {
    auto n = conn->read_tls(stream);
    if (!n) break;
    auto processed = conn->process_new_packets();
    while (conn->wants_write()) conn->write_tls(stream);
    if (!processed) {
      const vexa::tls::codec::TlsError failed = processed.error();
      auto again = conn->process_new_packets();
      check(!again && again.error() == failed);
      break;
    }
  }
  check(conn->is_handshaking());
  return 0;
}
