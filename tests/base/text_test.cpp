/*
 * Pins the text helpers: UTF-8 checks, trimming, splitting, ASCII case folding, host and port
 * texts, and domain names. The tests share no state, and the larger ones walk a table of inputs
 * beside the results wanted. Checks use EXPECT, so one failing row does not hide the rows after
 * it. Where a helper has two forms, the same row is put to both, which shows exactly where they
 * part and where they agree.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vexa::base {
namespace {

TEST(Text, IsUtf8) {
  // The row for EF BF BD is U+FFFD itself, which is valid input. A check that decoded lossily and
  // then looked for a replacement character would wrongly refuse it.
  const std::pair<std::string_view, bool> cases[] = {
      {"plain", true},     {"\xF0\x9F\x98\x80", true},  {"\xEF\xBF\xBD", true},  {"", true},
      {"a\xFF", false},    {"\xE2\x82", false},         {"\xED\xA0\x80", false},  // surrogate
      {"\xC0\xAF", false}, {"\xF4\x90\x80\x80", false},                           // overlong, past U+10FFFF
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(is_utf8(in), want) << in;
  // The literals are broken before "b" because a hex escape takes in every hex digit that follows:
  // "\xFFb" would be read as one escape that is too large for a char.
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Text, TrimUnicodeSpace) {
  // Trimming has to work on whole characters. Byte 85 is white space only as the second half of C2
  // 85, so dropping matching bytes one at a time would damage text such as the lone 85 row.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" \t\n x y \r", "x y"},
      {"\xE2\x80\x83x\xE3\x80\x80", "x"},  // U+2003, U+3000
      {"\xC2\x85x\xC2\xA0", "x"},          // U+0085, U+00A0
      {"\xE3\x80\x80", ""},
      {"\x85x", "\x85x"},                  // a stray byte is not white space
      {"x \xE3\x80", "x \xE3\x80"},        // nor is a truncated sequence
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B has no White_Space property
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim_unicode_space(in), want);
}

TEST(Text, AsciiCaseAndSplit) {
  // C3 84 is a capital letter whose Unicode lower case is C3 A4; it must come back unchanged, as
  // only A to Z are folded.
  EXPECT_EQ(ascii_lower("IPv6-Prefer\xC3\x84"), "ipv6-prefer\xC3\x84");
  EXPECT_TRUE(ascii_iequals("Country.MMDB", "country.mmdb"));
  // The shorter text is a prefix of the longer one, so comparing only the common length would call
  // them equal.
  EXPECT_FALSE(ascii_iequals("Country.mmdb", "Country.mmd"));
  // Three separators give four pieces: empty pieces are kept in the middle and at the end, so
  // positions still match the fields of the input.
  EXPECT_EQ(split("a,,b,", ','), (std::vector<std::string_view>{"a", "", "b", ""}));
  // Empty input yields one empty piece and not an empty list, so the result still has a first
  // element here.
  EXPECT_EQ(split("", ','), (std::vector<std::string_view>{""}));
}

TEST(Text, AsciiIequalsFoldsLettersOnly) {
  // Upper and lower case letters differ by 0x20, but so do '@' (0x40) and '`' (0x60). Setting that
  // bit on both sides without first checking for a letter would make the punctuation row equal.
  // The "host" and "hos" rows run in both orders so that a length test made on one side only
  // shows.
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"", "", true},
      {"@[\\]^", "`{|}~", false},       // one bit apart, as the letters are
      {"\xC3\x84", "\xC3\xA4", false},  // no folding past ASCII
      {"host", "hos", false},
      {"hos", "host", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

// Each caller trims the set its own tests and inputs pin; the copies they
// once carried disagreed on exactly these edges.
TEST(Text, TrimKeepsEachCallersSet) {
  using Trim = std::string_view (*)(std::string_view);
  // The lambdas give helpers that take a set of characters the one-argument signature of Trim;
  // capturing nothing, they convert to plain function pointers. The set is unordered and is not a
  // pattern: "]]5[[" loses its brackets although they face the wrong way.
  const struct {
    // Only a label for the failure message; it does not select the trim.
    const char* caller;
    Trim trim;
    std::string_view in, want;
  } cases[] = {
      {"ASCII: health check, geo updater, pull gate, http inbound", [](std::string_view t) { return trim(t); },
       " \t\v\fx y\r\n", "x y"},
      {"ASCII", [](std::string_view t) { return trim(t); }, "\xC2\xA0x\xC2\x85", "\xC2\xA0x\xC2\x85"},
      {"ASCII", [](std::string_view t) { return trim(t); }, " \t ", ""},
      {"group expected status: space, tab, LF, CR", [](std::string_view t) { return trim(t, " \t\n\r"); }, " \r\n200\t",
       "200"},
      {"group expected status", [](std::string_view t) { return trim(t, " \t\n\r"); }, "\v200\f", "\v200\f"},
      {"cgroup files: space, LF, tab", [](std::string_view t) { return trim(t, " \n\t"); }, " 5 \t\n", "5"},
      {"cgroup files", [](std::string_view t) { return trim(t, " \n\t"); }, "\r5\n", "\r5"},
      {"rule fields, no_proxy entries: space", [](std::string_view t) { return trim(t, " "); }, "  a b  ", "a b"},
      {"rule fields", [](std::string_view t) { return trim(t, " "); }, "\t a \t", "\t a \t"},
      {"int ranges: space and brackets", [](std::string_view t) { return trim(t, " []"); }, "[ 5 ]", "5"},
      {"int ranges", [](std::string_view t) { return trim(t, " []"); }, "]]5[[", "5"},
      {"int ranges", [](std::string_view t) { return trim(t, " []"); }, " a b ", "a b"},
      {"int ranges", [](std::string_view t) { return trim(t, " []"); }, "[ ]", ""},
      {"int ranges", [](std::string_view t) { return trim(t, " []"); }, "\t5", "\t5"},
      {"http outbound head: Latin-1 spaces", trim_latin1_space, "\xC2\x85 x\xC2\xA0\t", "x"},
      {"http outbound head", trim_latin1_space, "\xE3\x80\x80x\xE2\x80\x83", "\xE3\x80\x80x\xE2\x80\x83"},
      {"http outbound head", trim_latin1_space, "\xA0x\xC2", "\xA0x\xC2"},  // halves of NBSP are not spaces
      {"sniffed Host, config paths: Unicode", trim_unicode_space, "\t\xE3\x80\x80x\xC2\x85 ", "x"},
      {"controller head values: front space, tab", [](std::string_view t) { return trim_front(t, " \t"); }, " \t v \t",
       "v \t"},
      {"http outbound status: front space", [](std::string_view t) { return trim_front(t, " "); }, "  200 OK ",
       "200 OK "},
      {"rule payload header: back LF, CR, space", [](std::string_view t) { return trim_back(t, "\n\r "); },
       " payload: \r\n", " payload:"},
      {"yaml folding: back space, tab", [](std::string_view t) { return trim_back(t, " \t"); }, "\ta \t", "\ta"},
      {"yaml folding", [](std::string_view t) { return trim_back(t, " \t"); }, " \t", ""},
  };
  // The quotes around the input make blanks at its ends visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(c.trim(c.in), c.want) << c.caller << ": \"" << c.in << '"';
}

// The two forms against each caller's pinned texts, a row answered by both.
TEST(Text, SplitHostPortForms) {
  using Split = std::optional<HostPortText>;
  // A text that does not open with '[' is cut at its last colon by both forms. After '[', the
  // bracketed form needs "]:" and takes all that follows as the port, so "[a]:b:c" gives "a" and
  // "b:c". The last-colon form gives "[a]:b" and "c", and drops brackets only when they enclose
  // the whole host.
  const struct {
    const char* caller;
    std::string_view text;
    // std::nullopt means the text is refused. An empty host or port is not a refusal, as "h:" and
    // ":53" show; the port stays text and is not checked as a number.
    Split bracketed, last_colon;
  } cases[] = {
      {"http inbound", "[::1]", std::nullopt, HostPortText{"[:", "1]"}},
      {"http inbound", "::1", HostPortText{":", "1"}, HostPortText{":", "1"}},
      {"http inbound", "h:", HostPortText{"h", ""}, HostPortText{"h", ""}},
      {"metadata, SOCKS", "[::1]:80", HostPortText{"::1", "80"}, HostPortText{"::1", "80"}},
      {"metadata, SOCKS", "[::1]x:80", std::nullopt, HostPortText{"[::1]x", "80"}},
      {"metadata, SOCKS", "[a]:b:c", HostPortText{"a", "b:c"}, HostPortText{"[a]:b", "c"}},
      {"dns nameserver", "[2001:db8::1]:853", HostPortText{"2001:db8::1", "853"}, HostPortText{"2001:db8::1", "853"}},
      {"dns nameserver", "8.8.8.8", std::nullopt, std::nullopt},
      {"dns nameserver", "2001:db8::1", HostPortText{"2001:db8:", "1"}, HostPortText{"2001:db8:", "1"}},
      {"dns nameserver", "[]:53", HostPortText{"", "53"}, HostPortText{"", "53"}},
      {"dns nameserver", "a:b:c", HostPortText{"a:b", "c"}, HostPortText{"a:b", "c"}},
      {"dns nameserver", ":53", HostPortText{"", "53"}, HostPortText{"", "53"}},
      {"dial plan", "[:1", std::nullopt, HostPortText{"[", "1"}},
      {"dial plan", "[x:1", std::nullopt, HostPortText{"[x", "1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_host_port(c.text), c.bracketed) << c.caller << ": " << c.text;
    EXPECT_EQ(split_host_port(c.text, HostPortForm::LastColon), c.last_colon) << c.caller << ": " << c.text;
  }
}

// Without brackets "::1" and "53" would join to "::1:53", which reads as another IPv6 address with
// no port.
TEST(Socks5JoinHostPort, BracketsIpv6) {
  EXPECT_EQ(join_host_port("::1", "53"), "[::1]:53");
  EXPECT_EQ(join_host_port("example.com", "80"), "example.com:80");
}

// The sniffer's table, in the default form that refuses the root name.
TEST(ValidDomain, Table) {
  const std::string l63(63, 'a');
  // Three labels of 63 with their dots make 192 bytes, and 61 more make 253. The last label has
  // room to grow to 62, so the row adding "a" fails on total length alone. A final dot is not
  // counted: 253 bytes plus "." still passes.
  const std::string n254 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'a');  // 253 bytes
  struct Case {
    // An owning string, because several rows are built by concatenation and a view would outlive
    // the temporary it points to.
    std::string name;
    bool valid;
  };
  // Digits and dots alone are refused, so "1.2.3" is no domain, while the hyphen in "12-3.4" is
  // enough to make it one. A hyphen may not begin or end a label, and 63 bytes is the longest
  // label, tested in both first and last place.
  const Case cases[] = {
      {"a", true},
      {"_", true},
      {"1", false},
      {"-", false},
      {".", false},
      {"", false},
      {"-a", false},
      {"a..b", false},
      {"1.2.3", false},
      {"a-.b", false},
      {"a.-b", false},
      {"a-", false},
      {".a", false},
      {"ab", true},
      {"example.com.", true},
      {"a_b-c.d9", true},
      {"12-3.4", true},
      {"a b", false},
      {"ex\xc3\xa9.com", false},
      {l63 + ".b", true},
      {l63 + "a.b", false},
      {"b." + l63 + "a", false},
      {n254, true},
      {n254 + "a", false},
      {n254 + ".", true},
      {n254 + "a.", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_domain(c.name), c.valid) << c.name << " (" << c.name.size() << ")";
  }
}

// Where the two copies of the rule disagreed: the lone root name. The other
// rows show that the choice moves nothing else.
TEST(Text, ValidDomainRootName) {
  // Only "." changes its answer between the two columns. ".." stays refused, so accepting the root
  // name does not let empty labels through elsewhere.
  const struct {
    std::string_view name;
    bool sniffed, socks;
  } cases[] = {
      {".", false, true}, {"..", false, false}, {"a.", true, true}, {"a", true, true}, {"1", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_domain(c.name), c.sniffed) << c.name;
    EXPECT_EQ(is_valid_domain(c.name, RootName::Accepted), c.socks) << c.name;
  }
}

}  // namespace
}  // namespace vexa::base
