// User ids and command keys against python's uuid.uuid5 and md5sum (their
// outputs are in tests/data/userid/oracle.txt, with the script that made
// them), and every UUID text shape against its neighbours that are not one.
#include "proto/userid/userid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "proto/vmess/cmd_key.hpp"
#include "support/hex.hpp"

namespace vexa::build_paths {
extern const char userid_data_dir[];
}

namespace vexa::proto::userid {
namespace {

using testing::hex;

// The bytes of the UUID that every accepted shape below spells. Its version digit is 4, from byte
// 6 (0x4d), which tells it apart from a name-based id.
constexpr UserId kId{0xb8, 0x31, 0x38, 0x1d, 0x63, 0x24, 0x4d, 0x53, 0xad, 0x4f, 0x8c, 0xda, 0x48, 0xb3, 0x08, 0x11};

// A "-" stands for the empty text, because the rows are read with >>, which skips spaces and
// cannot yield an empty column.
std::string from_hex(const std::string& h) {
  if (h == "-") return {};
  const auto bytes = hex(h);
  return std::string(bytes.begin(), bytes.end());
}

UserId id_of(const std::string& h) {
  const auto bytes = hex(h);
  UserId out{};
  EXPECT_EQ(bytes.size(), out.size());
  // The size check above only records a failure and lets the function go on, so the copy is
  // bounded by the shorter side. Bytes not covered stay zero.
  std::copy_n(bytes.begin(), std::min(bytes.size(), out.size()), out.begin());
  return out;
}

TEST(UserId, EveryShapeOfOneIdGivesItsBytes) {
  const char* shapes[] = {
      "b831381d63244d53ad4f8cda48b30811",
      "B831381D63244D53AD4F8CDA48B30811",
      "b831381d-6324-4D53-ad4f-8cda48b30811",
      "{b831381d-6324-4d53-ad4f-8cda48b30811}",
      "urn:uuid:b831381d-6324-4d53-ad4f-8cda48b30811",
      "{b831381d63244d53ad4f8cda48b30811}",
      "urn:uuid:b831381d63244d53ad4f8cda48b30811",
  };
  for (const char* text : shapes) {
    SCOPED_TRACE(text);
    EXPECT_EQ(uuid_map(text), kId);
    EXPECT_EQ(parse_user_uuid(text), kId);
    // The command key must depend on the id and not on its spelling, so each shape is held against
    // the plain hex one.
    EXPECT_EQ(vmess::cmd_key(text), vmess::cmd_key(shapes[0]));
  }
}

TEST(UserId, NearMissesAreNoUuid) {
  const char* texts[] = {
      "",
      "{",
      "URN:UUID:b831381d-6324-4d53-ad4f-8cda48b30811",  // the prefix is lower case only
      " b831381d-6324-4d53-ad4f-8cda48b30811",
      "b831381d-6324-4d53-ad4f-8cda48b30811 ",
      "b831381d-6324-4d53-ad4f-8cda48b3081g",
      "b831381d_6324-4d53-ad4f-8cda48b30811",
      "b831381d-63244-d53-ad4f-8cda48b30811",
      "(b831381d-6324-4d53-ad4f-8cda48b30811)",
      "{b831381d63244d53ad4f8cda48b3081}",
      "urn:uuid:b831381d63244d53ad4f8cda48b3081x",
      "urn:uuid:{b831381d63244d53ad4f8cda48b3081}",
      "b831381d63244d53ad4f8cda48b3081",
  };
  // The same text gets three answers: the strict parser finds nothing, parse_user_uuid gives the
  // all-zero id, and uuid_map treats the text as a name and derives an id from it.
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_uuid_text(text), std::nullopt);
    EXPECT_EQ(parse_user_uuid(text), UserId{});
    const auto mapped = uuid_map(text);
    // The high half of byte 6 is the UUID version, 5 for name-based ids, and the top two bits of
    // byte 8 are the variant, binary 10. Had the text been read as the id above, the version would
    // be 4.
    EXPECT_EQ(mapped[6] >> 4, 5);
    EXPECT_EQ(mapped[8] >> 6, 2);
  }
}

TEST(UserId, NameBasedIdsAndCommandKeysMatchTheOracles) {
  std::ifstream in(std::string(build_paths::userid_data_dir) + "/oracle.txt");
  ASSERT_TRUE(in) << "oracle.txt";
  std::string line;
  int uuid5_rows = 0;
  int key_rows = 0;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string kind, text_hex, want_hex;
    // A row is a kind, the input in hex and the wanted 16 bytes in hex. A blank line leaves the
    // kind empty and so fails as an unknown row.
    row >> kind >> text_hex >> want_hex;
    const std::string text = from_hex(text_hex);
    SCOPED_TRACE(line);
    if (kind == "uuid5") {
      EXPECT_EQ(uuid_map(text), id_of(want_hex));
      ++uuid5_rows;
    } else if (kind == "cmdkey") {
      const auto key = vmess::cmd_key(text);
      EXPECT_EQ(UserId(key), id_of(want_hex));
      ++key_rows;
    } else {
      ADD_FAILURE() << "unknown row kind";
    }
  }
  // Without these counts, an empty file or one that lost a whole kind of row would pass with
  // nothing compared.
  EXPECT_GT(uuid5_rows, 0);
  EXPECT_GT(key_rows, 0);
}

TEST(UserId, VisionAddonsAreTheFlowField) {
  // The second byte, 0x10, is the count of the 16 bytes that follow it, so the two must change
  // together.
  auto first = encode_vision_addons();
  EXPECT_EQ(first, hex("0a10 78746c73 2d727072 782d7669 73696f6e"));
  // Changing the returned bytes must not reach the next call, so each caller has to get its own
  // copy.
  first[0] = 0;
  EXPECT_EQ(encode_vision_addons()[0], 0x0a);
}

}  // namespace
}  // namespace vexa::proto::userid
