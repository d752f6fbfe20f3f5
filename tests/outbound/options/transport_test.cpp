/*
 * Checks the small steps between a decoded transport block and the carrier that uses it: finding
 * the network by name, filling in for an absent WebSocket block, requiring a host for h2, and
 * working out pool limits for gRPC. The gRPC pieces meet in build_gun_transport, which takes the
 * dial settings and an optional block and returns a connector with its limits. Absent blocks are
 * tested beside given ones, because an entry may name a network and leave its block out.
 */
#include "outbound/options/transport.hpp"

#include <gtest/gtest.h>

#include "build_context_fixture.hpp"
#include "outbound/options/stream_network.hpp"

namespace vexa::outbound::options {
namespace {

using block_test::Context;

// An entry without a network runs over TCP, so the empty name is valid.
TEST(StreamNetwork, NamedExactly) {
  using enum StreamNetwork;
  EXPECT_EQ(find_stream_network(""), Tcp);
  EXPECT_EQ(find_stream_network("tcp"), Tcp);
  EXPECT_EQ(find_stream_network("ws"), Ws);
  EXPECT_EQ(find_stream_network("grpc"), Grpc);
  EXPECT_EQ(find_stream_network("h2"), H2);
  EXPECT_EQ(find_stream_network("xhttp"), Xhttp);
  // Nothing is trimmed or folded to small letters, and near names like "gun" or "http" are not
  // taken as other spellings.
  for (const auto text : {"WS", "gun", "http", " tcp", "tcp "})
    EXPECT_EQ(find_stream_network(text), std::nullopt) << text;
}

TEST(WsTransport, TheBlockOrItsEmptyValue) {
  const auto none = ws_transport(std::nullopt, "proxy.example");
  EXPECT_TRUE(none.options == WsOptionsDto{});
  EXPECT_EQ(none.host, "proxy.example");
  const auto given = ws_transport(WsOptionsDto{.path = "/ws", .headers = {{"host", "h"}}}, "sni.example");
  EXPECT_EQ(given.options.path, "/ws");
  EXPECT_EQ(given.options.headers.at("host"), "h");
  // The host comes from the second argument even though the block has a `host` header with another
  // value; the two are kept apart.
  EXPECT_EQ(given.host, "sni.example");
}

TEST(CheckH2Opts, NeedsAHost) {
  // No block and a block without a host are refused alike, so leaving `h2-opts` out does not get
  // round the rule.
  for (const auto& block : {std::optional<Http2OptionsDto>(), std::optional(Http2OptionsDto{.path = "/p"})}) {
    const auto got = check_h2_opts("vmess", block);
    ASSERT_FALSE(got.has_value());
    const std::string text = got.error().message();
    // Only the start and the end are fixed; the explanation inside the brackets may change.
    EXPECT_TRUE(text.starts_with("vmess: network=h2 requires non-empty h2-opts.host (")) << text;
    EXPECT_TRUE(text.ends_with("[L-H2-EMPTY-HOST-REJECT])")) << text;
  }
  const auto vless = check_h2_opts("vless", std::nullopt);
  ASSERT_FALSE(vless.has_value());
  EXPECT_TRUE(vless.error().message().starts_with("vless: network=h2 requires non-empty h2-opts.host ("));
  const auto one = check_h2_opts("vmess", Http2OptionsDto{.host = {"a.example"}, .path = "/p"});
  ASSERT_TRUE(one.has_value());
  // A block that passes comes back unchanged.
  EXPECT_TRUE(*one == (Http2OptionsDto{.host = {"a.example"}, .path = "/p"}));
}

TEST(GunPoolLimits, OneConnectionWhenNoLimitIsSet) {
  struct Row {
    GrpcOptionsDto block;
    GunPoolLimits want;
  };
  // The single connection is filled in only when all three limits are zero. With max_streams = 8
  // the connection limit stays 0, and max_connections = -1 counts as set and is kept.
  const Row rows[] = {
      {GrpcOptionsDto{}, {.max_connections = 1}},
      {GrpcOptionsDto{.grpc_service_name = "svc", .ping_interval = 30}, {.max_connections = 1}},
      {GrpcOptionsDto{.max_streams = 8}, {.max_streams = 8}},
      {GrpcOptionsDto{.min_streams = 2}, {.min_streams = 2}},
      {GrpcOptionsDto{.max_connections = -1, .min_streams = 0, .max_streams = 0}, {.max_connections = -1}},
      {GrpcOptionsDto{.max_connections = 4, .min_streams = 1, .max_streams = 16},
       {.max_connections = 4, .min_streams = 1, .max_streams = 16}},
  };
  for (const auto& r : rows) EXPECT_TRUE(gun_pool_limits(r.block) == r.want);
}

TEST(BuildGunTransport, KeepsItsSettings) {
  // Both the name and the REALITY flag are set, so the checks below can see that the dial settings
  // reach the connector.
  const GunDial dial{
      .addr = "proxy.example:443", .tls = true, .server_name = "sni.example", .host = "sni.example", .reality = true};
  const auto built = build_gun_transport(std::nullopt, dial, Context("trojan").ctx);
  EXPECT_TRUE(built.has_value()) << "the transport is no longer refused";

  Context keep("trojan", true);
  const auto absent = build_gun_transport(std::nullopt, dial, keep.ctx);
  ASSERT_TRUE(absent.has_value());
  // Without a block the service name and user agent stay empty; no default is put in at this step.
  EXPECT_EQ(absent->connector.service_name, "");
  EXPECT_EQ(absent->connector.user_agent, "");
  EXPECT_EQ(absent->connector.dial.server_name, "sni.example");
  EXPECT_TRUE(absent->connector.dial.reality);
  EXPECT_TRUE(absent->limits == GunPoolLimits{.max_connections = 1});

  const auto given = build_gun_transport(
      GrpcOptionsDto{.grpc_service_name = "svc", .grpc_user_agent = "ua", .ping_interval = 15, .max_streams = 4}, dial,
      keep.ctx);
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->connector.service_name, "svc");
  EXPECT_EQ(given->connector.user_agent, "ua");
  EXPECT_EQ(given->connector.ping_interval, 15);
  // max_streams = 4 is a limit of its own, so no connection limit is filled in, unlike the absent
  // block above.
  EXPECT_TRUE(given->limits == GunPoolLimits{.max_streams = 4});
}

}  // namespace
}  // namespace vexa::outbound::options
