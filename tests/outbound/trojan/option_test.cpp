// The trojan record and its ss-opts block: what an entry's keys read into,
// and the texts that refuse an entry before any check of the constructor.
#include "outbound/trojan/option.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "outbound/entry_fixture.hpp"

namespace vexa::outbound::trojan {
namespace {

// Decodes trojan entries straight into TrojanOption, with no constructor check in between, and
// compares whole records or error texts. Each test starts from the same four required keys, as
// text in kRequired and as a record in required_only(), and states only what differs. The two must
// therefore change together, or the record comparisons fail for keys a test never touched.
const std::string kRequired = "name: t, server: trojan.example, port: 443, password: pw";

config::Decoded<TrojanOption> read(const config::Node& entry) { return config::decode_option<TrojanOption>(entry); }
// Adds the braces itself, so callers pass bare keys; whole mappings go through the node form
// above.
config::Decoded<TrojanOption> read(const std::string& keys) { return read(vexa::testing::yaml("{" + keys + "}")); }

TrojanOption required_only() {
  TrojanOption o;
  o.name = "t";
  o.server = "trojan.example";
  o.port = 443;
  o.password = "pw";
  return o;
}

TEST(TrojanRecord, EveryKeyReachesItsField) {
  // Key names match whatever their case and whether they use a dash or an underscore, as NAME,
  // Skip-Cert_Verify and METHOD show. Scalars are converted to the field's type: port '443'
  // becomes 443, the value 1 becomes true, and the password 12345 becomes text.
  const auto got = read(
      "NAME: t, Server: trojan.example, port: '443', password: pw, alpn: [h2], sni: s.example, Skip-Cert_Verify: 1,"
      " fingerprint: fp, certificate: c.pem, private-key: k.pem, udp: true, network: grpc,"
      " ech-opts: {enable: true, config: AQID}, reality-opts: {public-key: pk}, grpc-opts: {grpc-service-name: svc},"
      " ws-opts: {path: /ws}, ss-opts: {Enabled: true, METHOD: aes-256-gcm, password: 12345},"
      " client-fingerprint: chrome, kcp: {enable: true, snd_wnd: 64}, dialer-proxy: up, mptcp: true");
  ASSERT_TRUE(got.has_value()) << got.error().reason();
  TrojanOption want = required_only();
  want.alpn = std::vector<std::string>{"h2"};
  want.sni = "s.example";
  want.skip_cert_verify = true;
  want.fingerprint = "fp";
  want.certificate = "c.pem";
  want.private_key = "k.pem";
  want.udp = true;
  want.network = "grpc";
  want.ech_opts = options::EchOptionsDto{.enable = true, .config = "AQID"};
  want.reality_opts = options::RealityOptionsDto{.public_key = "pk"};
  want.grpc_opts = options::GrpcOptionsDto{.grpc_service_name = "svc"};
  want.ws_opts = options::WsOptionsDto{.path = "/ws"};
  want.ss_opts = TrojanSSOptsDto{.enabled = true, .method = "aes-256-gcm", .password = "12345"};
  want.client_fingerprint = "chrome";
  want.kcp = options::KcpClientDto{.enable = true, .snd_wnd = 64};
  want.basic.dialer_proxy = "up";
  want.basic.mptcp = true;
  // Compares the whole record, so a value landing in the wrong field fails as surely as one that
  // is lost.
  EXPECT_TRUE(*got == want);
}

// Beside the required keys, one more key (a later spelling of a key
// replaces the earlier one): the record it gives, from the required-only
// record changed by `want`.
TEST(TrojanRecord, NullsPresenceAndKeySpellings) {
  using Case = entry_test::RecordCase<TrojanOption>;
  // A null in a required key counts as present and gives an empty string or port 0, not a missing
  // field. For the optional keys a null is the same as leaving them out, while [] or {} sets them:
  // alpn becomes an empty list and ss-opts a block of defaults.
  const Case cases[] = {
      {"", [](TrojanOption&) {}},
      {"Name: ~, Password: ~", [](TrojanOption& o) { o.name = o.password = ""; }},
      {"Port: ~", [](TrojanOption& o) { o.port = 0; }},
      {"Password: 1234", [](TrojanOption& o) { o.password = "1234"; }},
      {"alpn: ~", [](TrojanOption&) {}},
      {"alpn: []", [](TrojanOption& o) { o.alpn = std::vector<std::string>{}; }},
      {"ss-opts: ~", [](TrojanOption&) {}},
      {"ss-opts: {}", [](TrojanOption& o) { o.ss_opts = TrojanSSOptsDto{}; }},
      {"ss-opts: {enabled: true}", [](TrojanOption& o) { o.ss_opts = TrojanSSOptsDto{.enabled = true}; }},
      // Keys the block does not know are dropped, whatever they hold.
      {"ss-opts: {cipher: x, plugin: !t y, method: ~}", [](TrojanOption& o) { o.ss_opts = TrojanSSOptsDto{}; }},
      {"kcp: ~", [](TrojanOption&) {}},
      {"kcp: {}", [](TrojanOption& o) { o.kcp = options::KcpClientDto{}; }},
      // Keys of other protocols mean nothing here.
      {"tls: false, h2-opts: {host: []}, http-opts: 1, alterId: 3", [](TrojanOption&) {}},
  };
  // The mapping is left open on purpose, so that each row's key can be added before it is closed.
  entry_test::check_record_cases<TrojanOption>("{" + kRequired, required_only(), cases);

  // A tagged null is a block of defaults, where a plain null is none.
  const config::Node plain = vexa::testing::yaml("{" + kRequired + "}");
  // The tagged null is put in as a node and not as text, so the entries are copied out of the
  // plain mapping and a new mapping is made from them.
  std::vector<config::NodeEntry> entries(plain.entries().begin(), plain.entries().end());
  entries.push_back({config::Node::string("ss-opts"), config::Node::tagged("!t", config::Node::null())});
  const auto tagged = read(config::Node::mapping(std::move(entries)));
  ASSERT_TRUE(tagged.has_value()) << tagged.error().reason();
  EXPECT_TRUE(tagged->ss_opts == TrojanSSOptsDto{});
}

TEST(TrojanRecord, Refusals) {
  // Missing fields are reported one at a time, and ahead of a bad value elsewhere: the fourth row
  // lacks a port and has an unreadable routing-mark, yet the port is named. A quoted 'true' is not
  // taken as a bool, although the integer 1 is. Port 65536 is one past the largest 16-bit value.
  const entry_test::EntryError cases[] = {
      {"{}", "missing field `name`"},
      {"{name: t, port: 1}", "missing field `server`"},
      {"{name: t, server: s, port: 1}", "missing field `password`"},
      {"{name: t, server: s, password: p, routing-mark: x}", "missing field `port`"},
      {"{" + kRequired + ", ss-opts: [a]}", "invalid type: sequence, expected struct TrojanSSOptsDto"},
      {"{" + kRequired + ", ss-opts: on}", "invalid type: string \"on\", expected struct TrojanSSOptsDto"},
      {"{" + kRequired + ", ss-opts: {enabled: 'true'}}", "expected type 'bool', got unconvertible type 'string'"},
      {"{" + kRequired + ", kcp: fast}", "invalid type: string \"fast\", expected struct KcpClientDto"},
      {"{" + kRequired + ", ws-opts: 1}", "invalid type: integer `1`, expected struct WsOptionsDto"},
      {"{" + kRequired + ", Port: 65536}", "value out of range for uint16: 65536"},
      {"{" + kRequired + ", tfo: [1]}", "expected type 'bool', got unconvertible type 'slice'"},
  };
  entry_test::expect_entry_errors<TrojanOption>(cases);
}

}  // namespace
}  // namespace vexa::outbound::trojan
