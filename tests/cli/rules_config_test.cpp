// The daemon refuses documents whose rules, sub-rules or sniffer lists are
// bad: status 1 and the apply's message after "vexa: ".
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "daemon.hpp"

namespace vexa::cli::testing {
namespace {

// Puts `extra` ahead of the `rules:` key, so it has to consist of whole top-level YAML lines
// ending in a newline. `rules` is the list itself, each line with its own two-space indent and
// newline, since nothing is added here.
std::string rules_doc(const std::string& rules, const std::string& extra = "") {
  return "mixed-port: 0\n" + extra + "rules:\n" + rules;
}

TEST(RulesConfig, RefusedDocumentsEndWithTheApplyMessage) {
  // `message` leaves out the "vexa: " prefix and the closing newline, which the loop adds before
  // comparing.
  struct Case {
    std::string doc;
    std::string message;
  };
  // The number in `rules[N]` counts from zero: with MATCH first and the bad DST-PORT second, the
  // message says `rules[1]`. Some cases pin how far a line gets before it fails. The type spelled
  // with U+0131, whose upper case is a plain I, passes as DOMAIN, so the complaint is about the
  // proxy NOWHERE. The trailing `no-resolve` of DOMAIN-REGEX is taken for the proxy name.
  const Case cases[] = {
      {rules_doc("  - FOO,x,DIRECT\n"), "rules[0] [FOO,x,DIRECT] error: unsupported rule type: FOO"},
      {rules_doc("  - DOMAIN,,DIRECT\n"), "rules[0] [DOMAIN,,DIRECT] error: missing subsequent parameters: DOMAIN"},
      {rules_doc("  - DOMAIN,a.com\n"), "rules[0] [DOMAIN,a.com] error: format invalid"},
      {rules_doc("  - \"doma\u0131n,a.com,NOWHERE\"\n"),
       "rules[0] [doma\u0131n,a.com,NOWHERE] error: proxy [NOWHERE] not found"},
      {rules_doc("  - MATCH,DIRECT\n  - DST-PORT,*,DIRECT\n"), "rules[1] [DST-PORT,*,DIRECT] error: payloadRule error"},
      {rules_doc("  - DST-PORT,abc,DIRECT\n"),
       "rules[0] [DST-PORT,abc,DIRECT] error: payloadRule error, intRanges error"},
      {rules_doc("  - DSCP,0-64,DIRECT\n"),
       "rules[0] [DSCP,0-64,DIRECT] error: DSCP couldn't be negative or exceed 63"},
      {rules_doc("  - IN-TYPE,foo,DIRECT\n"), "rules[0] [IN-TYPE,foo,DIRECT] error: unknown type: FOO"},
      {rules_doc("  - GEOSITE,!,DIRECT\n"), "rules[0] [GEOSITE,!,DIRECT] error: country code could not be empty"},
      {rules_doc("  - NOT,((DOMAIN,a),(DOMAIN,b)),DIRECT\n"),
       "rules[0] [NOT,((DOMAIN,a),(DOMAIN,b)),DIRECT] error: not rule must contain one rule"},
      {rules_doc("  - AND,((MATCH)),DIRECT\n"),
       "rules[0] [AND,((MATCH)),DIRECT] error: unsupported rule type [MATCH] on logic rule"},
      {rules_doc("  - AND,((DOMAIN,a)))),DIRECT\n"), "rules[0] [AND,((DOMAIN,a)))),DIRECT] error: missing '('"},
      {rules_doc("  - DOMAIN-REGEX,^a$,DIRECT,no-resolve\n"),
       "rules[0] [DOMAIN-REGEX,^a$,DIRECT,no-resolve] error: proxy [no-resolve] not found"},
      {rules_doc("  - RULE-SET,q,DIRECT\n"), "rules[0] [RULE-SET,q,DIRECT] error: rule set [q] not found"},
      {rules_doc("  - MATCH,DIRECT\n",
                 "sub-rules:\n  A:\n    - SUB-RULE,(NETWORK,TCP),B\n  B:\n"
                 "    - SUB-RULE,(NETWORK,UDP),A\n"),
       "sub-rule error: circular references [A->B->A]"},
      {rules_doc("  - SUB-RULE,(NETWORK,TCP),nowhere\n"),
       "rules[0] [SUB-RULE,(NETWORK,TCP),nowhere] error: sub-rule [nowhere] not found"},
      {rules_doc("  - MATCH,DIRECT\n", "sniffer:\n  sniff:\n    FTP: {ports: [21]}\n"), "not find the sniffer[FTP]"},
      {rules_doc("  - MATCH,DIRECT\n", "sniffer:\n  force-domain: [a..b]\n"),
       "sniffer force-domain 'a..b' format error: invalid domain"},
      {rules_doc("  - MATCH,DIRECT\n", "sniffer:\n  skip-dst-address: [10.0.0.1]\n"),
       "sniffer skip-dst-address '10.0.0.1' format error: invalid ipcidr: 10.0.0.1"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const auto path = dir.write("c.yaml", c.doc);
    auto [status, err] = run_to_end({.args = {"-f", path}});
    EXPECT_EQ(status, 1) << c.doc;
    // The whole error output is compared, so one extra line on standard error fails the case too.
    EXPECT_EQ(err, "vexa: " + c.message + "\n") << c.doc;
  }
  // Kept out of the table because only the start of the message is fixed here; the position and
  // whatever follows it are left open.
  const auto regex = dir.write("c.yaml", rules_doc("  - DOMAIN-REGEX,(,DIRECT\n"));
  auto [status, err] = run_to_end({.args = {"-f", regex}});
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(err.starts_with("vexa: rules[0] [DOMAIN-REGEX,(,DIRECT] error: Parsing error at position ")) << err;
}

}  // namespace
}  // namespace vexa::cli::testing

namespace vexa::cli::testing {
namespace {

// Each document ends with a valid `MATCH,DIRECT` and no rule refers to `p`, so the refusal has to
// come from the provider's own entry, even though that provider is unused.
TEST(RulesConfig, RuleProviders) {
  TempDir dir;
  struct Case {
    std::string providers;
    std::string message;
  };
  // Several entries lack more than the key they are named for. The json case has no `path`, yet
  // the format is what gets reported, so these texts also fix which check speaks first.
  const Case cases[] = {
      {"  p: {type: file, behavior: foo, path: x}\n", "rule-provider p: unsupported behavior type: foo"},
      {"  p: {type: file, behavior: domain, format: json}\n", "rule-provider p: unsupported format type: json"},
      {"  p: {type: http, behavior: domain}\n", "rule-provider p: 'http' requires a non-empty `url`"},
      {"  p: {type: ftp, behavior: domain}\n", "rule-provider p: unsupported vehicle type: ftp"},
      {"  p: {type: http, behavior: domain, url: 'http://127.0.0.1:9/x', proxy: DIRECT}\n",
       "rule-provider p: proxy-provider 'http' with special-proxy DIRECT not supported (vexa has no inbound-tunnel "
       "routing; refusing to silently fall back to direct dial) [L-FETCHER-HTTP-PROXY-SPECIAL-DEFERRED]"},
  };
  for (const auto& c : cases) {
    const auto path = dir.write("c.yaml", "rule-providers:\n" + c.providers + "rules:\n  - MATCH,DIRECT\n");
    auto [status, err] = run_to_end({.args = {"-f", path}});
    EXPECT_EQ(status, 1) << c.providers;
    EXPECT_EQ(err, "vexa: " + c.message + "\n") << c.providers;
  }
}

// Counterpart of the refusals above: bad provider content is reported on standard error, but the
// daemon still starts and later exits with 0.
TEST(RulesConfig, AProviderThatDoesNotLoadLeavesStartUpGoing) {
  TempDir dir;
  // The file has to exist, so that the failure comes from decoding its content and not from
  // opening it.
  dir.write("bad.mrs", "junk");
  // One entry fits the domain behavior and one does not; the CIDR line is the one expected in the
  // output.
  dir.write("list.txt", "a.com\n1.2.3.0/24\n");
  // All three providers are named by rules. An undeclared set would stop the start with "rule set
  // [q] not found", so reaching the start shows that `p` stays known by name after its load
  // failed.
  const auto path = dir.write("c.yaml",
                              "rule-providers:\n"
                              "  p: {type: file, behavior: domain, format: mrs, path: " +
                                  dir.path() +
                                  "/bad.mrs}\n"
                                  "  q: {type: file, behavior: domain, format: text, path: " +
                                  dir.path() +
                                  "/list.txt}\n"
                                  "  c: {type: inline, behavior: classical, payload: ['MATCH,x']}\n"
                                  "rules:\n  - RULE-SET,p,REJECT\n  - RULE-SET,q,REJECT\n  - RULE-SET,c,REJECT\n"
                                  "  - MATCH,DIRECT\n");
  // SAFE_PATHS names the temporary folder because both provider files are given by absolute paths
  // inside it.
  Daemon d({.args = {"-f", path}, .env = {{"SAFE_PATHS", dir.path()}}});
  // Ends the test at once on failure, as the checks below read what was written up to this point
  // and do not wait again.
  ASSERT_TRUE(d.wait_for("vexa started: ")) << d.err();
  // Each message is searched for on its own, so their order and any lines between them do not
  // matter.
  EXPECT_NE(d.err().find("parse classical rule [MATCH,x] error: unsupported rule type on classical rule-set: MATCH\n"),
            std::string::npos)
      << d.err();
  EXPECT_NE(d.err().find("invalid domain:[1.2.3.0/24]\n"), std::string::npos) << d.err();
  EXPECT_NE(d.err().find("initial rule provider p error: mrs zstd decode: not a zstd frame\n"), std::string::npos)
      << d.err();
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0);
}

}  // namespace
}  // namespace vexa::cli::testing
