// The obfuscation plugins by configuration name: which plugin each name
// makes, the overhead it reports, and the refusal of any other spelling.
#include "outbound/ssr/obfs.hpp"

#include <gtest/gtest.h>

#include "io/duplex_conn.hpp"
#include "support/counting_rand.hpp"

namespace vexa::outbound::ssr {
namespace {

proto::ssr::ObfsBase sample_base() { return {.host = "h", .port = 8080, .key = base::Bytes(16, 7), .iv_size = 16}; }

TEST(SsrObfsTable, NamesMakeTheirPluginWithItsOverhead) {
  struct Case {
    std::string_view name;
    std::string_view type;
    std::size_t overhead;
  };
  const Case cases[] = {
      {"plain", "Plain", 0},
      {"http_simple", "HttpObfs", 0},
      {"http_post", "HttpObfs", 0},
      {"random_head", "RandomHead", 0},
      {"tls1.2_ticket_auth", "Tls12Ticket", 5},
      {"tls1.2_ticket_fastauth", "Tls12Ticket", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CountingRand rng;
    auto made = new_obfs(c.name, sample_base(), rng);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    EXPECT_EQ(made->obfs->name(), c.name);
    EXPECT_EQ(made->obfs->type_name(), c.type);
    EXPECT_EQ(made->overhead, c.overhead);
  }
}

TEST(SsrObfsTable, OtherSpellingsAreNotSupported) {
  for (std::string_view name : {"HTTP_SIMPLE", "", "Plain", "plain ", "tls1.2_ticket"}) {
    testing::CountingRand rng;
    auto made = new_obfs(name, sample_base(), rng);
    ASSERT_FALSE(made.has_value()) << name;
    EXPECT_EQ(made.error().message(), "Obfs " + std::string(name) + " not supported");
  }
}

TEST(SsrObfsTable, PlainGivesBackTheVeryConnection) {
  auto [near, far] = io::DuplexConn::pair();
  io::StreamConn* const raw = near.get();
  testing::CountingRand rng;
  auto made = new_obfs("plain", sample_base(), rng);
  ASSERT_TRUE(made.has_value());
  io::StreamConnPtr wrapped = std::move(*made->obfs).stream_conn(std::move(near), nullptr, nullptr);
  EXPECT_EQ(wrapped.get(), raw);
}

}  // namespace
}  // namespace vexa::outbound::ssr
