// The transport blocks: ws-opts with its strict header map, grpc-opts and
// h2-opts.
#include <gtest/gtest.h>

#include <array>

#include "block_cases.hpp"
#include "outbound/options/grpc.hpp"
#include "outbound/options/ws.hpp"

namespace vexa::outbound::options {
namespace {

using block_test::yaml;

// A null under a tag still makes a block, while a plain null leaves it absent. A null inside the
// block leaves that field at its default.
TEST(WsOptionsBlock, ReadsAsWritten) {
  using Case = block_test::BlockCase<WsOptionsDto>;
  // The block's own fields convert loosely and the header map does not: `path: 8080` becomes
  // "8080" and the quoted "2048" becomes a number, but a header value of 5, true or null is
  // refused. The largest int32 is 2147483647, so 2147483648 is the first value out of range. An
  // unquoted `yes` is a string here and no bool.
  const std::array cases = {
      Case{yaml("~"), std::nullopt},
      Case{yaml("{}"), WsOptionsDto{}},
      Case{block_test::tagged_null(), WsOptionsDto{}},
      Case{yaml("!t {path: /p}"), WsOptionsDto{.path = "/p"}},
      Case{yaml("{path: ~, headers: ~}"), WsOptionsDto{}},
      Case{yaml("{path: 8080}"), WsOptionsDto{.path = "8080"}},
      Case{yaml("{max-early-data: \"2048\", early-data-header-name: Sec-WebSocket-Protocol}"),
           WsOptionsDto{.max_early_data = 2048, .early_data_header_name = "Sec-WebSocket-Protocol"}},
      Case{yaml("{v2ray-http-upgrade: 1, V2ray_Http_Upgrade_Fast_Open: true}"),
           WsOptionsDto{.v2ray_http_upgrade = true, .v2ray_http_upgrade_fast_open = true}},
      // Header names come normalised like every key of the entry; values
      // are kept as written.
      Case{yaml("{headers: {Host: Example.COM, X_Custom_Header: 'a b'}}"),
           WsOptionsDto{.headers = {{"host", "Example.COM"}, {"x-custom-header", "a b"}}}},
      // A tag around the map hides its keys from normalisation; the tag
      // itself means nothing.
      Case{yaml("{headers: !t {Host: a, host: b}}"), WsOptionsDto{.headers = {{"Host", "a"}, {"host", "b"}}}},
      // `ed` is another program's spelling: ignored, it sets nothing.
      Case{yaml("{ed: 2048, path: /}"), WsOptionsDto{.path = "/"}},
      Case{yaml("[]"), std::nullopt, "invalid type: sequence, expected struct WsOptionsDto"},
      Case{yaml("{headers: [a]}"), std::nullopt, "invalid type: sequence, expected a map"},
      Case{yaml("{headers: a}"), std::nullopt, "invalid type: string \"a\", expected a map"},
      Case{yaml("{headers: {x: 5}}"), std::nullopt, "invalid type: integer `5`, expected a string"},
      Case{yaml("{headers: {x: ~}}"), std::nullopt, "invalid type: unit value, expected a string"},
      Case{yaml("{headers: {x: true}}"), std::nullopt, "invalid type: boolean `true`, expected a string"},
      Case{yaml("{headers: {x: {y: z}}}"), std::nullopt, "invalid type: map, expected a string"},
      Case{yaml("{headers: {5: x}}"), std::nullopt, "invalid type: integer `5`, expected a string"},
      Case{yaml("{max-early-data: 2147483648}"), std::nullopt, "value out of range for int32: 2147483648"},
      Case{yaml("{v2ray-http-upgrade: yes}"), std::nullopt, "expected type 'bool', got unconvertible type 'string'"},
  };
  // The name is the key the block stands under in an entry.
  block_test::check_block_cases<WsOptionsDto>("ws-opts", cases);
}

// The nodes are built by hand so that tags can sit on a key, on a value and on the whole map at
// once.
TEST(TextMap, TagsAroundKeysAndValuesMeanNothing) {
  const config::Node map = config::Node::mapping({
      {config::Node::tagged("!k", config::Node::string("a")), config::Node::tagged("!v", config::Node::string("1"))},
      {config::Node::string("b"), config::Node::string("2")},
      {config::Node::string("a"), config::Node::string("3")},
  });
  const auto got = read_text_map(config::Node::tagged("!m", map), config::DecodeContext());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The key "a" comes twice, first under a tag with "1" and then plain with "3". The tag does not
  // make it a different key, so the later value wins and two entries remain.
  EXPECT_EQ(*got, (TextMap{{"a", "3"}, {"b", "2"}}));
  // A tagged null is no text, as a value or as a key.
  const config::Node null_value = config::Node::mapping({{config::Node::string("a"), block_test::tagged_null()}});
  // The tag is looked through and the null below it is found, so the reason is the same as for a
  // plain null.
  EXPECT_EQ(read_text_map(null_value, config::DecodeContext()).error().reason(),
            "invalid type: unit value, expected a string");
  // Keys are read by a function of their own, which has to be as strict as the one for values.
  EXPECT_EQ(read_text_key(block_test::tagged_null(), config::DecodeContext()).error().reason(),
            "invalid type: unit value, expected a string");
}

// The name is compared without regard to case because a tagged header map keeps its keys as
// written, so `Host` can arrive in capitals.
TEST(WsHostHeader, FirstHostInAnyCaseEvenEmpty) {
  EXPECT_EQ(ws_host_header(WsOptionsDto{}), std::nullopt);
  // The whole name has to match; "x-host" and "hosts" only contain it.
  EXPECT_EQ(ws_host_header(WsOptionsDto{.headers = {{"x-host", "a"}, {"hosts", "b"}}}), std::nullopt);
  EXPECT_EQ(ws_host_header(WsOptionsDto{.headers = {{"HOST", "a.example"}, {"x", "y"}}}), "a.example");
  // An empty value is still a match, so the search ends at `Host` and does not go on to `host`.
  // Callers can thus tell an empty header from a missing one, which gives nullopt.
  EXPECT_EQ(ws_host_header(WsOptionsDto{.headers = {{"Host", ""}, {"host", "b"}}}), "");
}

// The keys need their full names: `service-name` without the `grpc-` in front is ignored like any
// unknown key, and the service name stays empty.
TEST(GrpcOptionsBlock, ReadsAsWritten) {
  using Case = block_test::BlockCase<GrpcOptionsDto>;
  // For the numbers, 2.5 is cut to 2, the quoted "0x10" is read as 16 and -1 stays negative; no
  // range is checked at this step. A unit is not understood, so "30s" is refused and not read as
  // 30 seconds.
  const std::array cases = {
      Case{yaml("~"), std::nullopt},
      Case{yaml("{}"), GrpcOptionsDto{}},
      Case{block_test::tagged_null(), GrpcOptionsDto{}},
      Case{yaml("{grpc-service-name: svc, grpc_user_agent: ua, ping-interval: \"30\"}"),
           GrpcOptionsDto{.grpc_service_name = "svc", .grpc_user_agent = "ua", .ping_interval = 30}},
      // Numbers are kept as read: negative, truncated, in any base.
      Case{yaml("{max-streams: -1, min-streams: 2.5, max-connections: \"0x10\"}"),
           GrpcOptionsDto{.max_connections = 16, .min_streams = 2, .max_streams = -1}},
      Case{yaml("{service-name: svc}"), GrpcOptionsDto{}},
      Case{yaml("{grpc-service-name: ~, ping-interval: ~}"), GrpcOptionsDto{}},
      Case{yaml("5"), std::nullopt, "invalid type: integer `5`, expected struct GrpcOptionsDto"},
      Case{yaml("{ping-interval: [1]}"), std::nullopt, "expected type 'int64', got unconvertible type 'slice'"},
      Case{yaml("{ping-interval: 30s}"), std::nullopt,
           "cannot parse as int: invalid syntax: invalid digit found in string"},
  };
  // A refusal here comes from reading the block alone; the pool limits are worked out later from
  // the values kept.
  block_test::check_block_cases<GrpcOptionsDto>("grpc-opts", cases);
}

// An empty block is accepted here although h2 needs a host. That rule belongs to check_h2_opts,
// which sees the decoded block.
TEST(Http2OptionsBlock, ReadsAsWritten) {
  using Case = block_test::BlockCase<Http2OptionsDto>;
  // `host` must be a list, and a single string is not wrapped into one. Its items convert like
  // other text fields: in [a, ~, 7] the null becomes an empty string that keeps its place, and 7
  // becomes "7".
  const std::array cases = {
      Case{yaml("~"), std::nullopt},
      Case{yaml("{}"), Http2OptionsDto{}},
      Case{block_test::tagged_null(), Http2OptionsDto{}},
      Case{yaml("{host: [a.example], path: 5}"), Http2OptionsDto{.host = {"a.example"}, .path = "5"}},
      Case{yaml("{host: ~}"), Http2OptionsDto{}},
      Case{yaml("{host: [a, ~, 7]}"), Http2OptionsDto{.host = {"a", "", "7"}}},
      Case{yaml("{host: a.example}"), std::nullopt, "is not a slice, got 'string'"},
      Case{yaml("[a]"), std::nullopt, "invalid type: sequence, expected struct Http2OptionsDto"},
  };
  block_test::check_block_cases<Http2OptionsDto>("h2-opts", cases);
}

}  // namespace
}  // namespace vexa::outbound::options
