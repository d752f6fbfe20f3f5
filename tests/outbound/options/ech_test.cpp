#include "outbound/options/ech.hpp"

#include <gtest/gtest.h>

#include <array>

#include "block_cases.hpp"

namespace vexa::outbound::options {
namespace {

using Case = block_test::BlockCase<EchOptionsDto>;
using block_test::yaml;

TEST(EchOptionsBlock, ReadsAsWritten) {
  const std::array cases = {
      // Plain null leaves the block out; a tagged null is the block with
      // its defaults, and a tag around a mapping means nothing.
      Case{yaml("~"), std::nullopt},
      Case{yaml("{}"), EchOptionsDto{}},
      Case{block_test::tagged_null(), EchOptionsDto{}},
      Case{yaml("!t {enable: true}"), EchOptionsDto{.enable = true}},
      Case{yaml("{enable: 1, config: 123}"), EchOptionsDto{.enable = true, .config = "123"}},
      Case{yaml("{enable: true}"), EchOptionsDto{.enable = true}},
      Case{yaml("{config: ~, enable: ~}"), EchOptionsDto{}},
      Case{block_test::map_of("config", block_test::tagged_null()), EchOptionsDto{}},
      Case{block_test::map_of("enable", block_test::tagged_null()), EchOptionsDto{}},
      Case{yaml("{Query_Server_Name: ech.example}"), EchOptionsDto{.query_server_name = "ech.example"}},
      // Keys the block does not know are dropped unread, tagged or not.
      Case{yaml("{other: [1, 2], more: {a: b}, tagged: !t 5, config: x}"), EchOptionsDto{.config = "x"}},
      // A key under a tag is that key: met twice it is a duplicate.
      Case{yaml("{config: a, !t config: b}"), std::nullopt, "duplicate field `config`"},
      Case{yaml("{5: x}"), std::nullopt, "invalid type: integer `5`, expected field identifier"},
      Case{yaml("abc"), std::nullopt, "invalid type: string \"abc\", expected struct EchOptionsDto"},
      Case{yaml("5"), std::nullopt, "invalid type: integer `5`, expected struct EchOptionsDto"},
      Case{yaml("true"), std::nullopt, "invalid type: boolean `true`, expected struct EchOptionsDto"},
      Case{yaml("[a]"), std::nullopt, "invalid type: sequence, expected struct EchOptionsDto"},
      Case{yaml("!t [a]"), std::nullopt, "invalid type: sequence, expected struct EchOptionsDto"},
      Case{yaml("{enable: 1.5}"), std::nullopt, "expected type 'bool', got unconvertible type 'number'"},
      Case{yaml("{enable: \"true\"}"), std::nullopt, "expected type 'bool', got unconvertible type 'string'"},
      Case{yaml("{config: [a]}"), std::nullopt, "expected type 'string', got unconvertible type 'slice'"},
      Case{yaml("{config: !t abc}"), std::nullopt, "expected type 'string', got unconvertible type 'tagged'"},
  };
  block_test::check_block_cases<EchOptionsDto>("ech-opts", cases);
}

TEST(ResolveEchConfig, DecodesTheListOnlyWhenEnabled) {
  constexpr std::string_view kStopsAt4 = "ech-opts: base64 decode config failed: DecodeError(4)";
  struct Row {
    EchOptionsDto block;
    std::optional<base::Bytes> list;
    std::string_view error = {};
  };
  const std::array rows = {
      // Off: whatever `config` holds is not looked at.
      Row{{.enable = false, .config = "%%% not base64"}, std::nullopt},
      Row{{.enable = false}, std::nullopt},
      // Line breaks of a wrapped list are skipped.
      Row{{.enable = true, .config = "AAEC\r\nAwQ="}, base::Bytes{0, 1, 2, 3, 4}},
      Row{{.enable = true, .config = "AAECAwQF", .query_server_name = "x"}, base::Bytes{0, 1, 2, 3, 4, 5}},
      Row{{.enable = true},
          std::nullopt,
          "ech-opts: enable=true with empty config (DNS HTTPS-record query) not supported (deferred "
          "[L-ECH-DNS-QUERY]; inline base64 ECHConfigList only)"},
      // A space, a short group without its padding, a URL-safe digit.
      Row{{.enable = true, .config = "AAEC AwQ="}, std::nullopt, kStopsAt4},
      Row{{.enable = true, .config = "AAECAw"}, std::nullopt, kStopsAt4},
      Row{{.enable = true, .config = "AAEC-wQ="}, std::nullopt, kStopsAt4},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.block.config);
    const auto got = resolve_ech_config(r.block);
    if (!r.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), r.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, r.list);
    }
  }
}

}  // namespace
}  // namespace vexa::outbound::options
