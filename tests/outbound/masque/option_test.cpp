// MASQUE entries as written.
#include "outbound/masque/option.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/option_record.hpp"
#include "config/yaml_document.hpp"

namespace vexa::outbound::masque {
namespace {

using config::Node;

config::Decoded<MasqueOption> decode(const Node& entry) { return config::decode_option<MasqueOption>(entry); }
// Text that does not load fails the test, and an empty node is decoded in its place, so the caller
// still gets a result to look at.
config::Decoded<MasqueOption> decode(const std::string& text) {
  auto doc = config::load_yaml(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return decode(doc ? *doc : Node());
}

TEST(MasqueRecord, ReadsEntries) {
  struct Case {
    std::string entry;
    std::function<void(MasqueOption&)> want;  // changes to {m, s, 1}; unset: an error
    std::string error = {};
  };
  // A null key counts as present: name: ~ gives an empty name, where an entry without the key is
  // refused. Numbers are converted where that is possible, '32' to 32 and 1.9 to 1, but one that
  // does not fit is refused, not wrapped: 4294967296 is 2^32, which would otherwise become 0.
  const Case cases[] = {
      {"{name: m, server: s, port: 1}", [](MasqueOption&) {}},
      {"{name: m}", nullptr, "missing field `server`"},
      {"{server: s, port: 1}", nullptr, "missing field `name`"},
      {"{name: ~, server: s, port: ~}",
       [](MasqueOption& o) {
         o.name.clear();
         o.port = 0;
       }},
      {"{name: m, server: s, port: '1', cwnd: '32', mtu: -1280, sni: 1234, uri: ~}",
       [](MasqueOption& o) {
         o.cwnd = 32;
         o.mtu = -1280;
         o.sni = "1234";
       }},
      {"{name: m, server: s, port: 1, Private_Key: a, PUBLIC-KEY: b, ip: 172.16.0.2, ipv6: 'fd01::2', "
       "Congestion_Controller: bbr, udp: 1, remote-dns-resolve: true, dns: [1.1.1.1, 53]}",
       [](MasqueOption& o) {
         o.private_key = "a";
         o.public_key = "b";
         o.ip = "172.16.0.2";
         o.ipv6 = "fd01::2";
         o.congestion_controller = "bbr";
         o.udp = true;
         o.remote_dns_resolve = true;
         o.dns = {"1.1.1.1", "53"};
       }},
      {"{name: m, server: s, port: 1, dns: ~, cwnd: ~, udp: ~, ip: ~}", [](MasqueOption&) {}},
      {"{name: m, server: s, port: 1, cwnd: 1.9}", [](MasqueOption& o) { o.cwnd = 1; }},
      {"{name: m, server: s, port: 1, cwnd: x}", nullptr,
       "cannot parse as int: invalid syntax: invalid digit found in string"},
      {"{name: m, server: s, port: 1, sni: [a]}", nullptr, "expected type 'string', got unconvertible type 'slice'"},
      {"{name: m, server: s, port: 1, dns: {a: b}}", nullptr, "is not a slice, got 'map'"},
      // Unknown keys are dropped; the dialer keys are the common block's.
      {"{name: m, server: s, port: 1, spare: [1], interface-name: en0, routing-mark: 7, tfo: true}",
       [](MasqueOption& o) {
         o.basic.interface_name = "en0";
         o.basic.routing_mark = 7;
         o.basic.tfo = true;
       }},
      {"{name: m, server: s, port: 1, routing-mark: 4294967296}", nullptr, "value out of range for int32: 4294967296"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const auto got = decode(c.entry);
    if (!c.want) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().reason(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // The three required values, on which the row's function writes its changes. The whole record
    // is then compared, so a value that lands in the wrong field fails the row as well as a
    // missing one.
    MasqueOption want{.name = "m", .server = "s", .port = 1};
    c.want(want);
    EXPECT_TRUE(*got == want);
  }

  // The tag makes the last key a different YAML key with the same text, so the mapping can hold
  // both and the record has to notice the repeat. Another spelling of a key is treated otherwise:
  // there the later value wins.
  const auto twice =
      decode(Node::mapping({{Node::string("name"), Node::string("m")},
                            {Node::string("server"), Node::string("s")},
                            {Node::string("port"), Node::integer(1)},
                            {Node::string("congestion-controller"), Node::string("a")},
                            {Node::tagged("!t", Node::string("congestion-controller")), Node::string("b")}}));
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().reason(), "duplicate field `congestion-controller`");
  // An entry that is no mapping is refused as a whole, before a field is looked for.
  EXPECT_EQ(decode(Node::string("m")).error().reason(), "invalid type: string \"m\", expected struct MasqueOption");
}

}  // namespace
}  // namespace vexa::outbound::masque
