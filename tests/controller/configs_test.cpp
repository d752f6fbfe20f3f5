// GET, PATCH and PUT /configs against an applied configuration.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "controller/json_read.hpp"
#include "controller_fixture.hpp"
#include "geodata/settings.hpp"
#include "log/log.hpp"
#include "support/ports.hpp"
#include "tunnel/status.hpp"

namespace vexa::controller::test {
namespace {

// The process's home directory is read once, on first use: point it at a
// directory of this test binary before anything asks.
// The directory goes when the process ends (each test runs in a process
// of its own, so one is made per test).
struct TestHome {
  std::string path;
  TestHome() {
    // mkdtemp writes the final name into this buffer, so it must be an array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/vexa-ctl-XXXXXX";
    path = ::mkdtemp(tmpl);
    // The directory has to exist, because an existing .config/pelzan takes precedence over
    // XDG_CONFIG_HOME, which is not cleared here.
    std::filesystem::create_directories(path + "/.config/pelzan");
    ::setenv("HOME", path.c_str(), 1);
    ::unsetenv("SAFE_PATHS");
    ::unsetenv("SKIP_SAFE_PATH_CHECK");
  }
  ~TestHome() {
    // Passing ec keeps a failed removal at process exit from throwing out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};
// The static object is built on the first call and destroyed at process exit, so all callers share
// one directory for the life of the process.
const std::string& test_base() {
  static const TestHome home;
  return home.path;
}
// Initialising this constant calls test_base during start-up, before main runs, so HOME is set
// before any test body. The order relative to static objects in other source files is not fixed.
const bool kHomeSet = !test_base().empty();
// This is the home as the server sees it, one level below what HOME itself names, and files for
// reload tests must go here.
std::string home() { return test_base() + "/.config/pelzan"; }

// Keys come back in document order, which the snapshot test relies on. Text that does not parse
// gives an empty list, so a comparison with expected keys fails instead of crashing.
std::vector<std::string> keys_of(const std::string& body) {
  std::vector<std::string> keys;
  const auto doc = parse_json(body);
  if (!doc) return keys;
  for (const auto& [k, v] : doc->members) keys.push_back(k);
  return keys;
}

// Gives a member's value as JSON text, so tests can compare numbers, strings and whole objects in
// one way. The markers "<not json>" and "<absent>" are not valid JSON and cannot be mistaken for a
// value. Strings get their quotes back but are not escaped again.
std::string member(const std::string& body, const std::string& key) {
  const auto doc = parse_json(body);
  if (!doc) return "<not json>";
  for (const auto& [k, v] : doc->members) {
    if (k != key) continue;
    switch (v.kind) {
      case JsonValue::Kind::Null: return "null";
      case JsonValue::Kind::Bool: return v.boolean ? "true" : "false";
      case JsonValue::Kind::Number: return v.text;
      case JsonValue::Kind::String: return "\"" + v.text + "\"";
      default: break;
    }
    // Objects and arrays: cut from the body itself.
    const auto at = body.find("\"" + key + "\":");
    // Skips the key, its two quotes and the colon: for "tun" that is 3 + 3 = 6 characters, which
    // lands on the opening bracket.
    const auto start = at + key.size() + 3;
    // Depth rises to 1 at the opening bracket and returns to 0 at its partner, which ends the cut.
    // For {"enable":false} that is the whole object, and nested brackets only raise the count in
    // between.
    int depth = 0;
    for (std::size_t i = start; i < body.size(); ++i) {
      if (body[i] == '{' || body[i] == '[') ++depth;
      if (body[i] == '}' || body[i] == ']') --depth;
      if (depth == 0) return body.substr(start, i - start + 1);
    }
  }
  return "<absent>";
}

// Starts each test from a small applied configuration with a free mixed port and two rules, and a
// running controller. The example.com rule serves as the mark that later tests look for to tell
// whether a reload took effect.
class ConfigsTest : public ConfiguredTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kHomeSet);
    // The port is picked at run time to avoid a clash, which is why the snapshot test can only
    // check that it is not 0.
    apply("mixed-port: " + std::to_string(testing::free_dual_loopback_port()) +
          "\nallow-lan: true\nrules:\n  - DOMAIN-SUFFIX,example.com,DIRECT\n  - MATCH,DIRECT\n");
    port_ = start();
  }
  void TearDown() override {
    // Mode and log level are set through free functions and outlive the fixture's own objects, so
    // a PATCH would carry over to whatever runs next in this process.
    tunnel::set_tunnel_mode(tunnel::TunnelMode::Rule);
    log::set_log_level(log::LogLevel::Info);
    ConfiguredTest::TearDown();
  }
};

// Comparing the full key list catches a missing, added or moved key, which checks on single
// members would not.
TEST_F(ConfigsTest, SnapshotHasItsKeysInOrder) {
  const auto r = send("GET", "/configs");
  ASSERT_EQ(r.status, 200);
  ASSERT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.back(), '\n');
  const std::vector<std::string> want = {"port",
                                         "socks-port",
                                         "redir-port",
                                         "tproxy-port",
                                         "mixed-port",
                                         "tun",
                                         "tuic-server",
                                         "ss-config",
                                         "vmess-config",
                                         "authentication",
                                         "skip-auth-prefixes",
                                         "lan-allowed-ips",
                                         "lan-disallowed-ips",
                                         "allow-lan",
                                         "bind-address",
                                         "inbound-tfo",
                                         "inbound-mptcp",
                                         "mode",
                                         "unified-delay",
                                         "log-level",
                                         "ipv6",
                                         "interface-name",
                                         "routing-mark",
                                         "geox-url",
                                         "geo-auto-update",
                                         "geo-update-interval",
                                         "geodata-mode",
                                         "geodata-loader",
                                         "geosite-matcher",
                                         "tcp-concurrent",
                                         "find-process-mode",
                                         "sniffing",
                                         "global-client-fingerprint",
                                         "global-ua",
                                         "etag-support",
                                         "keep-alive-idle",
                                         "keep-alive-interval",
                                         "disable-keep-alive"};
  EXPECT_EQ(keys_of(r.body), want);
  EXPECT_EQ(member(r.body, "port"), "0");
  EXPECT_NE(member(r.body, "mixed-port"), "0");
  // A feature that is not configured still reports an object with enable false, while the empty
  // lists below report null rather than [].
  EXPECT_EQ(member(r.body, "tun"), "{\"enable\":false}");
  EXPECT_EQ(member(r.body, "tuic-server"), "{\"enable\":false}");
  EXPECT_EQ(member(r.body, "geodata-loader"), "\"memconservative\"");
  EXPECT_EQ(member(r.body, "authentication"), "null");
  EXPECT_EQ(member(r.body, "skip-auth-prefixes"), "null");
  EXPECT_EQ(member(r.body, "allow-lan"), "true");
  EXPECT_EQ(member(r.body, "mode"), "\"rule\"");
  EXPECT_EQ(member(r.body, "log-level"), "\"info\"");
  EXPECT_EQ(member(r.body, "find-process-mode"), "\"strict\"");
  // The trailing-slash twin answers the same.
  EXPECT_EQ(send("GET", "/configs/").body, r.body);
}

// The cases run in order against one controller and build on each other. The first sets the mode
// to global, and later refusals must still find "global". Reordering them would change the
// expected values.
TEST_F(ConfigsTest, PatchChangesOnlyWhatItIsGivenAndRefusesAsAWhole) {
  struct Case {
    std::string body;
    int status;
    std::vector<std::pair<std::string, std::string>> after;  // key -> JSON text
  };
  // Validation covers the whole body before anything is applied: a good mode next to a bad prefix
  // changes neither. Duplicate keys, wrong types and text after the object are refused. Unknown
  // keys and null values are accepted without effect, and sniffing answers 204 yet still reports
  // false. An empty prefix list is reported as null. The bind address is stored as given, even
  // when it is not an address.
  const std::vector<Case> cases = {
      {R"({"mode":"GLOBAL"})", 204, {{"mode", "\"global\""}}},
      {R"({"mode":"direct","lan-allowed-ips":["not-a-prefix"]})", 400, {{"mode", "\"global\""}}},
      {R"({"allow-lan":false,"allow-lan":false})", 400, {{"allow-lan", "true"}}},
      {R"({"log-level":"verbose"})", 400, {{"log-level", "\"info\""}}},
      {R"({"log-level":""})", 400, {}},
      {R"({"find-process-mode":"never"})", 400, {}},
      {R"({"allow-lan":1})", 400, {}},
      {R"({"mode":"rule"} x)", 400, {{"mode", "\"global\""}}},
      {"", 400, {}},
      {R"({})", 204, {}},
      {R"({"mode":null})", 204, {{"mode", "\"global\""}}},
      {R"({"unknown":[1,2,3]})", 204, {}},
      {R"({"find-process-mode":"Always","ipv6":false})", 204, {{"find-process-mode", "\"always\""}, {"ipv6", "false"}}},
      {R"({"lan-allowed-ips":[]})", 204, {{"lan-allowed-ips", "null"}}},
      {R"({"skip-auth-prefixes":["10.0.0.0/8","fd00::/8"]})",
       204,
       {{"skip-auth-prefixes", R"(["10.0.0.0/8","fd00::/8"])"}}},
      {R"({"sniffing":true})", 204, {{"sniffing", "false"}}},
      {R"({"bind-address":"not an address","tcp-concurrent":true})",
       204,
       {{"bind-address", "\"not an address\""}, {"tcp-concurrent", "true"}}},
      {R"({"log-level":"ERROR"})", 204, {{"log-level", "\"error\""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto r = send("PATCH", "/configs", c.body);
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (c.status == 400) {
      EXPECT_EQ(r.body, "{\"message\":\"Body invalid\"}\n");
    }
    if (c.status == 204) {
      EXPECT_EQ(r.body, "");
    }
    // Reads the state back after refusals as well, since a 400 must leave the reported values as
    // they were.
    const auto now = send("GET", "/configs").body;
    for (const auto& [k, v] : c.after) EXPECT_EQ(member(now, k), v) << k;
  }
  // Asks the tunnel directly, which shows that the patch reached it and not just the report. The
  // first case set this value, and none after it changed it.
  EXPECT_EQ(tunnel::tunnel_mode(), tunnel::TunnelMode::Global);
  // The patched log level survives a reload: the document's is not applied.
  EXPECT_EQ(send("PUT", "/configs", R"({"payload":"log-level: debug\nrules:\n  - MATCH,DIRECT\n"})").status, 204);
  // The last case above set "error", and the document asked for debug, so this value tells the two
  // apart.
  EXPECT_EQ(member(send("GET", "/configs").body, "log-level"), "\"error\"");
  // The reloaded document does not mention tcp-concurrent, and the patched value stays.
  EXPECT_EQ(member(send("GET", "/configs").body, "tcp-concurrent"), "true");
}

TEST_F(ConfigsTest, ReloadRefusalsChangeNothing) {
  const std::string rules_before = send("GET", "/rules").body;
  // Makes sure the baseline holds the rule from SetUp; otherwise two equally empty answers would
  // pass as unchanged.
  ASSERT_NE(rules_before.find("\"payload\":\"example.com\""), std::string::npos) << rules_before;
  // The link made next points from home to /etc, so h + "/outside/passwd" is inside home by
  // spelling but outside once the link is followed.
  const std::string h = home();
  ::symlink("/etc", (h + "/outside").c_str());
  struct Case {
    std::string body;
    int status;
    std::string message;  // the JSON body's message, or a prefix of a text body
  };
  // Replies are compared as raw JSON text, so the newline in the path message appears as a
  // backslash and an "n", written "\\n" here. The relative path gets its own message, before the
  // question of allowed directories comes up. A null payload is refused here, although PATCH
  // accepts null for mode.
  const std::vector<Case> cases = {
      {R"({"path":"config.yaml"})", 400, "path is not a absolute path"},
      {R"({"path":"/etc/passwd"})", 400,
       "path is not subpath of home directory or SAFE_PATHS: /etc/passwd \\n allowed paths: [" + h + "]"},
      {R"({"path":")" + h + R"(/outside/passwd"})", 400,
       "path is not subpath of home directory or SAFE_PATHS: " + h + "/outside/passwd \\n allowed paths: [" + h + "]"},
      {R"({"path":")" + h + R"(/missing.yaml"})", 400, "open " + h + "/missing.yaml: No such file or directory"},
      {"{", 400, "Body invalid"},
      {R"({"payload":null})", 400, "Body invalid"},
      {R"({"payload":"a","payload":"b"})", 400, "Body invalid"},
      {R"({"payload":"rules: [unclosed"})", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto r = send("PUT", "/configs", c.body);
    EXPECT_EQ(r.status, c.status) << r.raw;
    // An empty message means that only the status is checked, as for the YAML syntax error, whose
    // wording is left open.
    if (!c.message.empty()) {
      EXPECT_EQ(r.body, "{\"message\":\"" + c.message + "\"}\n");
    }
    // Runs after each refusal, so a case that does replace the rules is named by its own trace.
    EXPECT_EQ(send("GET", "/rules").body, rules_before);
  }
  // An empty file inside home.
  std::ofstream(h + "/empty.yaml").close();
  // An existing but empty file has its own message, distinct from the one for a file that cannot
  // be opened.
  const auto empty = send("PUT", "/configs", R"({"path":")" + h + R"(/empty.yaml"})");
  EXPECT_EQ(empty.body, "{\"message\":\"configuration file " + h + "/empty.yaml is empty\"}\n");
  // Over 2 MiB: refused before any parsing.
  const auto big = send("PUT", "/configs", std::string(2'097'153, ' '));
  // 2 MiB is 2 * 1024 * 1024 = 2097152 bytes, and the body is one byte longer. This refusal is
  // plain text, unlike the JSON messages of the other cases.
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(big.body.starts_with("Failed to buffer the request body: ")) << big.body;
  EXPECT_EQ(send("GET", "/rules").body, rules_before);
}

// When both are given, payload wins and path is not examined: "relative" alone would be refused as
// not absolute, yet the request succeeds.
TEST_F(ConfigsTest, ReloadFromPayloadAndFromAFileInHome) {
  const auto r =
      send("PUT", "/configs",
           R"({"payload":"mixed-port: 0\nrules:\n  - DOMAIN,a.test,REJECT\n  - MATCH,DIRECT\n","path":"relative"})");
  EXPECT_EQ(r.status, 204) << r.raw;
  EXPECT_NE(send("GET", "/rules").body.find("\"payload\":\"a.test\""), std::string::npos);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the request asks for it.
  std::ofstream(home() + "/next.yaml") << "rules:\n  - DOMAIN-KEYWORD,kw,DIRECT\n  - MATCH,DIRECT\n";
  EXPECT_EQ(send("PUT", "/configs", R"({"path":")" + home() + R"(/next.yaml"})").status, 204);
  EXPECT_NE(send("GET", "/rules").body.find("\"type\":\"DomainKeyword\""), std::string::npos);
  // The report and the geodata updater read one cell: what a reload sets is
  // what both see.
  for (const bool on : {true, false}) {
    // The doubled backslash puts the escape \n into the JSON body, and decoding it yields the line
    // breaks the YAML text needs.
    const std::string payload = std::string("geo-auto-update: ") + (on ? "true" : "false") + "\\nrules: []\\n";
    EXPECT_EQ(send("PUT", "/configs", R"({"payload":")" + payload + R"("})").status, 204);
    EXPECT_EQ(member(send("GET", "/configs").body, "geo-auto-update"), on ? "true" : "false");
    // Compares the updater's own view with the reported one. Going through true and then false
    // shows that a reload can clear the flag as well as set it.
    EXPECT_EQ(geodata::geo_auto_update(), on);
  }
  // Without a seam (before start-up recorded one, or after shutdown took it).
  hub::remove_reload_seam();
  // This has to stay at the end of the test, since reloads are refused once the seam is gone. The
  // controller itself still answers, with a message instead of a 204.
  const auto refused = send("PUT", "/configs", R"({"payload":"rules: []"})");
  EXPECT_EQ(refused.body, "{\"message\":\"reload seam not installed (bootstrap not run)\"}\n");
}

}  // namespace
}  // namespace vexa::controller::test
