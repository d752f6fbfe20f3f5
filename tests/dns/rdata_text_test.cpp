/*
 * Builds record data by hand, as it stands on the wire, and compares the text that rdata_text
 * makes of it.
 */
#include <gtest/gtest.h>

#include "dns/rdata_text.hpp"

namespace vexa::dns {
namespace {

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The result is dereferenced unchecked, so pass only names that can be encoded.
Bytes wire(std::string_view name) { return *name_to_wire(name); }

TEST(RdataText, PresentationForms) {
  struct Case {
    std::uint16_t type;
    Bytes rdata;
    std::string text;
  };
  // In SRV, 0x01 0xbb is port 443. In TXT each length byte opens a new string: 2 gives a", 0 an
  // empty one, and 3 gives b, a backslash and byte 7, printed as \007. Empty TXT data is expected
  // as UPDATE, and type 0 as empty text.
  const std::vector<Case> cases = {
      {rr::kA, {192, 0, 2, 1}, "192.0.2.1"},
      {rr::kAAAA, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      {rr::kCNAME, wire("Target.test"), "Target.test."},
      {rr::kMX, cat({{0, 10}, wire("mail.test")}), "10 mail.test."},
      {rr::kSRV, cat({{0, 1, 0, 2, 0x01, 0xbb}, wire("srv.test")}), "1 2 443 srv.test."},
      {rr::kSOA,
       cat({wire("ns.test"), wire("root.test"), {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5}}),
       "ns.test. root.test. 1 2 3 4 5"},
      {rr::kTXT, {2, 'a', '"', 0, 3, 'b', '\\', 0x07}, R"("a\"" "" "b\\\007")"},
      {257, {0, 5, 'i', 's', 's', 'u', 'e', 'c', 'a', '.', 't'}, R"(0 issue "ca.t")"},
      // Types without a form of their own, and data that does not hold
      // its type's fields: RFC 3597's generic form.
      {rr::kHTTPS, {0, 1, 0}, R"(\# 3 000100)"},
      {rr::kA, {1, 2, 3}, R"(\# 3 010203)"},
      {rr::kMX, {0, 10, 3, 'a'}, R"(\# 4 000A0361)"},
      {rr::kTXT, {5, 'a'}, R"(\# 2 0561)"},
      {rr::kCNAME, cat({wire("a.test"), {0}}), R"(\# 9 016104746573740000)"},
      {rr::kTXT, {}, "UPDATE"},
      {0, {1, 2}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rdata_text(Record{"x.test.", c.type, rr::kClassIN, 60, c.rdata}), c.text);
  }
}

}  // namespace
}  // namespace vexa::dns
