// WireGuard entries as written: the record and its AmneziaWG block.
#include "outbound/wireguard/option.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/option_record.hpp"
#include "config/yaml_document.hpp"

namespace vexa::outbound::wireguard {
namespace {

using config::Node;

// The closing brace is left off on purpose, so that decode() can append more keys before it closes
// the mapping.
const std::string kEntry = "{name: w, server: s, port: 1";

config::Decoded<WireGuardOption> decode(const Node& entry) { return config::decode_option<WireGuardOption>(entry); }
// Keys added to the minimal entry, or a whole entry in braces.
config::Decoded<WireGuardOption> decode(const std::string& keys) {
  // Text that starts with a brace stands as the whole entry; anything else is spliced in, so "mtu:
  // 5" becomes "{name: w, server: s, port: 1, mtu: 5}". Empty keys add no comma. A row such as
  // "[w]: x" starts with a bracket and is therefore still appended as a key.
  const std::string text = keys.starts_with("{") ? keys : kEntry + (keys.empty() ? "" : ", " + keys) + "}";
  auto doc = config::load_yaml(text);
  EXPECT_TRUE(doc.has_value()) << text;
  // EXPECT_TRUE does not stop the helper, so text that failed to load is replaced by a default
  // Node instead of reading an empty result.
  return decode(doc ? *doc : Node());
}

// These values must stay in step with kEntry and entry_with(), because the successful rows are
// compared with this record after their changes are applied.
WireGuardOption minimal() { return WireGuardOption{.name = "w", .server = "s", .port = 1}; }

Node tagged(Node value) { return Node::tagged("!t", std::move(value)); }
// The minimal entry with one more key, built by hand for what YAML text
// cannot write (tagged numbers, tagged keys).
Node entry_with(Node key, Node value) {
  // The extra pair is added next to the three required ones, not in place of them. A tagged `name`
  // or `port` key therefore meets the plain key already there, which is what the duplicate rows
  // rely on.
  return Node::mapping({{Node::string("name"), Node::string("w")},
                        {Node::string("server"), Node::string("s")},
                        {Node::string("port"), Node::integer(1)},
                        {std::move(key), std::move(value)}});
}

// The minimal record changed by `want`, or, without one, the refusal.
void expect_record(const config::Decoded<WireGuardOption>& got, const std::function<void(WireGuardOption&)>& want,
                   const std::string& error) {
  // An unset `want` selects the refusal branch, so a row that should succeed without changing
  // anything has to pass an empty lambda, not nullptr.
  if (!want) {
    // A failed ASSERT returns from this helper only. It keeps error() from being read on a
    // success, while the caller's loop goes on to its next row.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().reason(), error);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().message();
  WireGuardOption record = minimal();
  want(record);
  // The whole record is compared, so a value that lands in the wrong field fails too. The failure
  // prints no differing field; the caller's SCOPED_TRACE tells which row it was.
  EXPECT_TRUE(*got == record);
}

TEST(WireGuardRecord, ReadsEntries) {
  struct Case {
    std::string keys;
    std::function<void(WireGuardOption&)> want;  // changes to the minimal record; unset: an error
    std::string error = {};
  };
  const Case cases[] = {
      {"", [](WireGuardOption&) {}},
      {"{server: s}", nullptr, "missing field `name`"},
      {"{name: w, port: 1}", nullptr, "missing field `server`"},
      {"{name: ~, server: s, port: ~}",
       [](WireGuardOption& o) {
         // A null counts as present: name and port become empty text and 0, whereas the absent
         // keys in the two rows above are refused.
         o.name.clear();
         o.port = 0;
       }},
      {"{name: w, server: s, port: '51820', mtu: '1408', persistent-keepalive: -1}",
       [](WireGuardOption& o) {
         // Quoted decimal text is converted for integer fields. The next row goes one past the
         // uint16 limit of 65535 and must be refused, not wrapped to 0.
         o.port = 51820;
         o.mtu = 1408;
         o.persistent_keepalive = -1;
       }},
      {"{name: w, server: s, port: 65536}", nullptr, "value out of range for uint16: 65536"},
      {"mtu: 9223372036854775807, persistent-keepalive: '0x10'",
       [](WireGuardOption& o) {
         // The mtu is 2^63 - 1, the largest signed 64-bit value, and quoted hexadecimal text is
         // read by its prefix: '0x10' is 16.
         o.mtu = 9223372036854775807;
         o.persistent_keepalive = 16;
       }},
      {"Private_Key: 1234, PUBLIC-KEY: k, pre-shared-key: ~, ip: 10.0.0.2/24, ipv6: fd00::2",
       [](WireGuardOption& o) {
         // Case and underscores do not matter in keys, an unquoted number becomes text for a
         // string field, and a null pre-shared-key leaves its default. The address keeps its /24
         // as written.
         o.private_key = "1234";
         o.public_key = "k";
         o.ip = "10.0.0.2/24";
         o.ipv6 = "fd00::2";
       }},
      {"udp: 1, remote-dns-resolve: true, dns: [1.1.1.1, 53]",
       [](WireGuardOption& o) {
         // The integer 1 is accepted as true and the list entry 53 becomes text, yet the string
         // 'yes' two rows down is refused as a bool.
         o.udp = true;
         o.remote_dns_resolve = true;
         o.dns = {"1.1.1.1", "53"};
       }},
      {"dns: ~, mtu: ~, udp: ~", [](WireGuardOption&) {}},
      {"udp: 'yes'", nullptr, "expected type 'bool', got unconvertible type 'string'"},
      // Bytes are YAML integers of 0 to 255, nothing converted.
      {"reserved: [0, 1, 255]",
       [](WireGuardOption& o) {
         // 0 and 255 are the two ends of the range. The rows below refuse 256 and -1 instead of
         // wrapping them, and refuse '1' although mtu takes quoted numbers. Both a null and an
         // empty list equal the untouched record.
         o.reserved = {0, 1, 255};
       }},
      {"reserved: ~", [](WireGuardOption&) {}},
      {"reserved: []", [](WireGuardOption&) {}},
      {"reserved: [256]", nullptr, "invalid value: integer `256`, expected u8"},
      {"reserved: [1, -1]", nullptr, "invalid value: integer `-1`, expected u8"},
      {"reserved: ['1']", nullptr, "invalid type: string \"1\", expected u8"},
      {"reserved: [1.5]", nullptr, "invalid type: floating point `1.5`, expected u8"},
      {"reserved: [~]", nullptr, "invalid type: unit value, expected u8"},
      {"reserved: [[1]]", nullptr, "invalid type: sequence, expected u8"},
      {"reserved: 5", nullptr, "invalid type: integer `5`, expected a sequence"},
      {"reserved: '1,2,3'", nullptr, "invalid type: string \"1,2,3\", expected a sequence"},
      {"reserved: {a: 1}", nullptr, "invalid type: map, expected a sequence"},
      // Peers are kept as the dispatch handed them: keys normalised.
      {"peers: [{Public_Key: k, allowed-ips: [0.0.0.0/0]}, 2]",
       [](WireGuardOption& o) {
         // The expected peer is loaded from text whose keys are already in normal form. The bare 2
         // shows that elements are not checked to be mappings at this stage.
         o.peers = {*config::load_yaml("{public-key: k, allowed-ips: [0.0.0.0/0]}"), Node::integer(2)};
       }},
      {"peers: ~", [](WireGuardOption&) {}},
      {"peers: {a: 1}", nullptr, "invalid type: map, expected a sequence"},
      {"peers: x", nullptr, "invalid type: string \"x\", expected a sequence"},
      {"amnezia-wg-option: ~", [](WireGuardOption&) {}},
      {"amnezia-wg-option: {}", [](WireGuardOption& o) { o.amnezia_wg_option = AmneziaWgOption{}; }},
      {"Amnezia_WG_Option: {JMIN: 5, jc: '4', h1: 1234, i5: x, itime: -2, s4: 0x7, spare: [1]}",
       [](WireGuardOption& o) {
         // Inside the block keys are normalised and values converted as well: '4' is 4, 1234 is
         // text and 0x7 is 7. The unknown `spare` is dropped, even with a list as its value.
         // Designated initialisers must follow the struct's declaration order.
         o.amnezia_wg_option = AmneziaWgOption{.jc = 4, .jmin = 5, .s4 = 7, .h1 = "1234", .i5 = "x", .itime = -2};
       }},
      {"amnezia-wg-option: {h2: ~, s1: ~}", [](WireGuardOption& o) { o.amnezia_wg_option = AmneziaWgOption{}; }},
      {"amnezia-wg-option: [1]", nullptr, "invalid type: sequence, expected struct AmneziaWgOption"},
      {"amnezia-wg-option: on", nullptr, "invalid type: string \"on\", expected struct AmneziaWgOption"},
      {"amnezia-wg-option: {jc: [1]}", nullptr, "expected type 'int64', got unconvertible type 'slice'"},
      {"amnezia-wg-option: {h3: {a: b}}", nullptr, "expected type 'string', got unconvertible type 'map'"},
      // Keys of no field are the common dialer block's.
      {"interface-name: eth0, routing-mark: -1, dialer-proxy: d, spare: !t x", nullptr,
       "untagged and internally tagged enums do not support enum input"},
      {"interface-name: eth0, routing-mark: -1, dialer-proxy: d, ip-version: ipv6, spare: x",
       [](WireGuardOption& o) {
         // A plain unknown key such as `spare: x` is ignored here, while the row above shows that
         // the same key with a tagged value refuses the whole entry.
         o.basic.interface_name = "eth0";
         o.basic.routing_mark = -1;
         o.basic.dialer_proxy = "d";
         o.basic.ip_version = constant::DnsPrefer::Ipv6;
       }},
      {"[w]: x", nullptr, "invalid type: sequence, expected field identifier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    expect_record(decode(c.keys), c.want, c.error);
  }
  // This needs the Node overload, since the text overload would splice "[]" into the minimal entry
  // instead of decoding a bare sequence.
  EXPECT_EQ(decode(Node::sequence({})).error().reason(), "invalid type: sequence, expected struct WireGuardOption");
}

TEST(WireGuardRecord, TagsAndRepeatedKeys) {
  struct Case {
    Node key;
    Node value;
    std::function<void(WireGuardOption&)> want;
    std::string error = {};
  };
  // In the peers row the tag around the list goes but the one around the element stays, because
  // elements are kept as given. A tagged null leaves `reserved` at its default, yet makes the
  // amnezia-wg-option block present, unlike the plain null in ReadsEntries.
  const Case cases[] = {
      // Tags are looked through around the lists and each byte.
      {Node::string("reserved"), tagged(Node::sequence({Node::integer(1), tagged(Node::integer(2)), Node::integer(3)})),
       [](WireGuardOption& o) {
         o.reserved = {1, 2, 3};
       }},
      {Node::string("reserved"), tagged(Node::null()), [](WireGuardOption&) {}},
      {Node::string("peers"), tagged(Node::sequence({tagged(Node::integer(1))})),
       [](WireGuardOption& o) { o.peers = {tagged(Node::integer(1))}; }},
      // A tagged null is the block written out with no key.
      {Node::string("amnezia-wg-option"), tagged(Node::null()),
       [](WireGuardOption& o) { o.amnezia_wg_option = AmneziaWgOption{}; }},
      {Node::string("amnezia-wg-option"),
       Node::mapping({{Node::string("jc"), Node::integer(1)}, {tagged(Node::string("jc")), Node::integer(2)}}), nullptr,
       "duplicate field `jc`"},
      {tagged(Node::string("name")), Node::string("again"), nullptr, "duplicate field `name`"},
      {tagged(Node::string("port")), Node::integer(2), nullptr, "duplicate field `port`"},
      {Node::integer(5), Node::string("x"), nullptr, "invalid type: integer `5`, expected field identifier"},
  };
  for (const auto& c : cases) {
    // These rows have no YAML text of their own, so the trace is made from the debug form of both
    // nodes.
    SCOPED_TRACE(config::debug_text(c.key) + ": " + config::debug_text(c.value));
    expect_record(decode(entry_with(c.key, c.value)), c.want, c.error);
  }

  // A key the two spellings of which normalise alike is one key, the later
  // value at the earlier place.
  const auto twice = decode("persistent_keepalive: 5, Persistent-Keepalive: 7");
  ASSERT_TRUE(twice.has_value()) << twice.error().message();
  EXPECT_EQ(twice->persistent_keepalive, 7);
  // A tagged key on its own is accepted and fills its field, so the tag alone is no reason for
  // refusal.
  const auto repeated = decode(entry_with(tagged(Node::string("persistent-keepalive")), Node::integer(1)));
  ASSERT_TRUE(repeated.has_value()) << repeated.error().message();
  EXPECT_EQ(repeated->persistent_keepalive, 1);
  // Two plain spellings were merged above, but a tagged key is not merged with its plain twin.
  // Both reach the record, and neither 1 nor 2 wins: the entry is refused.
  const auto both = decode(Node::mapping({{Node::string("name"), Node::string("w")},
                                          {Node::string("server"), Node::string("s")},
                                          {Node::string("port"), Node::integer(1)},
                                          {Node::string("persistent-keepalive"), Node::integer(1)},
                                          {tagged(Node::string("persistent-keepalive")), Node::integer(2)}}));
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().reason(), "duplicate field `persistent-keepalive`");
}

}  // namespace
}  // namespace vexa::outbound::wireguard
