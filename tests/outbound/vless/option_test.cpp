// The vless record: what an entry's keys read into, and the texts that
// refuse an entry before any check of the constructor.
#include "outbound/vless/option.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "outbound/entry_fixture.hpp"

namespace vexa::outbound::vless {
namespace {

const std::string kRequired = "name: v, server: vless.example, port: 443, uuid: u-1";

config::Decoded<VlessOption> read(const std::string& keys) {
  return config::decode_option<VlessOption>(vexa::testing::yaml("{" + keys + "}"));
}

VlessOption required_only() {
  VlessOption o;
  o.name = "v";
  o.server = "vless.example";
  o.port = 443;
  o.uuid = "u-1";
  return o;
}

// Every key of the record, spelled as entries write them, lands in its own
// field; the weak readers turn numbers and texts into the field's kind.
TEST(VlessRecord, EveryKeyReachesItsField) {
  const auto got = read(
      "Name: v, SERVER: vless.example, port: '443', UUID: u-1, flow: xtls-rprx-vision, tls: 1, alpn: [h2],"
      " udp: true, packet_addr: 1, xudp: true, Packet_Encoding: packetaddr, encryption: none, network: xhttp,"
      " ech-opts: {enable: true, config: AQID}, reality-opts: {public-key: pk, short-id: 12}, http-opts: {},"
      " h2-opts: {host: [h.example]}, grpc-opts: {grpc-service-name: svc}, ws-opts: {path: /ws},"
      " xhttp-opts: {mode: packet-up, download-settings: {server: d.example}}, skip_cert_verify: true,"
      " fingerprint: fp, certificate: c.pem, private-key: k.pem, servername: 7, client-fingerprint: chrome,"
      " tfo: 1, routing-mark: 9");
  ASSERT_TRUE(got.has_value()) << got.error().reason();
  VlessOption want = required_only();
  want.flow = "xtls-rprx-vision";
  want.tls = true;
  want.alpn = std::vector<std::string>{"h2"};
  want.udp = true;
  want.packet_addr = true;
  want.xudp = true;
  want.packet_encoding = "packetaddr";
  want.encryption = "none";
  want.network = "xhttp";
  want.ech_opts = options::EchOptionsDto{.enable = true, .config = "AQID"};
  want.reality_opts = options::RealityOptionsDto{.public_key = "pk", .short_id = "12"};
  want.http_opts = true;
  want.h2_opts = options::Http2OptionsDto{.host = {"h.example"}};
  want.grpc_opts = options::GrpcOptionsDto{.grpc_service_name = "svc"};
  want.ws_opts = options::WsOptionsDto{.path = "/ws"};
  want.xhttp_opts = options::XhttpOptionsDto{
      .mode = "packet-up", .download_settings = options::XhttpDownloadSettingsDto{.server = "d.example"}};
  want.skip_cert_verify = true;
  want.fingerprint = "fp";
  want.certificate = "c.pem";
  want.private_key = "k.pem";
  want.servername = "7";
  want.client_fingerprint = "chrome";
  want.basic.tfo = true;
  want.basic.routing_mark = 9;
  EXPECT_TRUE(*got == want);
}

// Beside the required keys, one more key: the record it gives, from the
// required-only record changed by `want`.
TEST(VlessRecord, NullsPresenceAndKeySpellings) {
  struct Case {
    std::string keys;
    std::function<void(VlessOption&)> want;
  };
  const Case cases[] = {
      {"", [](VlessOption&) {}},
      // Null counts as written: empty text or 0, and nothing missing.
      {"Name: ~, Server: ~, UUID: ~",
       [](VlessOption& o) {
         o.name = "";
         o.server = "";
         o.uuid = "";
       }},
      {"Port: ~", [](VlessOption& o) { o.port = 0; }},
      {"alpn: ~", [](VlessOption&) {}},
      {"alpn: []", [](VlessOption& o) { o.alpn = std::vector<std::string>{}; }},
      // http-opts keeps only whether something other than null was written.
      {"http-opts: ~", [](VlessOption&) {}},
      {"http-opts: {}", [](VlessOption& o) { o.http_opts = true; }},
      {"http-opts: [x]", [](VlessOption& o) { o.http_opts = true; }},
      {"http-opts: text", [](VlessOption& o) { o.http_opts = true; }},
      {"xhttp-opts: ~", [](VlessOption&) {}},
      {"flow: 1234", [](VlessOption& o) { o.flow = "1234"; }},
      // Keys of other protocols are no error, and mean nothing.
      {"password: p, sni: s.example, alterId: 1, kcp: {}", [](VlessOption&) {}},
      {"ip-version: ipv6, interface-name: wan",
       [](VlessOption& o) {
         o.basic.ip_version = constant::DnsPrefer::Ipv6;
         o.basic.interface_name = "wan";
       }},
  };
  for (const auto& c : cases) {
    const auto got = read(kRequired + (c.keys.empty() ? "" : ", " + c.keys));
    ASSERT_TRUE(got.has_value()) << c.keys << ": " << got.error().reason();
    VlessOption want = required_only();
    c.want(want);
    EXPECT_TRUE(*got == want) << c.keys;
  }
  // A tagged null is the block with all its defaults (a tag on a written
  // scalar would make it a text, so the entry is built by hand).
  auto text = [](std::string_view t) { return config::Node::string(t); };
  const config::Node entry = config::Node::mapping({
      {text("name"), text("v")},
      {text("server"), text("vless.example")},
      {text("port"), text("443")},
      {text("uuid"), text("u-1")},
      {text("xhttp-opts"), config::Node::tagged("!t", config::Node::null())},
  });
  const auto tagged = config::decode_option<VlessOption>(entry);
  ASSERT_TRUE(tagged.has_value()) << tagged.error().reason();
  EXPECT_TRUE(tagged->xhttp_opts == options::XhttpOptionsDto{});
}

TEST(VlessRecord, Refusals) {
  struct Case {
    std::string entry;
    std::string error;
  };
  const Case cases[] = {
      {"{}", "missing field `name`"},
      {"{name: v, port: 1}", "missing field `server`"},
      {"{name: v, server: s, port: 1}", "missing field `uuid`"},
      {"{name: v, server: s, uuid: u}", "missing field `port`"},
      {"{" + kRequired + ", Port: 70000}", "value out of range for uint16: 70000"},
      {"{" + kRequired + ", tls: 'true'}", "expected type 'bool', got unconvertible type 'string'"},
      {"{" + kRequired + ", xhttp-opts: [a]}", "invalid type: sequence, expected struct XhttpOptionsDto"},
      {"{" + kRequired + ", xhttp-opts: {download-settings: {port: x}}}",
       "cannot parse as int: invalid syntax: invalid digit found in string"},
      {"{" + kRequired + ", reality-opts: 1}", "invalid type: integer `1`, expected struct RealityOptionsDto"},
      {"{" + kRequired + ", extra: !t x}", "untagged and internally tagged enums do not support enum input"},
      {"[" + kRequired + "]", "invalid type: sequence, expected struct VlessOption"},
  };
  for (const auto& c : cases) {
    const auto got = config::decode_option<VlessOption>(vexa::testing::yaml(c.entry));
    ASSERT_FALSE(got.has_value()) << c.entry;
    EXPECT_EQ(got.error().reason(), c.error) << c.entry;
  }
}

}  // namespace
}  // namespace vexa::outbound::vless
