// A client scripted on our codec that resumes a session and offers early
// data: its ClientHello (binder included), and its early key sealing the
// records that follow it. Our own client never sends early data.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/buffer.hpp"
#include "tls/codec/messages.hpp"
#include "tls/handshake/handshake_ops.hpp"
#include "tls/keys/key_schedule.hpp"
#include "tls/keys/kx.hpp"
#include "tls/record/common_state.hpp"

// Beside this header: the fuzz targets have no include root here.
#include "memory_wire.hpp"

namespace vexa::tls::handshake::testing {

// What the client holds of the session it resumes.
struct ResumedTicket {
  const keys::Tls13Suite* suite;
  base::Bytes ticket;
  base::ConstByteSpan psk;
  std::uint32_t age_add = 0;
};

class EarlyDataClient {
 public:
  // The ticket offered as the last of `identities`, the ones before it
  // unknown to the server; `server_name` "example.com" unless given.
  explicit EarlyDataClient(const ResumedTicket& resumed, std::size_t identities = 1,
                           std::string_view server_name = "example.com") {
    const keys::Tls13Suite& suite = *resumed.suite;
    codec::ClientHelloPayload payload;
    payload.random.fill(7);
    payload.cipher_suites = {suite.suite};
    payload.compression_methods = {codec::Compression::Null};
    auto& ext = payload.extensions;
    ext.server_name = codec::ServerNamePayload::dns_name(server_name);
    ext.supported_versions = codec::SupportedProtocolVersions{true, false};
    ext.signature_algorithms =
        std::vector{codec::SignatureScheme::ECDSA_NISTP256_SHA256, codec::SignatureScheme::ED25519};
    ext.supported_groups = std::vector{codec::NamedGroup::X25519};
    auto kx = keys::x25519_group().start();
    if (kx) {
      const base::ConstByteSpan share = (*kx)->pub_key();
      ext.key_share =
          std::vector{codec::KeyShareEntry{codec::NamedGroup::X25519, base::Bytes(share.begin(), share.end())}};
    }
    ext.psk_key_exchange_modes = codec::PskKeyExchangeModes{true, false};
    ext.early_data = true;
    const std::size_t binder_len = suite.hash->output_len();
    codec::PresharedKeyOffer offer;
    for (std::size_t i = 1; i < identities; ++i) {
      offer.identities.push_back({base::Bytes(32, static_cast<std::uint8_t>(i)), 0});
      offer.binders.emplace_back(binder_len, 0);
    }
    offer.identities.push_back({resumed.ticket, resumed.age_add});
    offer.binders.emplace_back(binder_len, 0);
    const std::size_t binders_len = 2 + offer.binders.size() * (1 + binder_len);
    ext.pre_shared_key = std::move(offer);
    const codec::Random random = payload.random;
    codec::HandshakeMessagePayload(std::move(payload)).encode(hello_);

    // The binder covers the hello up to its binder list, written last.
    auto schedule = keys::EarlySecretSchedule::with_psk(suite, resumed.psk);
    const base::ConstByteSpan prefix = base::ConstByteSpan(hello_).first(hello_.size() - binders_len);
    const keys::HmacTag binder = keys::sign_verify_data(*suite.hkdf, schedule.binder_key(), suite.hash->hash(prefix));
    std::ranges::copy(binder.bytes(), hello_.end() - static_cast<std::ptrdiff_t>(binder_len));
    const keys::SecretBlock secret =
        schedule.client_early_traffic_secret(suite.hash->hash(hello_), keys::NoKeyLog(), keys::ClientRandom(random));
    install_encrypter(early_, suite, secret);
  }

  base::Bytes hello_record() const { return record_of(0x16, hello_); }

  // `bytes` as records of `type` under the early key.
  base::Bytes sealed(codec::ContentType type, const base::Bytes& bytes) {
    early_.send_msg(record::PlainMessage{type, codec::ProtocolVersion::TLSv1_2, bytes}, true);
    MemoryWire wire;
    while (!early_.sendable_tls.empty()) {
      if (!early_.write_tls(wire)) break;
    }
    return wire.out;
  }

 private:
  base::Bytes hello_;
  record::CommonState early_ = std::move(record::CommonState::create(record::Side::Client, std::nullopt).value());
};

}  // namespace vexa::tls::handshake::testing
