/*
 * Runs YAML entry texts through prepare_tuic and compares refusal texts or the finished settings.
 * The prepare overload that takes only keys merges them into a valid base entry, so a row states
 * just what it changes; the other takes a whole entry and a chosen context. One test fixes the
 * order of the checks, two look at defaults and at converted values, and the last calls build_tuic
 * itself.
 */
#include "outbound/tuic/construct.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "build_context_fixture.hpp"
#include "outbound/entry_fixture.hpp"

namespace vexa::outbound::tuic {
namespace {

using options::block_test::Context;
using entry_test::entry_record;
using entry_test::refusal_of;

constexpr std::string_view kUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// `entry` is the complete text with its braces, unlike the `keys` of the other overload.
base::Result<TuicSettings> prepare(const std::string& entry, const Context& c) {
  return prepare_tuic(entry_record<TuicOption>(entry), c.ctx);
}
// `keys` in an entry with a name, a server, a port and a valid UUID unless
// they give their own.
base::Result<TuicSettings> prepare(const std::string& keys) {
  return prepare(
      entry_test::entry_with({{"name", "t"}, {"server", "s.example"}, {"port", "443"}, {"uuid", kUuid}}, keys),
      Context("tuic"));
}

TEST(TuicConstruct, ChecksInOrder) {
  const std::string token =
      "tuic: token (TUIC v4) not supported (deferred [L-TUIC-V4]; vexa has no v4 client weaver, silent-accept runs v5 "
      "auth vs a v4 server = wire-incompatible)";
  const std::string frame =
      "tuic: max-datagram-frame-size=1200 not supported (the QUIC layer derives the datagram frame size from the path "
      "MTU and has no setting for it; [L-TUIC-DATAGRAMFRAME]; 0 derives faithfully from max-udp-relay-packet-size)";
  const std::string empty_name =
      "tuic: empty server_name without skip-cert-verify (disable-sni requires skip-cert-verify; one of "
      "SNI/InsecureSkipVerify must be set, as a TLS client verifies the certificate against a name or not at all)";
  struct Case {
    std::string keys;
    std::string error;
  };
  // Most rows pair a failing key with one that a later check would refuse, so the expected text
  // proves the order: token, reduce-rtt, ech-opts, fingerprint, certificate,
  // max-datagram-frame-size, stream version, UUID, server name, then the numbers. Here fingerprint
  // comes before certificate, the reverse of the TrustTunnel order. An empty sni does not help an
  // empty server: both rows end in the same refusal.
  const Case cases[] = {
      {"token: v4, reduce-rtt: false", token},
      {"token: v4, reduce-rtt: true", token},
      {"reduce-rtt: true, ech-opts: {enable: true}",
       "tuic: reduce-rtt (0-RTT DialEarly) not supported (deferred [L-TUIC-0RTT]; leaf assumes full handshake — EKM "
       "needs handshake-complete)"},
      {"ech-opts: {enable: true, config: AAEC}, fingerprint: x", "tuic: outbound not built yet (ECH)"},
      {"fingerprint: abcd, certificate: c.pem",
       "tuic: unexpected error: fingerprint string length error,need sha256 fingerprint (got 2 bytes)"},
      {"certificate: c.pem, max-datagram-frame-size: 1200", "tuic: outbound not built yet (client certificate)"},
      {"max-datagram-frame-size: 1200, udp-over-stream-version: 3", frame},
      // The version is checked whether or not UDP goes over streams.
      {"udp-over-stream-version: 3, uuid: x", "tuic: unspport udp over stream version 3"},
      {"udp-over-stream-version: -1", "tuic: unspport udp over stream version -1"},
      {"server: '', max-udp-relay-packet-size: -1", empty_name},
      {"sni: '', server: '', skip-cert-verify: false", empty_name},
      {"max-udp-relay-packet-size: -1, recv-window: -1", "tuic: max-udp-relay-packet-size=-1 out of range"},
      {"recv-window-conn: -2, cwnd: -1", "tuic: recv-window-conn=-2 out of range"},
      {"recv-window: -3", "tuic: recv-window=-3 out of range"},
      {"cwnd: -1", "tuic: cwnd=-1 out of range"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_of(prepare(c.keys)), c.error) << c.keys;

  // The UUID is parsed after the version; the parser's reason is quoted.
  struct UuidCase {
    std::string uuid;
    std::string reason;
  };
  // The quotes in the first row make it an empty string and not a null. The last has the right
  // length and fails only on its final g, which is not a hex digit.
  const UuidCase uuids[] = {
      {"''", ""},
      {"x", "x"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", "6ba7b810-9dad-11d1-80b4-00c04fd430cg"},
  };
  for (const auto& u : uuids) {
    const std::string got = refusal_of(prepare("{name: t, server: s, port: 1, uuid: " + u.uuid + "}", Context("tuic")));
    SCOPED_TRACE(u.uuid);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The parser's own wording, between this prefix and the ending checked next, is left open.
    EXPECT_EQ(got.rfind("tuic: invalid uuid " + u.reason + ": ", 0), 0U) << got;
    EXPECT_TRUE(
        got.ends_with(" ([L-TUIC-UUID-STRICT]; an invalid UUID is refused rather than read as the all-zero UUID)"))
        << got;
  }
  // The UUID is valid, so the refusal can only come from the key path.
  EXPECT_EQ(refusal_of(prepare("{name: t, server: s, port: 1, uuid: " + std::string(kUuid) + ", private-key: k}",
                               Context("tuic", false, true))),
            "private-key: file paths are not accepted from a downloaded provider");
}

TEST(TuicConstruct, DefaultsOfWhatTheEntryLeftOut) {
  // request-timeout: -1 is accepted, unlike the negative numbers refused in the ordering test. The
  // entry does not mention udp, yet the settings have it on.
  const auto got = prepare("password: pw, tfo: true, mptcp: true, ip-version: ipv4-prefer, request-timeout: -1");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const TuicSettings& s = *got;
  EXPECT_EQ(s.base.kind, AdapterType::Tuic);
  EXPECT_EQ(s.base.name, "t");
  EXPECT_EQ(s.base.addr, "s.example:443");
  EXPECT_TRUE(s.base.udp);
  EXPECT_TRUE(s.base.tfo);
  EXPECT_TRUE(s.base.mptcp);
  EXPECT_EQ(s.ip_version, constant::DnsPrefer::Ipv4Prefer);
  // The 32 hex digits of kUuid give 16 bytes in the order they are written, without swapping the
  // leading groups.
  EXPECT_EQ(s.uuid, (base::Uuid{0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4,
                                0x30, 0xc8}));
  EXPECT_EQ(s.password, "pw");
  EXPECT_EQ(s.heartbeat, std::chrono::milliseconds(10000));
  EXPECT_EQ(s.udp_relay_mode, UdpRelayMode::Native);
  EXPECT_EQ(s.max_udp_relay_packet_size, 1170U);
  EXPECT_EQ(s.max_open_streams, 91U);
  EXPECT_EQ(s.windows.stream, 15728640U);
  EXPECT_EQ(s.windows.connection, 67108864U);
  EXPECT_EQ(s.cwnd, 0U);
  EXPECT_EQ(s.tls.server_name, "s.example");
  EXPECT_FALSE(s.tls.skip_cert_verify);
  EXPECT_EQ(s.tls.alpn, std::vector<std::string>{"h3"});
}

TEST(TuicConstruct, ValuesTheEntryGives) {
  struct Case {
    std::string keys;
    std::function<void(const TuicSettings&)> check;
  };
  // Each row prepares its own entry, so what it does not mention keeps the defaults of the
  // previous test.
  const Case cases[] = {
      // Without SNI the certificate cannot be checked against a name.
      {"disable-sni: true, skip-cert-verify: false, sni: x.example",
       [](const auto& s) {
         EXPECT_EQ(s.tls.server_name, "");
         EXPECT_TRUE(s.tls.skip_cert_verify);
       }},
      {"server: '', skip-cert-verify: true",
       [](const auto& s) {
         EXPECT_EQ(s.tls.server_name, "");
         EXPECT_TRUE(s.tls.skip_cert_verify);
       }},
      // The dial host may differ from the name the TLS client sends.
      {"ip: 10.0.0.9, sni: tls.example",
       [](const auto& s) {
         EXPECT_EQ(s.base.addr, "10.0.0.9:443");
         EXPECT_EQ(s.tls.server_name, "tls.example");
       }},
      {"ip: 'fd00::9'",
       [](const auto& s) {
         EXPECT_EQ(s.base.addr, "[fd00::9]:443");
         EXPECT_EQ(s.tls.server_name, "s.example");
       }},
      {"udp-relay-mode: quic", [](const auto& s) { EXPECT_EQ(s.udp_relay_mode, UdpRelayMode::Quic); }},
      {"udp-relay-mode: QUIC", [](const auto& s) { EXPECT_EQ(s.udp_relay_mode, UdpRelayMode::Native); }},
      {"max-open-streams: 100", [](const auto& s) { EXPECT_EQ(s.max_open_streams, 91U); }},
      {"max-open-streams: 101", [](const auto& s) { EXPECT_EQ(s.max_open_streams, 102U); }},
      {"max-open-streams: 5", [](const auto& s) { EXPECT_EQ(s.max_open_streams, 6U); }},
      {"max-open-streams: -5", [](const auto& s) { EXPECT_EQ(s.max_open_streams, 2U); }},
      {"max-open-streams: 9223372036854775807",
       [](const auto& s) { EXPECT_EQ(s.max_open_streams, 9223372036854775808U); }},
      {"max-udp-relay-packet-size: 2000", [](const auto& s) { EXPECT_EQ(s.max_udp_relay_packet_size, 1170U); }},
      {"max-udp-relay-packet-size: 500", [](const auto& s) { EXPECT_EQ(s.max_udp_relay_packet_size, 500U); }},
      {"heartbeat-interval: 1500",
       [](const auto& s) { EXPECT_EQ(s.heartbeat, std::chrono::seconds(1) + std::chrono::nanoseconds(500000000)); }},
      {"heartbeat-interval: -1", [](const auto& s) { EXPECT_EQ(s.heartbeat, std::chrono::seconds(10)); }},
      {"recv-window-conn: 7",
       [](const auto& s) {
         EXPECT_EQ(s.windows.stream, 7U);
         EXPECT_EQ(s.windows.connection, 67108864U);
       }},
      {"udp-over-stream: true, udp-over-stream-version: 2, congestion-controller: bbr, cwnd: 32",
       [](const auto& s) {
         EXPECT_TRUE(s.udp_over_stream);
         EXPECT_EQ(s.udp_over_stream_version, 2);
         EXPECT_EQ(s.congestion_controller, "bbr");
         EXPECT_EQ(s.cwnd, 32U);
       }},
      {"alpn: [], disable-mtu-discovery: 1, fast-open: 1",
       [](const auto& s) {
         // An empty list stays empty; h3 is filled in only when the key is left out. TrustTunnel
         // differs and turns an empty list into h2.
         EXPECT_TRUE(s.tls.alpn.empty());
         EXPECT_TRUE(s.disable_mtu_discovery);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    // This context is made without the settings hook, and prepare_tuic still returns the settings.
    const auto got = prepare(c.keys);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    c.check(*got);
  }
}

TEST(TuicConstruct, EndsWithItsOwnStub) {
  // The entry holds only the required fields with valid values, so no earlier check has a reason
  // to refuse it and the text is the one build_tuic ends with.
  const auto option = entry_record<TuicOption>("{name: t, server: s, port: 1, uuid: " + std::string(kUuid) + "}");
  EXPECT_EQ(refusal_of(build_tuic(option, Context("tuic").ctx)), "tuic: outbound not built yet");
}

}  // namespace
}  // namespace vexa::outbound::tuic
