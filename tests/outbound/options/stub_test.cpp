/*
 * Checks the message not_built_yet makes for an outbound: the type name as it was passed, then the
 * needed facility in brackets, or no brackets when none is given.
 */
#include "outbound/options/stub.hpp"

#include <gtest/gtest.h>

namespace vexa::outbound::options {
namespace {

TEST(StubTable, NamesTheTypeAsWrittenAndTheMissingFacility) {
  struct Case {
    std::string_view type;
    Facility facility;
    std::string_view text;
  };
  // One facility can stand for two things in the text, as the ssh row shows.
  const Case cases[] = {
      {"vless", Facility::Reality, "vless: outbound not built yet (REALITY)"},
      {"ss2022", Facility::Kcp, "ss2022: outbound not built yet (KCP)"},
      {"trojan", Facility::Ech, "trojan: outbound not built yet (ECH)"},
      {"ssh", Facility::SudokuTablesSshKeys, "ssh: outbound not built yet (Sudoku tables, SSH keys)"},
  };
  for (const auto& c : cases) EXPECT_EQ(not_built_yet(c.type, c.facility).message(), c.text);
  EXPECT_EQ(not_built_yet("vmess").message(), "vmess: outbound not built yet");
}

}  // namespace
}  // namespace vexa::outbound::options
