// The server texts of vexa entries, byte by byte: the forms a server may
// take, the padding under the ciphertext and the decrypted address.
#include "proto/ssr/vexa_server.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "support/hex.hpp"

namespace vexa::proto::ssr {
namespace {

TEST(VexaServer, Forms) {
  struct Case {
    std::string_view server;
    std::string_view encrypted;
    std::string_view domain;  // empty: refused with `error`
    std::string_view error = {};
  };
  const std::string_view dot = "prefix-encrypted.domain";
  const std::string_view any = "prefix-encrypted[-|.]domain";
  // A first '-' with a non-empty prefix before it is what separates the two refusals: "p-e"
  // reports the dotted form, while "-e-d" and "e.d" report the form that allows either separator.
  // In "p-e-x-y" and "p-e.x.y" only the first separator after the encrypted part splits, so the
  // domain keeps the rest. "p-e.d-" has an empty third part, so "e.d-" is split at its dot into
  // "e" and "d-".
  const Case cases[] = {
      {"p-e-d", "e", "d"},
      {"p-e.d", "e", "d"},
      {"p-e-x-y", "e", "x-y"},
      {"p-e.x.y", "e", "x.y"},
      {"p-e.d-", "e", "d-"},
      // Three parts need all three; otherwise the two after the first '-'.
      {"p--d.x", "-d", "x"},
      {"p-e-", {}, {}, dot},
      {"p-.d", {}, {}, dot},
      {"p-e.", {}, {}, dot},
      {"p-e", {}, {}, dot},
      {"p-", {}, {}, dot},
      {"e.d", {}, {}, any},
      {"-e-d", {}, {}, any},
      {"-e.d", {}, {}, any},
      {"nodots", {}, {}, any},
      {"", {}, {}, any},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.server));
    const auto got = split_vexa_server(c.server);
    // An empty domain can mark a refusal because no accepted row has one.
    if (c.domain.empty()) {
      ASSERT_FALSE(got.has_value());
      // The refusal repeats the whole input, so "nodots" gives "invalid vexa server format: nodots
      // (expected format: prefix-encrypted[-|.]domain)".
      EXPECT_EQ(got.error(), "invalid vexa server format: " + std::string(c.server) +
                                 " (expected format: " + std::string(c.error) + ")");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, (VexaServerParts{c.encrypted, c.domain}));
  }
}

// Where each refusal comes from, in the order of the steps.

TEST(VexaServer, Pkcs7Padding) {
  struct Case {
    std::string_view hex;
    std::string_view left;  // hex, or the refusal
  };
  // The last byte n is the padding count. It must lie in 1 to 16 and not exceed the data, and the
  // last n bytes must all equal n. Seventeen bytes of 0x11 agree with each other but are over 16,
  // and "0303" claims 3 bytes out of 2, so both fail on the count. "61620502" has a valid count of
  // 2 but ends in 05 02, which gives the other message. A full block of 0x10 leaves nothing, and
  // that is a success.
  const Case cases[] = {
      {"", "invalid padding: empty data"},
      {"01", ""},
      {"6101", "61"},
      {"616202 02", "6162"},
      {"10101010 10101010 10101010 10101010", ""},
      {"6100", "invalid padding"},
      {"11111111 11111111 11111111 11111111 11", "invalid padding"},
      {"0303", "invalid padding"},
      {"61620502", "invalid padding bytes"},
      {"61030203", "invalid padding bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.hex));
    const base::Bytes data = testing::hex(c.hex);
    const auto got = pkcs7_unpad(data);
    // One column can hold both hex and refusals because hex text never starts with "i".
    if (c.left.starts_with("invalid")) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.left);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(base::Bytes(got->begin(), got->end()), testing::hex(c.left));
  }
}

TEST(VexaServer, DecryptedAddress) {
  struct Case {
    std::string_view text;
    std::optional<ServerAddress> want;
  };
  // The port is decimal from 0 to 65535, may have leading zeros and takes at most one '+'. The
  // 20-digit row is above the 64-bit range, so a parser that wrapped round could let it through.
  // Exactly one colon is allowed, which is why the bracketed IPv6 address is refused, yet an empty
  // host passes.
  const Case cases[] = {
      {"h:1", ServerAddress{"h", 1}},
      {":443", ServerAddress{"", 443}},
      {"h:+80", ServerAddress{"h", 80}},
      {"h:0443", ServerAddress{"h", 443}},
      {"h:65535", ServerAddress{"h", 65535}},
      {"h:0", ServerAddress{"h", 0}},
      {"h:65536", std::nullopt},
      {"h:99999999999999999999", std::nullopt},
      {"h:", std::nullopt},
      {"h:+", std::nullopt},
      {"h:++1", std::nullopt},
      {"h:-1", std::nullopt},
      {"h:8 0", std::nullopt},
      {"h: 80", std::nullopt},
      {"h", std::nullopt},
      {"[::1]:443", std::nullopt},
      {"a:b:1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    // The text goes in as it stands and no key is passed: what is tested is the split into host
    // and port.
    const auto got = decrypt_server_address(c.text);
    if (!c.want) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), "invalid decrypted server format: " + std::string(c.text) + " (expected host:port)");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, *c.want);
  }
}

// A decrypted entry goes on to the ShadowsocksR steps.

}  // namespace
}  // namespace vexa::proto::ssr
