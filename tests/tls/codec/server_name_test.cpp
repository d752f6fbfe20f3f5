// Server-name texts: what each parses to, and what is refused.
#include "tls/codec/server_name.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vexa::tls::codec {
namespace {

// "dns <name>" or "ip <address>", none when refused.
std::optional<std::string> parsed(std::string_view text) {
  // The checks run from refusal to address to name: ip() gives null for a DNS name, and dns_name()
  // is dereferenced after that case has been ruled out.
  auto name = parse_server_name(text);
  if (!name) return std::nullopt;
  if (const auto* ip = name->ip()) return "ip " + ip->to_string();
  return "dns " + *name->dns_name();
}

TEST(ServerName, ParsesDnsNamesAndAddresses) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const std::string label63(63, 'a');
  // 3 * 63 + 3 dots + 61 = 253 characters, the longest name accepted. The last label has room to
  // grow, so appending one "b" breaks the total length and not the label limit, while label63 +
  // "a" breaks the 63-character label limit.
  const std::string long_name = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');  // 253
  // The string with a zero byte is built with its length, 8, since the literal alone would end at
  // the zero and leave "a".
  const Case cases[] = {
      {"a.test", "dns a.test"},
      {"Example.COM", "dns Example.COM"},
      {"example.com.", "dns example.com"},  // the root's dot dropped
      {"a_b.test.", "dns a_b.test"},
      {"xn--bcher-kva.test", "dns xn--bcher-kva.test"},
      {"1a.test", "dns 1a.test"},
      {"localhost", "dns localhost"},
      {long_name, "dns " + long_name},
      {long_name + ".", "dns " + long_name},
      {"127.0.0.1", "ip 127.0.0.1"},
      {"::1", "ip ::1"},
      {"[::1]", "ip ::1"},
      {"[2001:DB8::1]", "ip 2001:db8::1"},
      {"::ffff:192.0.2.1", "ip ::ffff:192.0.2.1"},
      // Refused.
      {"", std::nullopt},
      {".", std::nullopt},
      {"a b", std::nullopt},
      {"-a.test", std::nullopt},
      {"a-.test", std::nullopt},
      {"a..b", std::nullopt},
      {"a.test..", std::nullopt},
      {".a.test", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3", std::nullopt},
      {"127.0.0.1.", std::nullopt},  // no DNS name, and no address either
      {"a.123", std::nullopt},       // reads as an address
      {"[a.test]", std::nullopt},
      {"[127.0.0.1]", std::nullopt},
      {"[::1", std::nullopt},
      {"::1]", std::nullopt},
      {label63 + "a.test", std::nullopt},
      {long_name + "b", std::nullopt},
      {"b\xc3\xbc"
       "cher.test",
       std::nullopt},
      {std::string("a\0b.test", 8), std::nullopt},
  };
  // The text is passed as a view with its length, so embedded zero bytes reach the parser.
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.want) << c.text;
}

TEST(ServerName, TextIsTheNameOrTheAddressWithoutBrackets) {
  EXPECT_EQ(parse_server_name("example.com.")->text(), "example.com");
  EXPECT_EQ(parse_server_name("[::1]")->text(), "::1");
  EXPECT_EQ(parse_server_name("10.0.0.1")->text(), "10.0.0.1");
  // Parsing an address text gives the same value as building a ServerName straight from the parsed
  // address.
  EXPECT_EQ(parse_server_name("::1"), ServerName(*base::IpAddr::parse("::1")));
}

}  // namespace
}  // namespace vexa::tls::codec
