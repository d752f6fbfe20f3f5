/*
 * Turns short YAML entries into HysteriaOption records and checks what prepare_hysteria makes of
 * them: either settings or a refusal whose text is compared whole. Entries with two faults fix the
 * order of the checks, so moving a check changes which message a user sees. Accepted entries are
 * then read field by field for defaults, rates, secrets and windows. The last test goes through
 * build_hysteria, which ends in an error of its own even for an entry that passes.
 */
#include "outbound/hysteria/construct.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "build_context_fixture.hpp"
#include "outbound/entry_fixture.hpp"

namespace vexa::outbound::hysteria {
namespace {

using options::block_test::Context;
using entry_test::entry_record;
using entry_test::refusal_of;

// The name, the server and port 443 are supplied here, so a case lists only the keys it is about.
// A case that needs another port has to build its own entry.
base::Result<HysteriaSettings> prepare(const std::string& keys, const Context& c) {
  return prepare_hysteria(entry_record<HysteriaOption>("{name: h, server: s.example, port: 443, " + keys + "}"), c.ctx);
}
base::Result<HysteriaSettings> prepare(const std::string& keys) { return prepare(keys, Context("hysteria")); }

// The secret is kept as raw bytes; as a string it can be compared with a literal and is readable
// when a test fails.
std::string bytes_text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

// Each carrier the outbound lacks is refused with its tag, in a fixed
// order; with two faults the earlier one is told.
TEST(HysteriaConstruct, RefusesWhatBareQuicCannotCarry) {
  // This ending is shared by the refusals of hop-interval 5 and 30. Of the values tried, 10, 0 and
  // -5 are the ones let through.
  const std::string hop =
      " not supported (deferred [L-HYSTERIA-PORTHOP]; only meaningful with port-hopping; non-default explicit value "
      "rejected fail-closed, 0/10/negatives are no-op)";
  struct Case {
    std::string keys;
    std::string error;
  };
  // The carrier keys are judged first, in the order obfs, ports, hop-interval, protocol,
  // obfs-protocol. The TLS keys follow, then the rate texts, then auth, then the numeric ranges.
  // The protocol is compared with case, so "UDP" is refused, and obfs-protocol is refused even
  // with the value udp. The fingerprint "abcd" is two bytes of hex where SHA-256 needs 32. In the
  // auth case eight good characters precede the space, which puts it at byte 8 counted from zero.
  const Case cases[] = {
      {"up: 1, down: 1, obfs: x, ports: 1-2",
       "hysteria: obfs (XPlus) not supported (deferred [L-HYSTERIA-OBFS]; XOR-mutates every QUIC UDP packet, leaf has "
       "no obfs weave — silent-drop = every packet wire-mismatches)"},
      {"up: 1, down: 1, ports: 1-2, hop-interval: 30",
       "hysteria: ports=1-2 (port-hopping) not supported (deferred [L-HYSTERIA-PORTHOP]; different UDP socket "
       "topology, no substrate — single-port dial vs multi-port server)"},
      {"up: 1, down: 1, hop-interval: 5, protocol: faketcp", "hysteria: hop-interval=5" + hop},
      {"up: 1, down: 1, hop-interval: 30", "hysteria: hop-interval=30" + hop},
      {"up: 1, down: 1, protocol: faketcp, obfs-protocol: x",
       "hysteria: protocol=faketcp not supported (deferred [L-HYSTERIA-PROTOCOL]; non-UDP carrier "
       "faketcp/wechat-video, scope-A is bare QUIC udp only — empty/udp accepted)"},
      {"up: 1, down: 1, protocol: UDP",
       "hysteria: protocol=UDP not supported (deferred [L-HYSTERIA-PROTOCOL]; non-UDP carrier faketcp/wechat-video, "
       "scope-A is bare QUIC udp only — empty/udp accepted)"},
      {"up: 1, down: 1, obfs-protocol: udp, ech-opts: {enable: true}",
       "hysteria: obfs-protocol=udp not supported (deferred [L-HYSTERIA-OBFSPROTO]; another client's spelling that "
       "overrides protocol, so it asks for a non-UDP or obfuscated carrier)"},
      {"up: x, down: 1, ech-opts: {enable: true, config: AAEC}", "hysteria: outbound not built yet (ECH)"},
      {"up: x, down: 1, fingerprint: abcd",
       "hysteria: unexpected error: fingerprint string length error,need sha256 fingerprint (got 2 bytes)"},
      {"up: x, down: 1, private-key: k.pem", "hysteria: outbound not built yet (client certificate)"},
      // Both texts are needed, whatever the numbers say.
      {"up: fast, down: 1, up-speed: 100", "invaild upload speed: fast"},
      {"up: ~, down: 1", "invaild upload speed: "},
      {"up: 1, down: 100 kbps, auth: '!'", "invaild download speed: 100 kbps"},
      // Where the secret stops decoding, not the secret.
      {"up: 1, down: 1, auth: 'c2VjcmV0 c2VjcmV0', up-speed: -1", "hysteria: auth base64 decode failed at byte 8"},
      {"up: 1, down: 1, up-speed: -1", "hysteria: up-speed=-1 out of range"},
      {"up: 1, down: 1, down-speed: -100, recv-window: -1", "hysteria: down-speed=-100 out of range"},
      {"up: 1, down: 1, recv-window-conn: -1", "hysteria: recv-window-conn=-1 out of range"},
      {"up: 1, down: 1, recv-window: -2", "hysteria: recv-window=-2 out of range"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_of(prepare(c.keys)), c.error) << c.keys;
  // The last Context argument marks the entry as coming from a downloaded provider. The
  // certificate is then refused for being a file path, a different text from the client
  // certificate refusal above.
  EXPECT_EQ(refusal_of(prepare("up: 1, down: 1, certificate: c.pem", Context("hysteria", false, true))),
            "certificate: file paths are not accepted from a downloaded provider");
}

TEST(HysteriaConstruct, AcceptsWhatChangesNothing) {
  // These keys appear in the refusal table with other values, except tfo. A null or empty text
  // counts as left out, and an empty refusal text means the entry was accepted.
  for (const std::string keys : {"hop-interval: -5", "hop-interval: 0", "hop-interval: 10", "protocol: udp",
                                 "protocol: ~", "ports: ~", "obfs: ''", "tfo: true"}) {
    EXPECT_EQ(refusal_of(prepare("up: 1, down: 1, " + keys)), "") << keys;
  }
}

TEST(HysteriaConstruct, SettingsFromTheEntry) {
  const auto got = prepare("up: 10, down: 20, auth-str: plain, tfo: true, mptcp: true, routing-mark: 7");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const HysteriaSettings& s = *got;
  EXPECT_EQ(s.base.kind, AdapterType::Hysteria);
  EXPECT_EQ(s.base.addr, "s.example:443");
  EXPECT_TRUE(s.base.udp);
  // The entry asked for tfo and is accepted, but the setting is dropped, while mptcp and the
  // routing mark are carried over.
  EXPECT_FALSE(s.base.tfo);
  EXPECT_TRUE(s.base.mptcp);
  EXPECT_EQ(s.base.routing_mark, 7U);
  // A bare number is read as megabits per second and stored as bytes per second: 10 * 1000000 / 8
  // = 1250000.
  EXPECT_EQ(s.up, 1250000U);
  EXPECT_EQ(s.down, 2500000U);
  EXPECT_EQ(bytes_text(s.auth), "plain");
  // Without window keys the stream window is 15 MiB and the connection window 64 MiB.
  EXPECT_EQ(s.windows.stream, 15728640U);
  EXPECT_EQ(s.windows.connection, 67108864U);
  EXPECT_EQ(s.tls.alpn, std::vector<std::string>{"hysteria"});
  EXPECT_EQ(s.tls.server_name, "s.example");

  struct Case {
    std::string keys;
    std::function<void(const HysteriaSettings&)> check;
  };
  // auth wins over auth-str, and the line break inside its base64 text is skipped, so it decodes
  // to "hello". The speed keys count 125000 bytes per second for one unit. The largest one
  // overflows 64 bits and wraps to 2^64 - 125000, which is the number expected below.
  const Case cases[] = {
      {"up: 1, down: 1, auth: \"aGVs\\r\\nbG8=\", auth-str: other",
       [](const auto& s) { EXPECT_EQ(bytes_text(s.auth), "hello"); }},
      {"up: 1, down: 1, auth: '', auth-str: ''", [](const auto& s) { EXPECT_TRUE(s.auth.empty()); }},
      // The numbers replace the texts' rates, which must still read.
      {"up: 10 Mbps, down: 1, up-speed: 100, down-speed: 8",
       [](const auto& s) {
         // The text alone would give 1250000; the number 100 gives 100 * 125000 instead.
         EXPECT_EQ(s.up, 12500000U);
         EXPECT_EQ(s.down, 1000000U);
       }},
      {"up: 1, down: 1, up-speed: 9223372036854775807", [](const auto& s) { EXPECT_EQ(s.up, 18446744073709426616U); }},
      {"up: 1, down: 1, recv-window: 5",
       [](const auto& s) {
         // recv-window sets the connection window, so the stream window keeps its default.
         EXPECT_EQ(s.windows.stream, 15728640U);
         EXPECT_EQ(s.windows.connection, 5U);
       }},
      {"up: 1, down: 1, alpn: [], sni: tls.example, skip-cert-verify: 1, disable-mtu-discovery: 1, fast-open: 1",
       [](const auto& s) {
         // An empty list is a choice and stays empty; leaving alpn out gives "hysteria".
         EXPECT_TRUE(s.tls.alpn.empty());
         EXPECT_EQ(s.tls.server_name, "tls.example");
         EXPECT_TRUE(s.tls.skip_cert_verify);
         EXPECT_TRUE(s.disable_mtu_discovery);
         EXPECT_TRUE(s.fast_open);
       }},
  };
  for (const auto& c : cases) {
    // The checks are shared lambdas, so without this trace a failure would not tell which entry it
    // belongs to.
    SCOPED_TRACE(c.keys);
    const auto r = prepare(c.keys);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    c.check(*r);
  }
  // Port 0 is not refused.
  const auto zero = prepare_hysteria(entry_record<HysteriaOption>("{name: h, server: s, port: 0, up: 1, down: 1}"),
                                     Context("hysteria").ctx);
  // The hysteria2 checks differ here: they refuse port 0 when there are no hop ports.
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->base.addr, "s:0");
}

// The entry passes the checks in prepare_hysteria, so the error comes from the build step. Its
// text has no ending in brackets, which tells it from the ECH and client certificate refusals.
TEST(HysteriaConstruct, EndsWithItsOwnStub) {
  EXPECT_EQ(refusal_of(build_hysteria(entry_record<HysteriaOption>("{name: h, server: s, port: 1, up: 1, down: 1}"),
                                      Context("hysteria").ctx)),
            "hysteria: outbound not built yet");
}

}  // namespace
}  // namespace vexa::outbound::hysteria
