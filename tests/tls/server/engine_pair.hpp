// Our client and our server through memory: the bytes each side wrote,
// handed to the other until both are done or one has failed; and the
// configurations those pairs are made of.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tls/compress/cert_compression.hpp"
#include "tls/handshake/client_connection.hpp"
#include "tls/handshake/memory_wire.hpp"
#include "tls/handshake/server_connection.hpp"
#include "tls/keys/key_schedule.hpp"
#include "tls/server/server_fixture.hpp"

namespace vexa::tls::handshake::testing {

using codec::CipherSuite;

inline base::Bytes drain(EngineConnection& conn) {
  MemoryWire wire;
  while (conn.wants_write()) {
    if (!conn.write_tls(wire)) break;
  }
  return wire.out;
}

// Hands `bytes` to `conn`, `step` bytes at a time: its error text, or empty.
inline std::string feed(EngineConnection& conn, const base::Bytes& bytes, std::size_t step = SIZE_MAX) {
  for (std::size_t at = 0; at < bytes.size();) {
    MemoryWire wire;
    const std::size_t n = std::min(step, bytes.size() - at);
    wire.in.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                   bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    while (!wire.in.empty()) {
      if (!conn.read_tls(wire)) return "read failed";
      if (auto processed = conn.process_new_packets(); !processed) return processed.error().message();
    }
    at += n;
  }
  return {};
}

struct Outcome {
  std::string client, server;  // each side's error, empty when it completed
};

// Both handshakes to their end, the client's first flight given to the
// server `step` bytes at a time.
inline Outcome handshake(EngineConnection& client, EngineConnection& server, std::size_t step = SIZE_MAX) {
  Outcome out;
  for (int round = 0; round < 10 && out.client.empty() && out.server.empty(); ++round) {
    const base::Bytes to_server = drain(client);
    out.server = feed(server, to_server, round == 0 ? step : SIZE_MAX);
    const base::Bytes to_client = drain(server);
    if (to_server.empty() && to_client.empty()) break;
    out.client = feed(client, to_client);
  }
  // A refusal's alert reaches the other side.
  if (!out.server.empty() && out.client.empty()) out.client = feed(client, drain(server));
  if (!out.client.empty() && out.server.empty()) out.server = feed(server, drain(client));
  return out;
}

inline std::shared_ptr<keys::CryptoProvider> narrowed(std::optional<keys::SupportedSuite> suite,
                                                      std::vector<const keys::KxGroup*> groups) {
  auto provider = std::make_shared<keys::CryptoProvider>(*keys::aws_lc_provider());
  if (suite) provider->cipher_suites = {*suite};
  if (!groups.empty()) provider->kx_groups = std::move(groups);
  return provider;
}

inline CipherSuite code_of(const keys::SupportedSuite& suite) {
  return std::visit([](const auto* s) { return s->suite; }, suite);
}

// The default provider's suite of `code`.
inline keys::SupportedSuite suite_of(CipherSuite code) {
  const auto provider = keys::aws_lc_provider();
  for (const keys::SupportedSuite& suite : provider->cipher_suites) {
    if (code_of(suite) == code) return suite;
  }
  ADD_FAILURE() << "no suite " << static_cast<int>(code);
  return &keys::tls13_aes_128_gcm_sha256();
}

inline ClientConfigPtr client_config(std::shared_ptr<const keys::CryptoProvider> provider) {
  auto config = std::make_shared<ClientConfig>();
  config->provider = std::move(provider);
  config->verifier = verify::WebPkiServerVerifier::from_roots(verify::testing::store_of({&made_certs()->ca.der}),
                                                              verify::default_supported_algorithms());
  return config;
}

inline ClientConnection client_for(ClientConfigPtr config) {
  return ClientConnection::create(std::move(config), *codec::parse_server_name("example.com")).value();
}

inline std::string read_all(EngineConnection& conn) {
  std::string out;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = conn.reader().read(buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// The alert records in `bytes` as "level description" pairs; others are
// skipped (an encrypted alert is not readable here).
inline std::vector<std::uint8_t> plain_alert(const base::Bytes& bytes) {
  for (const auto& record : testing::records_of(bytes)) {
    if (record.type == 0x15) return record.payload;
  }
  return {};
}

// The inner content type and plaintext of a TLS 1.3 record its sender
// sealed under `secret` as its `seq`th.
inline std::optional<std::pair<codec::ContentType, base::Bytes>> open_tls13(const keys::Tls13Suite& suite,
                                                                            base::ConstByteSpan secret,
                                                                            const Record& record, std::uint64_t seq) {
  base::Bytes payload = record.payload;
  auto opened = keys::make_decrypter(suite, keys::SecretBlock::copy_of(secret))
                    ->decrypt(codec::ContentType::ApplicationData, codec::ProtocolVersion::TLSv1_2, payload, seq);
  if (!opened) return std::nullopt;
  return std::pair(opened->content_type, base::Bytes(opened->plaintext.begin(), opened->plaintext.end()));
}

// The record a TLS 1.3 sender holding `secret` sends as its `seq`th.
inline base::Bytes seal_tls13(const keys::Tls13Suite& suite, base::ConstByteSpan secret, codec::ContentType type,
                              const base::Bytes& content, std::uint64_t seq) {
  const base::ConstByteSpan pieces[] = {content};
  auto sealed = keys::make_encrypter(suite, keys::SecretBlock::copy_of(secret))
                    ->encrypt(keys::PlainRecord{type, codec::ProtocolVersion::TLSv1_2, pieces}, seq);
  EXPECT_TRUE(sealed);
  return record_of(0x17, base::ConstByteSpan(sealed->bytes).subspan(5));
}

// An encoded TLS 1.3 Certificate body holding the one certificate `der`.
inline base::Bytes certificate_body(const base::Bytes& der) {
  codec::Tls13CertificatePayload body;
  body.certificate_list.push_back({der, {}});
  base::Bytes out;
  body.encode(out);
  return out;
}

// `plain` under Brotli, declared as `declared` bytes.
inline codec::CompressedCertificatePayload brotli_of(const base::Bytes& plain, std::size_t declared) {
  return {codec::CertificateCompressionAlgorithm::Brotli, static_cast<std::uint32_t>(declared),
          compress::brotli_compressor().compress(plain, compress::CompressionEffort::PerConnection).value()};
}

// A CompressedCertificate that a receiver decompressing Brotli refuses with
// bad_certificate, made from the encoded Certificate `body` it would take,
// and the receiver's error text.
struct HostileCompressedCertificate {
  std::string what;
  codec::CompressedCertificatePayload message;
  std::string error;
};

inline std::vector<HostileCompressedCertificate> hostile_compressed_certificates(const base::Bytes& body) {
  base::Bytes trailing = body;
  trailing.push_back(0);
  codec::CompressedCertificatePayload zlib = brotli_of(body, body.size());
  zlib.algorithm = codec::CertificateCompressionAlgorithm::Zlib;
  const std::string bad_compression = "peer misbehaved: InvalidCertCompression";
  return {
      {"65,537 bytes declared", brotli_of(base::Bytes(65537, 0), 65537),
       "received corrupt message of type MessageTooLarge"},
      {"a byte fewer declared than it holds", brotli_of(body, body.size() - 1), bad_compression},
      {"a byte more declared than it holds", brotli_of(body, body.size() + 1), bad_compression},
      {"not Brotli at all",
       {codec::CertificateCompressionAlgorithm::Brotli, 100, base::Bytes(50, 0xFF)},
       bad_compression},
      {"zlib, which was not offered", zlib, "peer misbehaved: SelectedUnofferedCertCompression"},
      {"a byte after the Certificate body", brotli_of(trailing, trailing.size()),
       "received corrupt message of type TrailingData(\"CompressedCertificate\")"},
  };
}

inline base::Bytes framed(const std::vector<Record>& records) {
  base::Bytes out;
  for (const Record& r : records) {
    const base::Bytes one = record_of(r.type, r.payload);
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

}  // namespace vexa::tls::handshake::testing
