// The common dialer block, read from the keys a record leaves over.
#include "outbound/options/basic_option.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/option_record.hpp"
#include "config/yaml_document.hpp"

namespace vexa::outbound::options {
namespace {

// The smallest record that carries the block.
struct PlainOption {
  std::string name;
  BasicOption basic;
};

}  // namespace
}  // namespace vexa::outbound::options

namespace vexa::config {
// The specialisation must stand in the namespace of Decode, so the block is closed and reopened
// around it, and it must come before the first decode_option<PlainOption>(), which would otherwise
// use the general template.
template <>
struct Decode<outbound::options::PlainOption> {
  static Decoded<outbound::options::PlainOption> read(const Node& n, const DecodeContext& c) {
    using R = outbound::options::PlainOption;
    // The field table is built on the first call and shared by later ones. The record takes name
    // itself, and the keys it does not claim go to BasicOption::deserialize.
    static const OptionFields<R> fields = OptionFields<R>("PlainOption")
                                              .field("name", &R::name)
                                              .required()
                                              .leftover(&R::basic, &outbound::options::BasicOption::deserialize);
    return fields.read(n, c);
  }
};
}  // namespace vexa::config

namespace vexa::outbound::options {
namespace {

// The block as "tfo mptcp if=<name> mark=<n> ip=<code> via=<proxy>".
std::string shown(const BasicOption& b) {
  // ip_version is printed as its number, so the expected strings depend on the values of the enum:
  // 1 for ipv4, 2 for ipv6, 3 for ipv4-prefer, 4 for ipv6-prefer, and 0 when none of them is
  // named.
  return std::string(b.tfo ? "tfo " : "") + (b.mptcp ? "mptcp " : "") + "if=" + b.interface_name +
         " mark=" + std::to_string(b.routing_mark) + " ip=" + std::to_string(static_cast<int>(b.ip_version)) +
         " via=" + b.dialer_proxy;
}

config::Decoded<PlainOption> read(const std::string& keys) {
  auto doc = config::load_yaml("{name: p" + std::string(keys.empty() ? "" : ", ") + keys + "}");
  EXPECT_TRUE(doc) << doc.error().message();
  return config::decode_option<PlainOption>(*doc);
}

TEST(BasicOption, ReadsItsSixKeysFromTheLeftovers) {
  struct Case {
    std::string keys;
    std::string want;
  };
  // An ip-version that is not recognised is no error and gives 0. Case does not matter, spaces do:
  // IPv6-Prefer is 4 but ' ipv4' is 0. A plain 4 is taken as text, not as a code, and so is 0 too.
  // The mark is signed 32-bit, may be a hex string ('0xff' is 255) and loses its fraction, 7.9
  // becoming 7.
  const std::vector<Case> cases = {
      {"", "if= mark=0 ip=0 via="},
      {"tfo: 1, mptcp: true", "tfo mptcp if= mark=0 ip=0 via="},
      {"tfo: 0, mptcp: ~", "if= mark=0 ip=0 via="},
      {"interface-name: 0", "if=0 mark=0 ip=0 via="},
      {"interface-name: ~, dialer-proxy: ~, ip-version: ~, routing-mark: ~", "if= mark=0 ip=0 via="},
      {"Interface_Name: eth0, Dialer_Proxy: relay", "if=eth0 mark=0 ip=0 via=relay"},
      {"routing-mark: '0xff'", "if= mark=255 ip=0 via="},
      {"routing-mark: -1", "if= mark=-1 ip=0 via="},
      {"routing-mark: '-2147483648'", "if= mark=-2147483648 ip=0 via="},
      {"routing-mark: 2147483647", "if= mark=2147483647 ip=0 via="},
      {"routing-mark: 7.9", "if= mark=7 ip=0 via="},
      {"ip-version: IPv6-Prefer", "if= mark=0 ip=4 via="},
      {"ip_version: ipv4", "if= mark=0 ip=1 via="},
      {"ip-version: ipv6", "if= mark=0 ip=2 via="},
      {"ip-version: ipv4-prefer", "if= mark=0 ip=3 via="},
      {"ip-version: ipv5", "if= mark=0 ip=0 via="},
      {"ip-version: ''", "if= mark=0 ip=0 via="},
      {"ip-version: ' ipv4'", "if= mark=0 ip=0 via="},
      {"ip-version: 4", "if= mark=0 ip=0 via="},
      {"unknown: [1, {a: b}], other: x", "if= mark=0 ip=0 via="},
  };
  for (const auto& c : cases) {
    const auto r = read(c.keys);
    ASSERT_TRUE(r) << c.keys << ": " << r.error().reason();
    EXPECT_EQ(shown(r->basic), c.want) << c.keys;
  }
}

TEST(BasicOption, Refusals) {
  struct Case {
    std::string keys;
    std::string want;
  };
  // The same value fails in two ways: 4294967295 as a number is refused for its range, and in
  // quotes it fails as text that does not parse. A bool may be written 1 or 0, as the test above
  // shows, but not 'true' in quotes or 1.0.
  const std::vector<Case> cases = {
      {"tfo: 'true'", "expected type 'bool', got unconvertible type 'string'"},
      {"mptcp: 1.0", "expected type 'bool', got unconvertible type 'number'"},
      {"tfo: {}", "expected type 'bool', got unconvertible type 'map'"},
      {"routing-mark: 4294967295", "value out of range for int32: 4294967295"},
      {"routing-mark: '4294967295'", "cannot parse as int: value out of range: 4294967295"},
      {"routing-mark: true", "expected type 'int32', got unconvertible type 'bool'"},
      {"interface-name: true", "expected type 'string', got unconvertible type 'bool'"},
      {"ip-version: [ipv4]", "expected type 'string', got unconvertible type 'slice'"},
      {"dialer-proxy: {}", "expected type 'string', got unconvertible type 'map'"},
      {"tfo: true, !t tfo: false", "duplicate field `tfo`"},
      {"dialer-proxy: !t x", "untagged and internally tagged enums do not support enum input"},
      // The first bad key in document order is the one reported.
      {"routing-mark: x, tfo: []", "cannot parse as int: invalid syntax: invalid digit found in string"},
  };
  for (const auto& c : cases) {
    const auto r = read(c.keys);
    EXPECT_EQ(r ? std::string("loaded") : r.error().reason(), c.want) << c.keys;
  }
  // The record's own checks come first.
  auto doc = config::load_yaml("{tfo: []}");
  EXPECT_EQ(config::decode_option<PlainOption>(*doc).error().reason(), "missing field `name`");
}

TEST(BasicOption, LeavesTheKeysItDoesNotKnow) {
  auto doc = config::load_yaml("{tfo: true, a: 1, routing-mark: 3, b: 2}");
  ASSERT_TRUE(doc);
  config::Leftovers list(*doc);
  // Marks the four entries as left over, as a record without fields of its own would.
  // deserialize() then takes entries 0 and 2, tfo and routing-mark, out of the list and leaves 1
  // and 3.
  for (std::size_t i = 0; i < doc->entries().size(); ++i) list.keep(i);
  auto block = BasicOption::deserialize(list, config::DecodeContext());
  ASSERT_TRUE(block);
  EXPECT_EQ(shown(*block), "tfo if= mark=3 ip=0 via=");
  std::vector<std::string> left;
  // Returning false tells the list that the key was not taken, so this pass only looks and the
  // size is still 2 afterwards.
  EXPECT_FALSE(list.visit([&](std::string_view key, const config::Node&) -> config::Leftovers::Taken {
    left.emplace_back(key);
    return false;
  }));
  EXPECT_EQ(left, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(list.size(), 2u);
}

}  // namespace
}  // namespace vexa::outbound::options
