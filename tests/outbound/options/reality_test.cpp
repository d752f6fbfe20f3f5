/*
 * Checks how a `reality-opts` block becomes REALITY settings in two steps: decoding takes the
 * block to a RealityOptionsDto of plain text, and resolve_reality_options then turns that text
 * into key and short id bytes. The second step gives a result around an optional, so the tests
 * unwrap twice: an error means the text was refused, an empty optional means no key was written
 * and REALITY is off. Sample keys are read from a data file under the source directory each time a
 * test needs them.
 */
#include "outbound/options/reality.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <string>
#include <vector>

#include "block_cases.hpp"
#include "build_paths.hpp"
#include "support/hex.hpp"

namespace vexa::outbound::options {
namespace {

using block_test::yaml;

// The refusals are compared with these texts in full, so a change of wording in the resolver must
// be made here too.
constexpr std::string_view kKeyRefused =
    "reality-opts: invalid REALITY public key (base64url RawURLEncoding, 32 bytes required)";
constexpr std::string_view kShortIdRefused = "reality-opts: invalid REALITY short id (hex, max 8 bytes)";

struct GeneratedKey {
  std::string text;  // as an entry writes it
  std::string hex;   // the 32 bytes openssl printed
};

// Keys openssl made (tests/data/reality): the decoder must give the bytes
// openssl had, not merely 32 of them.
std::vector<GeneratedKey> generated_keys() {
  // A file that cannot be opened gives an empty list and no error of its own. The callers
  // therefore assert that the list is not empty or use at(), which throws.
  std::ifstream in(std::string(build_paths::source_dir) + "/tests/data/reality/x25519_public_keys.txt");
  std::vector<GeneratedKey> keys;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.front() == '#') continue;
    // A line is the key, one space and the hex. Everything after the first space goes into `hex`,
    // so nothing may follow the digits.
    const auto space = line.find(' ');
    keys.push_back({line.substr(0, space), line.substr(space + 1)});
  }
  return keys;
}

// std::span has no operator==, so the bytes are copied into a vector that gtest can compare and
// print.
std::vector<std::uint8_t> bytes_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// A plain null means there is no block, while a null under a tag reads as an empty block. A row
// with a third field expects a refusal with that reason.
TEST(RealityOptionsBlock, ReadsAsWritten) {
  using Case = block_test::BlockCase<RealityOptionsDto>;
  // Text fields take numbers and turn them into text, and the bool takes 1 and 0, yet it refuses
  // the quoted "true". Unknown keys such as `servername` are passed over, and a key matches in any
  // case with `_` or `-`.
  const std::array cases = {
      Case{yaml("~"), std::nullopt},
      Case{yaml("{}"), RealityOptionsDto{}},
      Case{block_test::tagged_null(), RealityOptionsDto{}},
      Case{yaml("!t {public-key: k}"), RealityOptionsDto{.public_key = "k"}},
      // A bare number is its decimal text; a quoted one stays as written.
      Case{yaml("{short-id: 1234}"), RealityOptionsDto{.short_id = "1234"}},
      Case{yaml("{short-id: '0a1b'}"), RealityOptionsDto{.short_id = "0a1b"}},
      Case{yaml("{public-key: 1.5}"), RealityOptionsDto{.public_key = "1.5E+00"}},
      Case{yaml("{public-key: ~}"), RealityOptionsDto{}},
      Case{block_test::map_of("short-id", block_test::tagged_null()), RealityOptionsDto{}},
      Case{yaml("{Short_ID: ab}"), RealityOptionsDto{.short_id = "ab"}},
      Case{yaml("{short_id: ab}"), RealityOptionsDto{.short_id = "ab"}},
      Case{yaml("{support-x25519mlkem768: 1}"), RealityOptionsDto{.support_x25519mlkem768 = true}},
      Case{yaml("{support-x25519mlkem768: 0}"), RealityOptionsDto{}},
      Case{yaml("{servername: x, spider-x: !t y}"), RealityOptionsDto{}},
      Case{yaml("{support-x25519mlkem768: \"true\"}"), std::nullopt,
           "expected type 'bool', got unconvertible type 'string'"},
      Case{yaml("[]"), std::nullopt, "invalid type: sequence, expected struct RealityOptionsDto"},
      Case{yaml("key"), std::nullopt, "invalid type: string \"key\", expected struct RealityOptionsDto"},
      Case{yaml("{public-key: {a: b}}"), std::nullopt, "expected type 'string', got unconvertible type 'map'"},
  };
  block_test::check_block_cases<RealityOptionsDto>("reality-opts", cases);
}

TEST(ResolveRealityOptions, GeneratedKeysDecodeToTheirBytes) {
  const auto keys = generated_keys();
  // Without this check an empty list would skip the loop and the test would pass having checked
  // nothing.
  ASSERT_FALSE(keys.empty());
  for (const auto& key : keys) {
    SCOPED_TRACE(key.text);
    const auto got = resolve_reality_options({.public_key = key.text, .support_x25519mlkem768 = true});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // The outer value says the key was not refused, the inner one that REALITY is on.
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(bytes_of((*got)->public_key), vexa::testing::hex(key.hex));
    // A short id that was not written ends up with no bytes and is not an error.
    EXPECT_TRUE((*got)->short_id().empty());
    EXPECT_TRUE((*got)->support_x25519mlkem768);
    // A line break inside the key is skipped like everywhere in base64.
    const std::string wrapped = key.text.substr(0, 20) + "\r\n" + key.text.substr(20);
    const auto again = resolve_reality_options({.public_key = wrapped});
    ASSERT_TRUE(again.has_value() && again->has_value());
    // The break stands after 20 of the key's 43 characters and must not change a byte. A space
    // inside the key is refused, as KeyForms shows.
    EXPECT_EQ((*again)->public_key, (*got)->public_key);
  }
}

TEST(ResolveRealityOptions, KeyForms) {
  const auto keys = generated_keys();
  ASSERT_FALSE(keys.empty());
  // A key that holds both characters that differ from standard base64.
  const auto both = std::ranges::find_if(keys, [](const GeneratedKey& k) {
    // A key with neither character is spelled the same in both alphabets, so its "standard" form
    // below would be accepted and prove nothing.
    return k.text.find('-') != std::string::npos && k.text.find('_') != std::string::npos;
  });
  // The iterator is dereferenced next, which is only valid if a key was found.
  ASSERT_NE(both, keys.end());
  const std::string key = both->text;
  std::string standard = key;
  std::ranges::replace(standard, '-', '+');
  std::ranges::replace(standard, '_', '/');

  // Without a key there is no REALITY, whatever the short id is.
  const auto off = resolve_reality_options({.short_id = "zz"});
  ASSERT_TRUE(off.has_value());
  // The short id "zz" is refused when a key is present (see ShortIds); here it is not even an
  // error.
  EXPECT_FALSE(off->has_value());

  // 32 bytes are 256 bits, which take 43 characters of 6 bits. Cut to 42 characters the text holds
  // 252 bits, or 31 whole bytes; with two more it has 45 characters and 270 bits, or 33 whole
  // bytes.
  const std::string refused[] = {
      key + "=",          // padding
      standard,           // the standard alphabet
      key.substr(0, 42),  // 31 bytes
      key + "AA",         // 33 bytes
      key.substr(0, 21) + " " + key.substr(21),
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    const auto got = resolve_reality_options({.public_key = text});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), kKeyRefused);
  }
}

// The block as an entry writes it, through to the step that checks it.
TEST(ResolveRealityOptions, FromTheEntryAsWritten) {
  // at(1) needs at least two keys in the data file and throws if there are fewer.
  const std::string key = generated_keys().at(1).text;
  const auto padded = block_test::read_under<RealityOptionsDto>("reality-opts", yaml("{Public_Key: " + key + "=}"));
  // Decoding takes the padded key without complaint, because it only reads text. The refusal comes
  // from the resolver below.
  ASSERT_TRUE(padded.has_value() && padded->has_value());
  const auto refused = resolve_reality_options(**padded);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), kKeyRefused);

  const auto block =
      block_test::read_under<RealityOptionsDto>("reality-opts", yaml("{public-key: " + key + ", short-id: 1234}"));
  ASSERT_TRUE(block.has_value() && block->has_value());
  const auto taken = resolve_reality_options(**block);
  ASSERT_TRUE(taken.has_value() && taken->has_value());
  // The unquoted 1234 is a YAML number, becomes the text "1234" in the block, and is then read as
  // two hex bytes, 0x12 and 0x34.
  EXPECT_EQ(bytes_of((*taken)->short_id()), (std::vector<std::uint8_t>{0x12, 0x34}));
}

TEST(ResolveRealityOptions, ShortIds) {
  const std::string key = generated_keys().at(0).text;
  struct Row {
    std::string_view short_id;
    std::optional<std::string_view> hex;  // none: refused
  };
  // Two digits make a byte, so 16 digits are the longest short id and 18 are one byte too many.
  // "zz", "0g", " a" and "0x10" have an even length, so it is their characters that get them
  // refused.
  const Row rows[] = {
      {"", ""},
      {"ab", "ab"},
      {"ABCDEF01", "abcdef01"},
      {"0123456789abcdef", "0123456789abcdef"},
      {"0123456789abcdef01", std::nullopt},  // 9 bytes
      {"abc", std::nullopt},                 // odd length
      {"zz", std::nullopt},
      {"0g", std::nullopt},
      {" a", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.short_id));
    const auto got = resolve_reality_options({.public_key = key, .short_id = std::string(r.short_id)});
    if (!r.hex) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), kShortIdRefused);
      // A refused row holds no value, so the checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(bytes_of((*got)->short_id()), vexa::testing::hex(*r.hex));
  }
  // The key is checked before the short id.
  const auto both = resolve_reality_options({.public_key = key + "=", .short_id = "abc"});
  ASSERT_FALSE(both.has_value());
  // Both fields are wrong here, and the message shows which one was looked at first.
  EXPECT_EQ(both.error().message(), kKeyRefused);
}

}  // namespace
}  // namespace vexa::outbound::options
