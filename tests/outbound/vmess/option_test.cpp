// The vmess record: what an entry's keys read into, and the texts that
// refuse an entry before any check of the constructor.
#include "outbound/vmess/option.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "outbound/entry_fixture.hpp"

namespace vexa::outbound::vmess {
namespace {

const std::string kRequired = "name: v, server: vmess.example, port: 443, uuid: u-1, alterId: 0, cipher: auto";

config::Decoded<VmessOption> read(const std::string& keys) {
  return config::decode_option<VmessOption>(vexa::testing::yaml("{" + keys + "}"));
}

VmessOption required_only() {
  VmessOption o;
  o.name = "v";
  o.server = "vmess.example";
  o.port = 443;
  o.uuid = "u-1";
  o.cipher = "auto";
  return o;
}

// Every key of the record, spelled as entries write them, lands in its own
// field; the weak readers turn numbers and texts into the field's kind.
TEST(VmessRecord, EveryKeyReachesItsField) {
  const auto got = read(
      "Name: v, SERVER: vmess.example, port: '443', UUID: u-1, AlterId: 0, Cipher: 7, udp: 1, network: ws, tls: true,"
      " alpn: [h2, 'http/1.1'], skip_cert_verify: true, fingerprint: fp, certificate: c.pem, private_key: k.pem,"
      " servername: sni.example, ech-opts: {enable: true, config: AQID}, reality-opts: {public-key: pk, short-id: ab},"
      " http-opts: {}, h2-opts: {host: [h.example], path: /h2}, grpc-opts: {grpc-service-name: svc},"
      " ws-opts: {path: /ws, headers: {Host: w.example}}, packet-addr: true, xudp: 1, packet-encoding: xudp,"
      " global-padding: true, authenticated-length: true, client-fingerprint: chrome, interface-name: eth1,"
      " routing-mark: -3");
  ASSERT_TRUE(got.has_value()) << got.error().reason();
  VmessOption want = required_only();
  want.cipher = "7";
  want.udp = true;
  want.network = "ws";
  want.tls = true;
  want.alpn = std::vector<std::string>{"h2", "http/1.1"};
  want.skip_cert_verify = true;
  want.fingerprint = "fp";
  want.certificate = "c.pem";
  want.private_key = "k.pem";
  want.servername = "sni.example";
  want.ech_opts = options::EchOptionsDto{.enable = true, .config = "AQID"};
  want.reality_opts = options::RealityOptionsDto{.public_key = "pk", .short_id = "ab"};
  want.http_opts = true;
  want.h2_opts = options::Http2OptionsDto{.host = {"h.example"}, .path = "/h2"};
  want.grpc_opts = options::GrpcOptionsDto{.grpc_service_name = "svc"};
  want.ws_opts = options::WsOptionsDto{.path = "/ws", .headers = {{"host", "w.example"}}};
  want.packet_addr = true;
  want.xudp = true;
  want.packet_encoding = "xudp";
  want.global_padding = true;
  want.authenticated_length = true;
  want.client_fingerprint = "chrome";
  want.basic.interface_name = "eth1";
  want.basic.routing_mark = -3;
  EXPECT_TRUE(*got == want);
}

// Beside the required keys, one more key (a later spelling of a key
// replaces the earlier one): the record it gives, from the required-only
// record changed by `want`.
TEST(VmessRecord, NullsPresenceAndKeySpellings) {
  using Case = entry_test::RecordCase<VmessOption>;
  const Case cases[] = {
      {"", [](VmessOption&) {}},
      // Null counts as written: empty text or 0, and nothing missing.
      {"Name: ~", [](VmessOption& o) { o.name = ""; }},
      {"Port: ~", [](VmessOption& o) { o.port = 0; }},
      {"ALTERID: ~", [](VmessOption&) {}},
      {"ALTERID: '7'", [](VmessOption& o) { o.alterid = 7; }},
      {"alpn: ~", [](VmessOption&) {}},
      {"alpn: []", [](VmessOption& o) { o.alpn = std::vector<std::string>{}; }},
      // http-opts keeps only whether something other than null was written.
      {"http-opts: ~", [](VmessOption&) {}},
      {"http-opts: {method: GET}", [](VmessOption& o) { o.http_opts = true; }},
      {"http-opts: 0", [](VmessOption& o) { o.http_opts = true; }},
      {"http-opts: [x]", [](VmessOption& o) { o.http_opts = true; }},
      {"http-opts: ''", [](VmessOption& o) { o.http_opts = true; }},
      {"ws-opts: ~", [](VmessOption&) {}},
      {"ws-opts: {}", [](VmessOption& o) { o.ws_opts = options::WsOptionsDto{}; }},
      {"reality-opts: {}", [](VmessOption& o) { o.reality_opts = options::RealityOptionsDto{}; }},
      {"Packet_Encoding: packetaddr", [](VmessOption& o) { o.packet_encoding = "packetaddr"; }},
      // Keys no part of the record knows mean nothing.
      {"mux: {enabled: true}, alter_id: 5, tls-opts: 1", [](VmessOption&) {}},
      {"tfo: 1, ip-version: ipv6",
       [](VmessOption& o) {
         o.basic.tfo = true;
         o.basic.ip_version = constant::DnsPrefer::Ipv6;
       }},
  };
  entry_test::check_record_cases<VmessOption>("{" + kRequired, required_only(), cases);
}

TEST(VmessRecord, Refusals) {
  const entry_test::EntryError cases[] = {
      {"{}", "missing field `name`"},
      {"{name: v, server: s, uuid: u, alterId: 0, cipher: auto}", "missing field `port`"},
      {"{server: s, uuid: u, alterId: 0, cipher: auto}", "missing field `name`"},
      // Only the one spelling folds to the record's key.
      {"{name: v, server: s, port: 1, uuid: u, alter_id: 0, cipher: auto}", "missing field `alterid`"},
      {"{name: v, server: s, port: 1, uuid: u, alter-id: 0, cipher: auto}", "missing field `alterid`"},
      // The required keys are checked before the common dialer block is read.
      {"{name: v, server: s, port: 1, uuid: u, alterId: 0, routing-mark: 4294967295}", "missing field `cipher`"},
      {"{" + kRequired + ", routing-mark: 4294967295}", "value out of range for int32: 4294967295"},
      {"{" + kRequired + ", Port: 70000}", "value out of range for uint16: 70000"},
      {"{" + kRequired + ", ALTERID: x}", "cannot parse as int: invalid syntax: invalid digit found in string"},
      {"{" + kRequired + ", mux: !t x}", "untagged and internally tagged enums do not support enum input"},
      {"{" + kRequired + ", ws-opts: [a]}", "invalid type: sequence, expected struct WsOptionsDto"},
      {"{" + kRequired + ", udp: yes}", "expected type 'bool', got unconvertible type 'string'"},
      {"[" + kRequired + "]", "invalid type: sequence, expected struct VmessOption"},
  };
  entry_test::expect_entry_errors<VmessOption>(cases);
}

}  // namespace
}  // namespace vexa::outbound::vmess
