// The proxies, group, provider and rules routes over a configuration with a
// Selector and a URL-test group.
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>

#include "controller/json_read.hpp"
#include "controller_fixture.hpp"
#include "fetch/direct_http_get.hpp"
#include "group/provider.hpp"
#include "hub/build_providers.hpp"
#include "rules/provider.hpp"
#include "support/blocking_pool.hpp"
#include "support/download_origins.hpp"
#include "support/http_test_server.hpp"
#include "support/process.hpp"
#include "tunnel/registry.hpp"

namespace vexa::controller::test {
namespace {

// Names of the members under one top-level key, in document order. Bad JSON and a missing key both
// give an empty list, so callers should compare with a list that is not empty.
std::vector<std::string> member_keys(const std::string& body, const std::string& key) {
  std::vector<std::string> keys;
  const auto doc = parse_json(body);
  if (!doc) return keys;
  for (const auto& [k, v] : doc->members)
    if (k == key)
      for (const auto& [name, rec] : v.members) keys.push_back(name);
  return keys;
}

// The result points into v, so the parsed document has to outlive it. It is null when the key is
// absent, and the first match wins when a key occurs twice.
const JsonValue* find_member(const JsonValue& v, std::string_view key) {
  for (const auto& [k, m] : v.members)
    if (k == key) return &m;
  return nullptr;
}

class ProxiesTest : public ConfiguredTest {
 protected:
  // Adds a recorder to the base context, so a test can see which selections the routes hand on.
  // The strings are built from the views inside the call, since the views need not stay valid
  // after it.
  RouteContext context() override {
    RouteContext c = ConfiguredTest::context();
    c.selection_recorder = [this](std::string_view g, std::string_view m) {
      std::lock_guard lock(mutex);
      recorded.emplace_back(g, m);
    };
    return c;
  }
  void SetUp() override {
    apply(
        "proxy-groups:\n"
        "  - {name: G, type: select, proxies: [DIRECT, REJECT]}\n"
        "  - {name: U, type: url-test, proxies: [DIRECT], url: 'http://127.0.0.1:1/', interval: 0}\n"
        "rules:\n  - DOMAIN-SUFFIX,example.com,DIRECT\n  - MATCH,G\n");
    // U's health check starts with the apply and probes at once; the next
    // pass is 300 s away. Waiting for that first pass gives the listings
    // below one settled state to compare.
    const auto providers = tunnel::providers_snapshot();
    // The member list of group U is itself listed as a provider under the group's name. The check
    // comes before at("U"), which throws when the key is missing.
    ASSERT_TRUE(providers.contains("U"));
    rt_.run(providers.at("U")->health_check());
    port_ = start();
  }
  // Guards recorded, which the recorder fills while requests are served and the test reads at its
  // end.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> recorded;
};

TEST_F(ProxiesTest, ListingsAndRecords) {
  const auto all = send("GET", "/proxies");
  ASSERT_EQ(all.status, 200);
  // The names come sorted, and the answer holds more than the two configured groups: the built-in
  // proxies and GLOBAL are listed too.
  EXPECT_EQ(member_keys(all.body, "proxies"),
            (std::vector<std::string>{"COMPATIBLE", "DIRECT", "G", "GLOBAL", "REJECT", "REJECT-DROP", "U"}));
  // The whole bodies are compared, so no health result may change between the two requests. That
  // is why SetUp waits for the first pass.
  EXPECT_EQ(send("GET", "/proxies/").body, all.body);
  // A group on the proxies routes shows only the proxy keys.
  const auto g = send("GET", "/proxies/G");
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body.find("\"all\""), std::string::npos);
  EXPECT_TRUE(
      g.body.starts_with("{\"alive\":true,\"dialer-proxy\":\"\",\"extra\":{},\"history\":[],\"interface\":\"\""))
      << g.body;
  EXPECT_NE(g.body.find("\"name\":\"G\",\"provider-name\":\"\",\"routing-mark\":0,\"smux\":false,\"tfo\":false,"
                        "\"type\":\"Selector\""),
            std::string::npos)
      << g.body;
  // Names are matched by case: DIRECT exists and direct does not.
  const auto lower = send("GET", "/proxies/direct");
  EXPECT_EQ(lower.status, 404);
  EXPECT_EQ(lower.body, "{\"message\":\"Resource not found\"}\n");

  const auto groups = send("GET", "/group");
  const auto doc = parse_json(groups.body);
  ASSERT_TRUE(doc) << groups.body;
  const auto* list = find_member(*doc, "proxies");
  ASSERT_TRUE(list);
  // The exact size is asserted before items 0 to 2 are read.
  ASSERT_EQ(list->items.size(), 3u);
  // Configuration order first; GLOBAL is no configured group.
  EXPECT_EQ(find_member(list->items[0], "name")->text, "G");
  EXPECT_EQ(find_member(list->items[1], "name")->text, "U");
  EXPECT_EQ(find_member(list->items[2], "name")->text, "GLOBAL");
  std::vector<std::string> keys;
  for (const auto& [k, v] : list->items[0].members) keys.push_back(k);
  // The group route adds keys such as all, now, hidden, icon and testUrl to those of a proxy, and
  // the keys come sorted. A new key in the record has to be added here in its sorted place.
  EXPECT_EQ(keys, (std::vector<std::string>{"alive",   "all",           "dialer-proxy", "extra", "hidden",
                                            "history", "icon",          "interface",    "mptcp", "name",
                                            "now",     "provider-name", "routing-mark", "smux",  "testUrl",
                                            "tfo",     "type",          "udp",          "uot",   "xudp"}));
  // With no selection made yet, the group stands on its first member.
  EXPECT_EQ(find_member(list->items[0], "now")->text, "DIRECT");
  // DIRECT is a proxy but no group. The trailing slash that /proxies/ accepts is refused after a
  // group's name.
  EXPECT_EQ(send("GET", "/group/DIRECT").status, 404);
  EXPECT_EQ(send("GET", "/group/G").status, 200);
  EXPECT_EQ(send("GET", "/group/G/").status, 404);
}

TEST_F(ProxiesTest, SelectionAndItsRefusals) {
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    int status;
    std::string message;
  };
  // The order of the checks shows in the answers: an unknown name gives 404 even with a body that
  // is not JSON, while a known name with a bad body gives 400. A repeated name key and text after
  // the object both make the body invalid. DELETE clears the selection of the URL-test group U but
  // is refused for the Selector G.
  const std::vector<Case> cases = {
      {"PUT", "/proxies/G", R"({"name":"nope"})", 400, "Selector update error: proxy not exist"},
      {"PUT", "/proxies/DIRECT", R"({"name":"REJECT"})", 400, "Must be a Selector"},
      {"PUT", "/proxies/nothing", "not json", 404, "Resource not found"},
      {"PUT", "/proxies/G", "", 400, "Body invalid"},
      {"PUT", "/proxies/G", R"({"name":5})", 400, "Body invalid"},
      {"PUT", "/proxies/G", R"({})", 400, "Body invalid"},
      {"PUT", "/proxies/G", R"({"name":"REJECT","name":"DIRECT"})", 400, "Body invalid"},
      {"PUT", "/proxies/G", R"({"name":"REJECT"} x)", 400, "Body invalid"},
      {"DELETE", "/proxies/G", "", 400, "Body invalid"},
      {"DELETE", "/proxies/DIRECT", "", 400, "Body invalid"},
      {"PUT", "/proxies/G", R"({"name":"REJECT"})", 204, ""},
      {"PUT", "/proxies/U", R"({"name":"DIRECT"})", 204, ""},
      {"DELETE", "/proxies/U", "", 204, ""},
  };
  // All cases run against one server, so each sees the selections made before it. The refusals
  // come first and the accepted requests last, which lets the checks after the loop tell whether a
  // refusal changed anything.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    const auto r = send(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.raw;
    // A success is a 204 with no body, so an empty message stands for an empty body and not for an
    // empty message object.
    EXPECT_EQ(r.body, c.message.empty() ? "" : "{\"message\":\"" + c.message + "\"}\n");
  }
  const auto g = send("GET", "/group/G");
  EXPECT_NE(g.body.find("\"now\":\"REJECT\""), std::string::npos) << g.body;
  std::lock_guard lock(mutex);
  // Three accepted requests leave three entries, in order, and the refused ones leave none.
  // Clearing U is recorded as a selection with an empty member name.
  EXPECT_EQ(recorded, (std::vector<std::pair<std::string, std::string>>{{"G", "REJECT"}, {"U", "DIRECT"}, {"U", ""}}));
}

TEST_F(ProxiesTest, DelayParameters) {
  struct Case {
    std::string target;
    int status;
    std::string message;
  };
  // The name is looked up before the parameters: nope without a timeout gives 404, while DIRECT
  // without one gives 400. A url alone is not enough, as the timeout is required. The ftp case has
  // parameters that pass, so it fails later, in the delay test itself, with 503 instead of 400.
  const std::vector<Case> cases = {
      {"/proxies/DIRECT/delay", 400, "Body invalid"},
      {"/proxies/DIRECT/delay?url=http://127.0.0.1:1/", 400, "Body invalid"},
      {"/proxies/DIRECT/delay?timeout=", 400, "Body invalid"},
      {"/proxies/DIRECT/delay?timeout=+", 400, "Body invalid"},
      {"/proxies/DIRECT/delay?timeout=12a", 400, "Body invalid"},
      {"/proxies/DIRECT/delay?timeout=40000", 400, "Body invalid"},
      {"/proxies/DIRECT/delay?timeout=1000&expected=abc", 400, "Body invalid"},
      {"/proxies/DIRECT/delay?url=ftp://x&timeout=5000", 503, "An error occurred in the delay test"},
      {"/proxies/nope/delay", 404, "Resource not found"},
      {"/group/nope/delay", 404, "Resource not found"},
      {"/group/DIRECT/delay?timeout=10", 404, "Resource not found"},
      {"/group/G/delay", 400, "Body invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto r = send("GET", c.target);
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(r.body, "{\"message\":\"" + c.message + "\"}\n");
  }
  // A group accepts what a proxy refuses; its members only reach loopback.
  const auto group = send("GET", "/group/G/delay?timeout=40000&url=http%3A%2F%2F127.0.0.1%3A1%2F");
  EXPECT_NE(group.status, 400) << group.raw;
}

TEST_F(ProxiesTest, RulesAndTheirSwitches) {
  const auto r = send("GET", "/rules");
  // The prefix stops after size, because the fields that follow are not fixed here. A size of -1
  // stands on both rules, neither of which is a rule set.
  EXPECT_TRUE(r.body.starts_with(
      R"({"rules":[{"index":0,"type":"DomainSuffix","payload":"example.com","proxy":"DIRECT","size":-1)"))
      << r.body;
  EXPECT_NE(r.body.find(R"({"index":1,"type":"Match","payload":"","proxy":"G","size":-1)"), std::string::npos);
  EXPECT_EQ(send("GET", "/rules/").body, r.body);
  struct Case {
    std::string body;
    int status;
  };
  // Keys must be whole numbers and values booleans, but an index outside the list is accepted
  // without effect. 4294967296 is 2^32: cut to 32 bits it would become 0 and disable the first
  // rule, which the check after the loop would reveal. The same check shows that {"0":true}
  // followed by stray text is refused before any of it is applied.
  for (const auto& c : std::vector<Case>{{"{}", 204},
                                         {R"({"0":true,"0":false})", 204},
                                         {R"({"-1":true,"4294967296":true})", 204},
                                         {R"({"1.5":true})", 400},
                                         {R"({"a":true})", 400},
                                         {R"({"0":1})", 400},
                                         {R"({"0":null})", 400},
                                         {"[]", 400},
                                         {"", 400},
                                         {R"({"0":true} x)", 400}}) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(send("PATCH", "/rules/disable", c.body).status, c.status);
  }
  // {"0":true,"0":false}: the later value stands.
  EXPECT_EQ(send("GET", "/rules").body.find("\"disabled\":true"), std::string::npos);
  EXPECT_EQ(send("PATCH", "/rules/disable", R"({"1":true})").status, 204);
  // The searched text ties the flag to the rule whose proxy is G, index 1, so disabling the wrong
  // rule would not match.
  EXPECT_NE(send("GET", "/rules").body.find("\"proxy\":\"G\",\"size\":-1,\"extra\":{\"disabled\":true"),
            std::string::npos);
}

// The document has no provider section, no rule provider and no DNS section, so these are the
// answers of an idle configuration: 404 for unknown names, an empty object for the rule providers,
// and a stopped tun. The fake-IP flush succeeds all the same.
TEST_F(ProxiesTest, ProvidersAndHealth) {
  const auto list = send("GET", "/providers/proxies");
  EXPECT_EQ(list.status, 200);
  EXPECT_TRUE(list.body.starts_with("{\"providers\":{")) << list.body;
  EXPECT_EQ(send("GET", "/providers/proxies/nope").status, 404);
  EXPECT_EQ(send("PUT", "/providers/proxies/nope").status, 404);
  EXPECT_EQ(send("GET", "/providers/proxies/nope/healthcheck").status, 404);
  EXPECT_EQ(send("GET", "/providers/proxies/nope/DIRECT/healthcheck").status, 404);
  EXPECT_EQ(send("GET", "/providers/rules").body, "{\"providers\":{}}\n");
  EXPECT_EQ(send("PUT", "/providers/rules/p").body, "{\"message\":\"Resource not found\"}\n");
  EXPECT_EQ(send("GET", "/vexa/health").body,
            "{\"tun\":{\"state\":\"stopped\",\"generation\":0,\"failure\":null},"
            "\"dns\":{\"ipv4_ready\":false,\"ipv6_ready\":false}}\n");
  EXPECT_EQ(send("POST", "/cache/fakeip/flush").status, 204);
  EXPECT_EQ(send("GET", "/dns/query?name=example.com").body, "{\"message\":\"DNS section is disabled\"}\n");
}

// status and rules are atomic because the server's handler reads them while the test changes them.
// The payload has one domain per rule, so rules = 3 serves d0.test to d2.test and the count tells
// which download is in place.
TEST_F(ProxiesTest, RuleProviderRefresh) {
  std::atomic<int> status{200};
  std::atomic<int> rules{1};
  testing::HttpTestServer server([&](const std::string&) {
    std::string body = "payload:\n";
    for (int i = 0; i < rules.load(); ++i) body += "  - 'd" + std::to_string(i) + ".test'\n";
    return testing::ScriptedReply{testing::HttpTestServer::reply(status.load(), status == 200 ? body : "no")};
  });
  apply("rule-providers:\n  p: {type: http, behavior: domain, format: yaml, url: '" + server.url("/p.yaml") +
        "', path: ctl-rules-p.yaml, interval: 0}\nrules:\n  - RULE-SET,p,REJECT\n  - MATCH,DIRECT\n");
  auto count = [&] {
    const auto body = send("GET", "/providers/rules").body;
    const auto at = body.find("\"ruleCount\":");
    // 12 is the length of "ruleCount": with its quotes and colon. With the key at 100 and the
    // comma at 113, the value starts at 112 and is 113 - 100 - 12 = 1 character long. It reads the
    // first provider in the answer, which is enough while p is the single one.
    return at == std::string::npos ? std::string("none") : body.substr(at + 12, body.find(',', at) - at - 12);
  };
  // The first load runs on the blocking pool after the apply.
  for (int i = 0; i < 500 && count() != "1"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(count(), "1");
  rules = 3;
  EXPECT_EQ(send("PUT", "/providers/rules/p").status, 204);
  EXPECT_EQ(count(), "3");
  status = 500;
  // The answer is a fixed text here, unlike the proxy providers' route, which passes on the
  // reason. The three rules of the last good download stay in use.
  const auto failed = send("PUT", "/providers/rules/p");
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.body, "{\"message\":\"Provider update failed\"}\n");
  EXPECT_EQ(count(), "3");
}

// A refresh from an origin that never answers: its transfer holds no thread
// of the blocking pool (two threads here), the request is answered as
// before when the download's time limit ends it, and the one-at-a-time
// flag is held until then and free after.
TEST_F(ProxiesTest, ARefreshFromASilentOriginHoldsNoThreadAndEndsAtItsLimit) {
  using namespace std::chrono_literals;
  testing::SilentOrigin origin;
  testing::TempDir dir;
  const std::string cache = dir.file("p.yaml");
  // One rule in the cache file lets p load without the network. Without it the install would have
  // to turn to the origin, which does not answer.
  testing::write_file(cache, "payload:\n  - 'kept.test'\n");
  auto vehicle = fetch::HttpVehicle::create(origin.url("/p.yaml"), cache, "", {}, 4s, 0,
                                            std::make_shared<fetch::DirectHttpGetClient>());
  ASSERT_TRUE(vehicle.has_value()) << vehicle.error();
  // p carries the slow download. i is inline and needs no transfer, so its refresh can be refused
  // only because another one is running.
  std::vector<hub::RuleProviderPtr> providers{
      std::make_shared<rules::RuleSetProvider>("p", rules::RuleBehavior::Domain, rules::RuleFormat::Yaml, *vehicle,
                                               [] { return std::uint64_t{1}; }),
      std::make_shared<rules::InlineRuleProvider>("i", rules::RuleBehavior::Domain, std::vector<std::string>{"a.test"},
                                                  1)};
  rt_.run(hub::install_rule_providers(providers, rt_.runtime_ptr()));
  ASSERT_EQ(providers[0]->rule_count(), 1u) << "the cached list is in, so no download has started";

  const auto start = std::chrono::steady_clock::now();
  // send waits for its answer, so the request runs on a thread of its own while the test looks at
  // the pool. Should an assertion leave the test early, the future's destructor waits for that
  // request to end.
  auto refresh = std::async(std::launch::async, [&] { return send("PUT", "/providers/rules/p"); });
  // The checks that follow mean something only during the transfer, so the test waits until the
  // origin holds the connection.
  ASSERT_TRUE(testing::eventually([&] { return origin.waiting() == 1; }));
  // Well inside the 4 s: a thread held by the transfer would be back only
  // after them.
  EXPECT_TRUE(testing::blocking_pool_free(rt_, 2, 1s)) << "the transfer holds a thread of the pool";
  // The same request succeeds at the end of the test, so this 503 comes from p's unfinished
  // refresh and not from i itself.
  EXPECT_EQ(send("PUT", "/providers/rules/i").status, 503) << "one refresh at a time";

  const auto failed = refresh.get();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.body, "{\"message\":\"Provider update failed\"}\n");
  // The lower bound, a little under the 4 s limit, shows that the limit ended the request and not
  // an early error. The upper one is wide to allow for a slow machine.
  EXPECT_GE(took, 3500ms);
  EXPECT_LT(took, 15s);
  // held().at(0) needs a connection that has ended, so the test waits for the close first. The
  // client must drop the connection itself, since the origin keeps it open without an answer.
  ASSERT_TRUE(testing::eventually([&] { return origin.closed() == 1; }));
  EXPECT_LT(origin.held().at(0), 10s);
  EXPECT_EQ(providers[0]->rule_count(), 1u);
  EXPECT_EQ(send("PUT", "/providers/rules/i").status, 204);
  // Installs an empty set in place of p and i while the origin and the cache directory still
  // exist, so no installed provider is left pointing at them.
  rt_.run(hub::install_rule_providers({}, rt_.runtime_ptr()));
}

}  // namespace
}  // namespace vexa::controller::test
