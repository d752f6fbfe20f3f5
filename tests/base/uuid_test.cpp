#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vexa::base {
namespace {

// The examples of RFC 9562 (appendices A and B, the Nil and Max UUIDs) and
// the one of its section 4: the version sits in the high nibble of byte 6
// and the variant in the top bits of byte 8, so reading the groups in any
// other order or width shows there.
TEST(Uuid, RfcExamplesReadInTextOrder) {
  struct Case {
    std::string_view text;
    int version;
  } cases[] = {
      {"C232AB00-9414-11EC-B3C8-9F6BDECED846", 1}, {"5df41881-3aed-3515-88a7-2f4a814cf09e", 3},
      {"919108f7-52d1-4320-9bac-f847db4148a8", 4}, {"2ed6657d-e927-568b-95e1-2665a8aea6a2", 5},
      {"1EC9414C-232A-6B00-B3C8-9F6BDECED846", 6}, {"017F22E2-79B0-7CC3-98C4-DC0C0C07398F", 7},
      {"2489E9AD-2EE2-8E00-8EC9-32D5F69181C0", 8}, {"5c146b14-3c52-8afd-938a-375d0df1fbf6", 8},
      {"f81d4fae-7dec-11d0-a765-00a0c91e6bf6", 1},
  };
  for (const auto& c : cases) {
    auto uuid = parse_uuid(c.text);
    ASSERT_TRUE(uuid) << c.text << ": " << uuid.error();
    EXPECT_EQ((*uuid)[6] >> 4, c.version) << c.text;
    EXPECT_EQ((*uuid)[8] >> 6, 0b10) << c.text;
  }

  const Uuid v4 = {0x91, 0x91, 0x08, 0xf7, 0x52, 0xd1, 0x43, 0x20, 0x9b, 0xac, 0xf8, 0x47, 0xdb, 0x41, 0x48, 0xa8};
  EXPECT_EQ(parse_uuid("919108f7-52d1-4320-9bac-f847db4148a8"), v4);
  // Digits of either case are the same UUID, mixed within one text too.
  EXPECT_EQ(parse_uuid("919108F7-52d1-4320-9BAC-f847DB4148a8"), v4);
  EXPECT_EQ(parse_uuid("00000000-0000-0000-0000-000000000000"), Uuid{});
  Uuid max;
  max.fill(0xff);
  EXPECT_EQ(parse_uuid("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"), max);
}

// Only the standard form: the other spellings some tools print, and texts
// one slip away from it, are refused with where they go wrong.
TEST(Uuid, OtherFormsAndSlipsAreRefusedSayingWhere) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "invalid length: expected 36 characters in groups 8-4-4-4-12, found 0"},
      {"919108f752d143209bacf847db4148a8", "invalid length: expected 36 characters in groups 8-4-4-4-12, found 32"},
      {"{919108f7-52d1-4320-9bac-f847db4148a8}",
       "invalid length: expected 36 characters in groups 8-4-4-4-12, found 38"},
      {"urn:uuid:919108f7-52d1-4320-9bac-f847db4148a8",
       "invalid length: expected 36 characters in groups 8-4-4-4-12, found 45"},
      {" 919108f7-52d1-4320-9bac-f847db4148a", "invalid character ' ' at position 1: expected a hex digit"},
      {"919108f7-52d1-4320-9bac-f847db4148a\n", "invalid character 0x0a at position 36: expected a hex digit"},
      // Right length, groups 9-3-4-4-12.
      {"919108f75-2d1-4320-9bac-f847db4148a8", "invalid group separator '5' at position 9: expected '-'"},
      {"919108f7-52d1_4320-9bac-f847db4148a8", "invalid group separator '_' at position 14: expected '-'"},
      {"919108f7-52d1-4320-9bac-f847db4148ag", "invalid character 'g' at position 36: expected a hex digit"},
      {"+19108f7-52d1-4320-9bac-f847db4148a8", "invalid character '+' at position 1: expected a hex digit"},
      {"919108f7-52d1-4320-9bac-f847db4148-8", "invalid character '-' at position 35: expected a hex digit"},
      // Half of a two-byte UTF-8 letter in a text of the right length.
      {"919108f7-52d1-4320-9bac-f847db4148\xc3\xa9", "invalid character 0xc3 at position 35: expected a hex digit"},
  };
  for (const auto& c : cases) {
    auto uuid = parse_uuid(c.text);
    ASSERT_FALSE(uuid) << c.text;
    EXPECT_EQ(uuid.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace vexa::base
