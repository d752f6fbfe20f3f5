/*
 * Checks how rule lists in text, YAML and MRS form become a RuleStrategy that records can be
 * matched against. The format tests give bytes to parse_rule_set_payload or read_mrs, then ask
 * count() and match() on the result; a refused entry goes to a RefusalLog and doesn't fail the
 * load. Domain and CIDR strategies answer only once finish_insert has baked them, a classical one
 * straight after insert. Quick readings are held against a slower reading of the same input, and
 * MRS read-backs against the set written.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "routing/ip_cidr_set.hpp"
#include "rules/payload.hpp"
#include "rules/strategy.hpp"
#include "rule_test_support.hpp"
#include "mrs_test_writer.hpp"
#include "support/bytes.hpp"

namespace vexa::rules {
namespace {

using testing::be;
using testing::Bytes;
using testing::compress;
using testing::domain_body;
using testing::header;
using vexa::testing::bytes_of;

// Holds one suffix entry and one exact name, so look-ups can tell the two kinds apart. The
// dereference relies on the trie having entries, since from_trie gives an optional.
routing::DomainSet sample_set() {
  routing::DomainTrie<bool> trie;
  trie.insert("+.ads.com", true);
  trie.insert("tracker.net", true);
  return *routing::DomainSet::from_trie(trie);
}

bool matches_host(const RuleStrategy& s, const char* host) {
  auto md = testing::record(std::string("host=") + host);
  return s.match(md);
}

TEST(RuleStrategies, DomainIpCidrAndClassicalEntries) {
  RefusalLog log;
  auto domain = new_rule_strategy(RuleBehavior::Domain);
  domain->reset();
  // The first four spellings are taken. The CIDR doesn't belong in a domain set and "a..b" has an
  // empty label, so both are refused: a count of 4 and two refusals logged.
  for (const char* e : {"b.c", "+.d.e", "*.f.g", ".h.i", "1.2.3.0/24", "a..b"}) domain->insert(e, log);
  EXPECT_EQ(domain->count(), 4u);
  EXPECT_FALSE(matches_host(*domain, "b.c"));  // nothing matches before the bake
  domain->finish_insert();
  EXPECT_TRUE(matches_host(*domain, "x.d.e"));
  EXPECT_TRUE(matches_host(*domain, "q.f.g"));
  // b.c is an exact entry and doesn't cover x.b.c. Had the host field been asked, the answer would
  // be true.
  auto both = testing::record("host=b.c sniff=x.b.c");
  EXPECT_FALSE(domain->match(both));  // the sniffed host is the one asked
  domain->insert("late.com", log);
  EXPECT_EQ(domain->count(), 4u);
  domain->finish_insert();
  EXPECT_FALSE(matches_host(*domain, "b.c"));  // a second bake leaves no set
  EXPECT_EQ(log.total(), 3u);

  auto cidr = new_rule_strategy(RuleBehavior::IpCidr);
  cidr->reset();
  for (const char* e : {"10.0.0.0/8", "::1/128", "10.0.0.1"}) cidr->insert(e, log);
  EXPECT_EQ(cidr->count(), 2u);
  auto md = testing::record("dst=10.2.3.4");
  EXPECT_FALSE(cidr->match(md));
  cidr->finish_insert();
  EXPECT_TRUE(cidr->match(md));
  EXPECT_FALSE(cidr->match(testing::record("host=a.b")));

  auto classical = new_rule_strategy(RuleBehavior::Classical);
  for (const char* e : {"DOMAIN-SUFFIX,b.c", "IP-CIDR,10.0.0.0/8", "AND,((DOMAIN,x.y),(NETWORK,TCP))", "MATCH,x",
                        "RULE-SET,r", "FOO,1"})
    classical->insert(e, log);
  // The suffix, the CIDR and the AND rule stay; MATCH, RULE-SET and the unknown FOO are refused.
  // No finish_insert is called, yet the matches below work.
  EXPECT_EQ(classical->count(), 3u);
  EXPECT_TRUE(matches_host(*classical, "a.b.c"));
  EXPECT_TRUE(matches_host(*classical, "x.y"));
  // Without the helper no look-up is asked for; with it, the caller's is.
  bool asked = false;
  // q.r misses both domain rules, so the answer hangs on the IP-CIDR rule, which needs an address
  // the record lacks. That is where the helper gets called and sets asked.
  auto host_only = testing::record("host=q.r");
  EXPECT_FALSE(classical->match(host_only));
  EXPECT_FALSE(classical->match_with_helper(host_only, MatchHelper(&asked)));
  EXPECT_TRUE(asked);
}

TEST(RuleSetPayload, TextAndYaml) {
  RefusalLog log;
  const auto parse = [&](std::string_view content, RuleFormat format) {
    return parse_rule_set_payload(bytes_of(content), RuleBehavior::Classical, format, log);
  };
  // Covers a CR before the line end, both comment marks, an empty line, and outer blanks with no
  // final newline. What remains is alpha, beta and the lone "/".
  auto text = parse("DOMAIN,alpha\r\n# c\n\n// c\n/\n  DOMAIN,beta  ", RuleFormat::Text);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ((*text)->count(), 2u);  // "/" is inserted and refused
  EXPECT_TRUE(matches_host(**text, "beta"));

  struct Case {
    const char* content;
    std::uint32_t count;
    const char* error;
  };
  // The two `other` rows differ by a final newline alone: with it the result is an empty set,
  // without it an error. In the last row a list, a map, a null and an empty text add no rule, and
  // the load still succeeds.
  const Case cases[] = {
      {"", 0, nullptr},
      {"payload:\n  - 'DOMAIN,alpha'\n  - DOMAIN,beta # note\n", 2, nullptr},
      {"rules:\n  - 'DOMAIN,alpha'\n  - DOMAIN,beta\n", 2, nullptr},
      {"# lead\nname: x\npayload:\n- DOMAIN,a\n- DOMAIN,b: x: y\n- DOMAIN,c", 2, nullptr},  // a bad line is skipped
      {"other: 1\n", 0, nullptr},
      {"other: 1", 0, "file must have a `payload` field"},
      {"payload:\n  - [DOMAIN,a]\n  - {a: 1}\n  - ~\n  - ''\n", 0, nullptr},
  };
  for (const auto& c : cases) {
    auto got = parse(c.content, RuleFormat::Yaml);
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.content;
      EXPECT_EQ(got.error(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << c.content << ": " << got.error();
      EXPECT_EQ((*got)->count(), c.count) << c.content;
    }
  }
  // Scalars other than texts become their YAML text.
  auto numbers = parse_rule_set_payload(bytes_of("payload:\n  - 80\n  - 1.5\n  - true\n"), RuleBehavior::Domain,
                                        RuleFormat::Yaml, log);
  ASSERT_TRUE(numbers.has_value());
  EXPECT_EQ((*numbers)->count(), 3u);
  EXPECT_TRUE(matches_host(**numbers, "80"));
  EXPECT_TRUE(matches_host(**numbers, "1.5"));
  EXPECT_TRUE(matches_host(**numbers, "true"));
}

TEST(RuleSetPayload, MrsFilesInCheckOrder) {
  const routing::DomainSet set = sample_set();
  // The 5 is written as the rule count although the sample holds two names. count() must repeat
  // that stored figure, not one worked out from the set.
  const Bytes good = compress(domain_body(set, 5, 10));
  auto read = read_mrs(good, RuleBehavior::Domain);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ((*read)->count(), 5u);
  for (const char* host : {"ads.com", "x.ads.com", "tracker.net", "a.tracker.net", "com"})
    EXPECT_EQ(matches_host(**read, host), set.contains(host)) << host;
  RefusalLog log;
  (*read)->insert("new.com", log);  // baked: refused
  EXPECT_EQ(log.total(), 1u);
  EXPECT_EQ((*read)->count(), 5u);

  // The stored count of -3 must read back as 0. Four addresses follow, the first and last of two
  // ranges, one IPv4 and one IPv6.
  Bytes cidr = header(1, -3, 0);
  be(cidr, 2, 8);
  const auto addr = [&](const char* text) {
    const auto ip = base::IpAddr::parse(text)->to_v6_mapped();
    cidr.insert(cidr.end(), ip.v6_bytes().begin(), ip.v6_bytes().end());
  };
  addr("10.0.0.0");
  addr("10.255.255.255");
  addr("2001:db8::");
  addr("2001:db8::ffff");
  auto ranges = read_mrs(compress(cidr), RuleBehavior::IpCidr);
  ASSERT_TRUE(ranges.has_value()) << ranges.error();
  EXPECT_EQ((*ranges)->count(), 0u);  // a negative count
  EXPECT_TRUE((*ranges)->match(testing::record("dst=10.1.2.3")));
  EXPECT_TRUE((*ranges)->match(testing::record("dst=2001:db8::10")));
  EXPECT_FALSE((*ranges)->match(testing::record("dst=11.0.0.1")));

  // Two separate bytes are changed, yet the magic error is expected, so the magic test has to come
  // before a complaint about byte 4.
  Bytes bad_magic = domain_body(set, 1);
  bad_magic[0] = 'X';
  bad_magic[4] = 7;
  Bytes zero_words = header(0, 1, 0);
  be(zero_words, 0, 8);
  // One leaf word, one bitmap word, then a label length of 0. The first two lengths are not zero,
  // so it is the third that must be refused.
  Bytes zero_labels = header(0, 1, 0);
  be(zero_labels, 1, 8);
  be(zero_labels, 0, 8);
  be(zero_labels, 1, 8);
  be(zero_labels, 0, 8);
  be(zero_labels, 0, 8);
  Bytes huge = header(0, 1, 0);
  be(huge, 0xFFFFFFFFull, 8);  // the count promises far more words than arrive
  struct Case {
    Bytes content;
    RuleBehavior behavior;
    const char* error;  // the start of the text
  };
  // An empty file read as Classical gives "invalid format" and not a zstd error, so the behavior
  // is tested before decompression. Cutting 8 bytes off good leaves a valid start, so the damage
  // shows up while reading, not as a decode error.
  const Case cases[] = {
      {{}, RuleBehavior::Classical, "invalid format"},
      {{}, RuleBehavior::Domain, "mrs zstd decode: "},
      {bytes_of("not zstd at all"), RuleBehavior::Domain, "mrs zstd decode: "},
      {Bytes(good.begin(), good.end() - 8), RuleBehavior::Domain, "mrs read: "},
      {compress(bytes_of("plain text")), RuleBehavior::Domain, "invalid MrsMagic bytes"},
      {compress(bad_magic), RuleBehavior::Domain, "invalid MrsMagic bytes"},
      {good, RuleBehavior::IpCidr, "invalid behavior"},
      {compress(header(0, 1, -1)), RuleBehavior::Domain, "length is invalid"},
      {compress(header(0, 1, 0, 2)), RuleBehavior::Domain, "version is invalid"},
      {compress(zero_words), RuleBehavior::Domain, "length is invalid"},
      {compress(zero_labels), RuleBehavior::Domain, "length is invalid"},
      {compress(huge), RuleBehavior::Domain, "mrs read: "},
  };
  for (const auto& c : cases) {
    auto got = read_mrs(c.content, c.behavior);
    ASSERT_FALSE(got.has_value()) << c.error;
    EXPECT_TRUE(got.error().starts_with(c.error)) << got.error() << " vs " << c.error;
  }
  // A small file that expands beyond the cap is refused, not held.
  Bytes bomb = header(0, 1, static_cast<std::int64_t>(kMrsMaxDecompressed) + 1);
  auto capped = read_mrs(compress(bomb), RuleBehavior::Domain);
  ASSERT_FALSE(capped.has_value());
  EXPECT_TRUE(capped.error().starts_with("mrs read: ")) << capped.error();
}

}  // namespace
}  // namespace vexa::rules

namespace vexa::rules {
namespace {

// Whatever the quick reading of a "- x" line gives, the YAML loader gives
// too; the lines it declines are the loader's to read.
TEST(RuleSetPayload, PlainEntryLinesReadAsTheLoaderReadsThem) {
  const char* headers[] = {"payload:\n", "rules:\n", "  payload:\n", "payload:  \r\n", "payload: # c\n", "other:\n"};
  // Beside plain domains and rules stand texts that YAML may take for something else: numbers,
  // booleans, nulls, dates, anchors, tags, quotes, comments and maps. Returning such a text raw
  // could differ from what the loader gives.
  const char* values[] = {"a.com",
                          "+.ads.example.org",
                          "*.wild.net",
                          ".dot.com",
                          "DOMAIN-SUFFIX,google.com,DIRECT",
                          "1.2.3.0/24",
                          "2001:db8::/32",
                          "::1/128",
                          "10.0.0.1",
                          "1e5",
                          "0x1F",
                          "0o17",
                          "123",
                          "-5",
                          "+7",
                          "1.5",
                          ".5",
                          "1_000",
                          "12:30",
                          "true",
                          "False",
                          "yes",
                          "NO",
                          "on",
                          "Off",
                          "y",
                          "N",
                          "null",
                          "Null",
                          "~",
                          ".inf",
                          "-.inf",
                          ".NaN",
                          "2001-12-14",
                          "2001-12-14t21:59:43.10-05:00",
                          "bad.cafe",
                          "deadbeef",
                          "a: b",
                          "a:",
                          "a:b",
                          "a#b",
                          "a #b",
                          "'quoted'",
                          "\"dq\"",
                          "&anchor x",
                          "!tag x",
                          "|",
                          ">",
                          "%x",
                          "@x",
                          "`x",
                          "a,b",
                          "[a]",
                          "{a: 1}",
                          "a b",
                          "a\tb",
                          "-x",
                          "?x",
                          "=",
                          "<<",
                          "caf\xc3\xa9.com",
                          "x\\y",
                          "IP-CIDR,1.2.3.0/24,REJECT,no-resolve",
                          "PROCESS-NAME,curl",
                          "AND,((DOMAIN,a),(NETWORK,udp))",
                          "a.com,"};
  // {} marks where the value goes. The shapes vary the indent, the gap after the dash and the line
  // end; a tab indent and a dash without a space aren't ordinary YAML list entries.
  const char* shapes[] = {"  - {}\n", "- {}\n", "    - {}\r\n", "  -  {}\n", " - {}", "\t- {}\n", "  -{}\n"};
  std::size_t quick = 0;
  for (const char* header : headers)
    for (const char* value : values)
      for (std::string shape : shapes) {
        const std::string line = shape.replace(shape.find("{}"), 2, value);
        const auto fast = plain_yaml_entry(header, line);
        // Declining is allowed, as the line is then left to the loader; only an answer that
        // differs is an error.
        if (!fast) continue;
        ++quick;
        EXPECT_EQ(fast, two_line_yaml_entry(header, line)) << "header [" << header << "] line [" << line << "]";
      }
  // Without this the test would pass even if the quick reader declined every line.
  EXPECT_GT(quick, 0u);
  // The common lines do take the quick way.
  for (const char* common : {"  - a.com\n", "- +.b.org\n", "  - DOMAIN,x.com\n", "  - 1.2.3.0/24\n"})
    EXPECT_TRUE(plain_yaml_entry("payload:\n", common).has_value()) << common;
}

TEST(RuleSetPayload, YamlListsReadTheSameEitherWay) {
  // Whole lists mixing quick and loader lines: the set is what the lines
  // say, comments and odd lines included.
  const std::string content =
      "payload:\n  - a.com\n  - 'b.com'\n  # comment\n  - +.c.com # trailing\n  - \"d.com\"\n  - e.com\r\n"
      "  - 1.2.3.0/24\n  - true\n";
  RefusalLog log;
  auto set = parse_rule_set_payload(bytes_of(content), RuleBehavior::Domain, RuleFormat::Yaml, log);
  ASSERT_TRUE(set.has_value()) << set.error();
  for (const char* host : {"a.com", "b.com", "x.c.com", "d.com", "e.com"})
    EXPECT_TRUE(matches_host(**set, host)) << host;
  EXPECT_EQ((*set)->count(), 6u);  // "true" is a (valid) name; the CIDR is refused
}

// A domain list read as text keeps most entries where they lie in the
// content. The literal reading decodes the whole content, splits it into
// lines, trims them and puts every entry into a trie: counts, refusals and
// vectors must be the same.
TEST(RuleSetPayload, TextDomainListsBakeAsTheLiteralReading) {
  const std::string cases[] = {
      "a.com\nb.com\n+.c.com\n.d.com\n*.e.com",
      "A.COM\r\n+.a.com\r\n\r\na.com\r\n# note\r\n// note\r\n/\r\nx/y.z\r\n",
      // White space inside and around, in ASCII and beyond.
      "  pad.net  \n\tTab.net\n\xe3\x80\x80wide.net\xe3\x80\x80\na b.net\n\xc2\xa0nb.net",
      // Ill-formed UTF-8: a broken sequence cut by the line end, a lone
      // continuation byte, an overlong form; and a NUL.
      "caf\xe2\x82\nx.\x80.y\n\xc0\xafz.org\nok.org\nn\x00ul.org\n\xff",
      "caf\xc3\xa9.fr\nCAF\xc3\x89.FR\n+.\xc4\xb0stanbul.tr\n",
      "a..b\na.b.\n+.\n.\n+\n+.+.x\n..x\n",
      "dup.io\ndup.io\n+.dup.io\n+.dup.io\nDUP.IO",
      "#only\n//comments\n\n",
  };
  for (const std::string& content : cases) {
    routing::DomainTrie<bool> trie;
    std::uint32_t taken = 0;
    std::size_t refused = 0;
    const std::string decoded = base::utf8_lossy(content);
    // The <= lets the text after the last newline count as a line, even an empty one. For "a\n" p
    // goes 0, 2, 3: the line at 2 is empty and skipped, and 3 ends the loop.
    for (std::size_t p = 0; p <= decoded.size();) {
      const std::size_t nl = std::min(decoded.find('\n', p), decoded.size());
      const std::string_view line = base::trim_unicode_space(std::string_view(decoded).substr(p, nl - p));
      p = nl + 1;
      if (line.empty() || line.front() == '#' || (line.size() > 1 && line.starts_with("//"))) continue;
      // The slash test comes first so that a line like "x/y.z" never enters the trie, where it
      // would change the vectors compared below.
      if (line.find('/') == std::string_view::npos && trie.insert(line, true)) {
        ++taken;
      } else {
        ++refused;
      }
    }
    RefusalLog log;
    ::testing::internal::CaptureStderr();
    auto got = parse_rule_set_payload(bytes_of(content), RuleBehavior::Domain, RuleFormat::Text, log);
    // The capture ends before the first ASSERT, which may leave the test early and would otherwise
    // leave stderr redirected.
    const std::string lines = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got.has_value()) << content;
    EXPECT_EQ((*got)->count(), taken) << content;
    EXPECT_EQ(static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n')), refused) << lines;
    const auto* domain = dynamic_cast<const DomainStrategy*>(got->get());
    ASSERT_NE(domain, nullptr);
    const auto want = routing::DomainSet::from_trie(trie);
    // A case such as the last one takes no entry. Both sides must then agree on having a set or
    // not, and without one there is nothing further to compare.
    ASSERT_EQ(want.has_value(), domain->set().has_value()) << content;
    if (!want) continue;
    // Equal vectors are stricter than equal answers: the strategy has to hold the same layout, not
    // just one that matches the same names.
    EXPECT_EQ(want->leaves(), domain->set()->leaves()) << content;
    EXPECT_EQ(want->label_bitmap(), domain->set()->label_bitmap()) << content;
    EXPECT_EQ(want->labels(), domain->set()->labels()) << content;
  }
}

// Stored sets whose labels are mostly outside the packed alphabet keep them
// plain; read back from MRS they answer as the set written.
// Sets large enough that their words and labels come in many pieces,
// straight from the decompressor, with a few escaped labels among them: the
// read-back holds what was written and takes no more room, and a body cut
// anywhere fails as a read.
TEST(RuleSetPayload, LargeMrsSetsReadBackAndCutBodiesFail) {
  std::mt19937 rng(11);
  routing::DomainTrie<bool> trie;
  std::vector<std::string> names;
  for (int i = 0; i < 20000; ++i) {
    std::string name;
    for (int k = 0, n = 4 + static_cast<int>(rng() % 9); k < n; ++k) name += static_cast<char>('a' + rng() % 26);
    if (i % 97 == 0) name += "\xc3\xa9";
    name += i % 3 == 0 ? ".com" : ".net";
    trie.insert(i % 2 == 0 ? "+." + name : name, true);
    names.push_back(std::move(name));
  }
  const auto set = *routing::DomainSet::from_trie(trie);
  ASSERT_GT(set.label_bitmap().size(), 4096u);
  const Bytes body = domain_body(set, 20000);
  auto read = read_mrs(compress(body), RuleBehavior::Domain);
  ASSERT_TRUE(read.has_value()) << read.error();
  const auto* domain = dynamic_cast<const DomainStrategy*>(read->get());
  ASSERT_NE(domain, nullptr);
  EXPECT_EQ(domain->set()->leaves(), set.leaves());
  EXPECT_EQ(domain->set()->label_bitmap(), set.label_bitmap());
  EXPECT_EQ(domain->set()->labels(), set.labels());
  EXPECT_EQ(domain->set()->memory_bytes(), set.memory_bytes());
  // Asks for the name itself, a subdomain, and the name with x glued on, which is a different
  // label. The step of 37 shares no factor with 2 or 3, so both entry kinds and both endings are
  // sampled.
  for (std::size_t i = 0; i < names.size(); i += 37)
    for (const std::string& q : {names[i], "w." + names[i], "x" + names[i]})
      EXPECT_EQ(matches_host(**read, q.c_str()), set.contains(q)) << q;
  // Cuts in the leaves, the bitmap, the labels and at the last byte.
  const std::size_t header_size = header(0, 1, 0).size();
  // Leaves and bitmap are each an 8-byte length followed by 8-byte words; the labels have an
  // 8-byte length too. So 16 covers the first two lengths and the last 8 the third. With 10 leaves
  // and 20 bitmap words the labels would start 264 bytes after the header.
  const std::size_t labels_at = header_size + 16 + 8 * (set.leaves().size() + set.label_bitmap().size()) + 8;
  // The first cut lies halfway through the leaves. labels_at - 4100 is 4092 bytes before the label
  // length, so it splits a bitmap word; labels_at - 1 clips that length. The next two fall inside
  // the labels, one byte apart.
  for (const std::size_t cut : {header_size + 8 + 8 * set.leaves().size() / 2, labels_at - 4100, labels_at - 1,
                                labels_at + 4096, labels_at + 4097, body.size() - 1}) {
    // The cut body is compressed anew, so the zstd frame is whole and the failure has to come from
    // the missing bytes, unlike the clipped frame in MrsFilesInCheckOrder.
    auto got =
        read_mrs(compress(Bytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(cut))), RuleBehavior::Domain);
    ASSERT_FALSE(got.has_value()) << cut;
    EXPECT_TRUE(got.error().starts_with("mrs read: ")) << got.error();
  }
}

TEST(RuleSetPayload, MrsSetsWithPlainLabelsReadBack) {
  routing::DomainTrie<bool> trie;
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) {
    // The leading letter and the last label put non-ASCII bytes in every name, and the number
    // keeps all 300 distinct.
    names.push_back("\xc3\xa9" + std::to_string(i) + ".\xce\xb1\xce\xb2");
    trie.insert(i % 2 == 0 ? "+." + names.back() : names.back(), true);
  }
  const auto set = *routing::DomainSet::from_trie(trie);
  auto read = read_mrs(compress(domain_body(set, 300)), RuleBehavior::Domain);
  ASSERT_TRUE(read.has_value()) << read.error();
  const auto* domain = dynamic_cast<const DomainStrategy*>(read->get());
  ASSERT_NE(domain, nullptr);
  EXPECT_EQ(domain->set()->labels(), set.labels());
  EXPECT_EQ(domain->set()->memory_bytes(), set.memory_bytes());
  // Odd-numbered names were stored as exact entries, so "w." should miss for them and hit for the
  // even ones.
  for (const auto& name : names)
    for (const std::string& q : {name, "w." + name, "x" + name})
      EXPECT_EQ(matches_host(**read, q.c_str()), set.contains(q)) << q;
}

}  // namespace
}  // namespace vexa::rules
