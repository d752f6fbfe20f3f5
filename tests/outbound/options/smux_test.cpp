// The `smux` block: what it decodes to and the checks an enabled one passes
// before its wrapper is built.
#include "outbound/options/smux.hpp"

#include <gtest/gtest.h>

#include "config/option_record.hpp"
#include "config/yaml_document.hpp"

namespace vexa::outbound::options {
namespace {

// Each block goes through the same path as an entry: YAML text to a node, the node to a
// SingMuxOptionDto, and that to checked settings.
TEST(SmuxBlock, DecodesEveryKeyAndChecksProtocolAndBrutal) {
  struct Case {
    std::string block;
    std::string want;  // the protocol code, or the refusal
  };
  // Without a protocol the code is 2, the same as for h2mux. Names match exactly: capitals are
  // refused, and so is a leading space, which stays visible in the message.
  const Case cases[] = {
      {"{enabled: true}", "2"},
      {"{enabled: true, protocol: h2mux}", "2"},
      {"{enabled: true, protocol: yamux, padding: true}", "1"},
      {"{enabled: true, protocol: smux}", "0"},
      {"{enabled: true, protocol: H2MUX}", "unknown protocol: H2MUX"},
      {"{enabled: true, protocol: ' smux'}", "unknown protocol:  smux"},
      {"{enabled: true, brutal-opts: {enabled: true}}",
       "singmux: brutal congestion control not implemented (Linux-only) [L-SINGMUX-BRUTAL-DEFERRED]"},
      {"{enabled: true, brutal-opts: {enabled: false, up: 100 Mbps, down: 1}}", "2"},
      {"{enabled: true, brutal-opts: ~}", "2"},
      {"{protocol: nope, brutal-opts: {enabled: true}}", "unknown protocol: nope"},  // the protocol first
      // The limits are read for their kind alone; keys in other spellings match.
      {"{Enabled: 1, max_streams: '8', Max-Connections: -1, min-streams: 2.5, statistic: 0}", "2"},
  };
  for (const auto& c : cases) {
    const auto node = config::load_yaml(c.block);
    ASSERT_TRUE(node.has_value()) << c.block;
    const auto block = config::decode_option<SingMuxOptionDto>(*node);
    ASSERT_TRUE(block.has_value()) << c.block << ": " << block.error().reason();
    // The check does not ask whether the block is enabled: the row with `protocol: nope` leaves
    // `enabled` out and is still refused.
    const auto checked = check_singmux(*block);
    // Success and refusal are both turned into text, so one column of the table can hold either.
    EXPECT_EQ(checked ? std::to_string(static_cast<int>(checked->protocol)) : checked.error().message(), c.want)
        << c.block;
  }
  // These fail while decoding, before check_singmux. The bool takes the integer 1 but not the
  // float 1.0 or a quoted word, and a limit does not take a bool.
  for (const char* refused : {"{enabled: 'true'}", "{enabled: 1.0}", "{max-streams: true}", "[enabled]"}) {
    const auto node = config::load_yaml(refused);
    EXPECT_FALSE(config::decode_option<SingMuxOptionDto>(*node).has_value()) << refused;
  }
  EXPECT_EQ(config::decode_option<SingMuxOptionDto>(*config::load_yaml("{enabled: 'true'}")).error().reason(),
            "expected type 'bool', got unconvertible type 'string'");
  const auto node = config::load_yaml("{enabled: true, padding: true, only-tcp: true, max-connections: 4}");
  const auto block = config::decode_option<SingMuxOptionDto>(*node);
  ASSERT_TRUE(block.has_value());
  // The limit is looked for in the decoded block, the two flags below in the settings that
  // check_singmux makes from it.
  EXPECT_EQ(block->max_connections, 4);
  const auto settings = check_singmux(*block);
  ASSERT_TRUE(settings.has_value());
  EXPECT_TRUE(settings->padding);
  EXPECT_TRUE(settings->only_tcp);
}

}  // namespace
}  // namespace vexa::outbound::options
