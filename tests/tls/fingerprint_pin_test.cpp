// The `fingerprint` option: the texts that give a pin, and the refusals a
// user meets, each with the text the constructors put after their prefix.
#include "tls/pin/fingerprint_pin.hpp"

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/tls_certs.hpp"

namespace vexa::tls::pin {
namespace {

// Folds both results of the parser into one string, so that a case compares a pin and a refusal
// alike: the error text, or each byte as two lowercase digits, high half first (0xab gives "ab").
std::string outcome(std::string_view text) {
  const auto pin = parse_fingerprint_pin(text);
  if (!pin) return pin.error();
  std::string hex;
  for (const std::uint8_t b : *pin) {
    hex += "0123456789abcdef"[b >> 4];
    hex += "0123456789abcdef"[b & 15];
  }
  return hex;
}

// 64 digits, the 32 bytes of a SHA-256 digest. Lowercase because outcome() writes lowercase, so
// the same text serves as input and as expected result.
const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(FingerprintPin, TextsAndRefusals) {
  std::string colons;
  // The separator goes before each pair except the one at 0, which gives "01:23:...:ef" with no
  // colon at either end.
  for (std::size_t i = 0; i < kHex.size(); i += 2) colons += (i ? ":" : "") + kHex.substr(i, 2);
  std::string upper = colons;
  // toupper is defined only for values an unsigned char can hold (and EOF), hence the inner cast;
  // colons come through unchanged.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string browser =
      "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, use "
      "`client-fingerprint`";
  struct Case {
    std::string text;
    std::string want;
  };
  // The rows also fix the order of the checks. "ab cd" has five characters, so the odd count is
  // reported and not its space; "ab c d" has six, so the space at index 2 is. The literals holding
  // "\xC3\xA9" and "\xFF" are split because a hex escape would swallow the digits after it.
  const Case cases[] = {
      {kHex, kHex},
      {upper, kHex},
      {" \t" + colons + "\xE3\x80\x80\n", kHex},  // Unicode white space around, colons between
      {"::" + kHex + ":", kHex},                  // a colon counts nowhere
      {"chrome", browser},
      {"randomized", browser},
      {"360", browser},
      {"Chrome", "fingerprint string decode error: Invalid character 'h' at position 1"},
      {" chrome",
       "fingerprint string decode error: Invalid character 'h' at position 1"},  // trimmed after the name check
      {"abc", "fingerprint string decode error: Odd number of digits"},
      {"ab cd", "fingerprint string decode error: Odd number of digits"},
      {"ab c d", "fingerprint string decode error: Invalid character ' ' at position 2"},
      {"0g", "fingerprint string decode error: Invalid character 'g' at position 1"},
      {"\xC3\xA9"
       "00",
       "fingerprint string decode error: Invalid character '\xC3\xA9' at position 0"},
      {"\xFF"
       "0",
       "fingerprint string decode error: Invalid character '\xEF\xBF\xBD' at position 0"},
      {"abcd", "fingerprint string length error,need sha256 fingerprint (got 2 bytes)"},
      {"", "fingerprint string length error,need sha256 fingerprint (got 0 bytes)"},
      {kHex + "00", "fingerprint string length error,need sha256 fingerprint (got 33 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.want) << c.text;
  EXPECT_EQ(general_error_display("x"), "unexpected error: x");
}

// The form `openssl x509 -fingerprint -sha256` prints and the plain digest
// of the certificate's DER bytes name one pin.
TEST(FingerprintPin, OpensslFingerprintAndPlainDigestAgree) {
  const auto certs = testing::TestCerts::make();
  const auto openssl = testing::find_program("openssl");
  const auto sh = testing::find_program("sh");
  // The skip returns from the test, so the dereferences below are reached only when all three are
  // present.
  if (!certs || !openssl || !sh) GTEST_SKIP() << "openssl is not available";
  const auto printed =
      testing::run_command({*openssl, "x509", "-in", certs->cert(), "-noout", "-fingerprint", "-sha256"});
  ASSERT_EQ(printed.status, 0) << printed.err;
  // A label and '=' come before the digest; the pin text starts one past it.
  const auto eq = printed.out.find('=');
  ASSERT_NE(eq, std::string::npos) << printed.out;
  const auto der = testing::run_command(
      {*sh, "-c",
       "'" + *openssl + "' x509 -in '" + certs->cert() + "' -outform der | '" + *openssl + "' dgst -sha256 -r"});
  ASSERT_EQ(der.status, 0) << der.err;
  // With -r the digest comes first, then a space and the input's name, so the cut is at the first
  // space.
  const std::string plain = der.out.substr(0, der.out.find(' '));
  ASSERT_EQ(plain.size(), 64u) << der.out;
  // The printed form has uppercase pairs, colons and a final newline, and must still come out
  // equal to the bare lowercase digest.
  EXPECT_EQ(outcome(printed.out.substr(eq + 1)), plain);
  EXPECT_EQ(outcome(plain), plain);
}

}  // namespace
}  // namespace vexa::tls::pin
