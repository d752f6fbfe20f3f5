// The proxy-provider routes over file, inline and http providers of an
// applied document: their records, a refresh that works and one that fails
// (the old list stays), and a provider's health check.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>

#include "constant/path.hpp"
#include "controller/json_read.hpp"
#include "controller_fixture.hpp"
#include "support/http_test_server.hpp"
#include "support/process.hpp"
#include "support/refusing_port.hpp"
#include "group/group.hpp"
#include "tunnel/registry.hpp"

namespace vexa::controller::test {
namespace {

// One proxy as a YAML flow map, which fits both as a block list item after "- " and inside the
// inline payload's brackets.
std::string routes_entry(const std::string& name) {
  return "{name: " + name + ", type: socks5, server: 127.0.0.1, port: 1}";
}

class ProviderRoutes : public ConfiguredTest {
 protected:
  // The file has to exist before apply, since provider f reads its list from it, and the server
  // starts last, over the applied configuration. The process id in the file names keeps test
  // processes that share a home directory apart.
  void SetUp() override {
    const std::string home = constant::Path::global().home_dir();
    std::filesystem::create_directories(home);
    file = home + "/ctl-provider-" + std::to_string(::getpid()) + ".yaml";
    testing::write_file(file, "proxies:\n  - " + routes_entry("a") + "\n  - " + routes_entry("b") + "\n");
    apply(
        "proxy-providers:\n"
        "  f: {type: file, path: '" +
        file +
        "', health-check: {enable: false, url: 'http://127.0.0.1:1/t'}}\n"
        "  i: {type: inline, payload: [" +
        routes_entry("c") +
        "]}\n"
        // Nothing answers: the download fails and the provider never loads.
        "  h: {type: http, url: 'http://127.0.0.1:" +
        std::to_string(refusing.port()) + "/s-" + std::to_string(::getpid()) + "', path: ctl-never-" +
        std::to_string(::getpid()) +
        ".yaml}\n"
        "proxy-groups:\n  - {name: G, type: select, use: [f, i, h]}\n"
        "rules:\n  - MATCH,G\n");
    port_ = start();
  }
  void TearDown() override {
    std::filesystem::remove(file);
    ConfiguredTest::TearDown();
  }

  // The record's keys in order, with the proxies' names in place of their
  // records.
  std::vector<std::string> record_of(const std::string& body) {
    std::vector<std::string> out;
    const auto doc = parse_json(body);
    // An unreadable answer becomes a one-entry list that holds the body, so the caller's
    // comparison fails and shows what came back.
    if (!doc || !doc->is_object()) return {"<not an object> " + body};
    for (const auto& [key, value] : doc->members) {
      std::string line = key + "=";
      // Arrays are cut down to the name of each item: [{"name":"a"},{"name":"b"}] under proxies
      // gives "proxies=a;b;", and an empty array gives "proxies=". Other values are written as
      // their text, so an empty string leaves nothing after the equals sign.
      if (value.kind == JsonValue::Kind::Array) {
        for (const auto& item : value.items)
          for (const auto& [k, v] : item.members)
            if (k == "name") line += v.text + ";";
      } else {
        line += value.text;
      }
      out.push_back(line);
    }
    return out;
  }

  testing::RefusingPort refusing;
  std::string file;
};

TEST_F(ProviderRoutes, RecordsOfEachKind) {
  const auto f = send("GET", "/providers/proxies/f");
  ASSERT_EQ(f.status, 200);
  auto record = record_of(f.body);
  ASSERT_EQ(record.size(), 7u) << f.body;
  const std::string updated = record.back();
  // The update time differs with each run, so it is taken off and matched by pattern, while the
  // other six keys are compared exactly and in order.
  record.pop_back();
  EXPECT_EQ(record, (std::vector<std::string>{"name=f", "type=Proxy", "vehicleType=File", "proxies=a;b;",
                                              "testUrl=http://127.0.0.1:1/t", "expectedStatus="}));
  EXPECT_TRUE(std::regex_match(updated, std::regex(R"(updatedAt=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << updated;
  // Year 1 is what a provider without a successful load reports, as h does below. A loaded one
  // must show a different time.
  EXPECT_NE(updated, "updatedAt=0001-01-01T00:00:00Z");

  EXPECT_EQ(record_of(send("GET", "/providers/proxies/h").body),
            (std::vector<std::string>{"name=h", "type=Proxy", "vehicleType=HTTP",
                                      "proxies=", "testUrl=", "expectedStatus=", "updatedAt=0001-01-01T00:00:00Z"}));
  const auto i = record_of(send("GET", "/providers/proxies/i").body);
  // Stops here when the record is short, because the lines below index up to i[6].
  ASSERT_EQ(i.size(), 7u);
  EXPECT_EQ(i[2], "vehicleType=Inline");
  EXPECT_EQ(i[3], "proxies=c;");
  EXPECT_NE(i[6], "updatedAt=0001-01-01T00:00:00Z");

  std::vector<std::string> listed;
  const auto doc = parse_json(send("GET", "/providers/proxies").body);
  ASSERT_TRUE(doc.has_value());
  // The first member of the answer is the object that holds the providers, and its keys are their
  // names. They come sorted rather than in document order (f, i, h), along with "default", which
  // the document does not configure.
  for (const auto& [k, v] : doc->members.at(0).second.members) listed.push_back(k);
  EXPECT_EQ(listed, (std::vector<std::string>{"default", "f", "h", "i"}));
  EXPECT_EQ(send("GET", "/providers/proxies/f/b").status, 200);
  // c exists, but in provider i: a proxy is looked up inside the provider the path names.
  EXPECT_EQ(send("GET", "/providers/proxies/f/c").status, 404);
}

TEST_F(ProviderRoutes, RefreshKeepsTheListWhenTheSourceFails) {
  testing::write_file(file, "proxies:\n  - " + routes_entry("z") + "\n");
  EXPECT_EQ(send("PUT", "/providers/proxies/f").status, 204);
  // Index 3 is the proxies entry, after name, type and vehicleType. The PUT is answered once the
  // new list is in place, so no waiting is needed before this read.
  EXPECT_EQ(record_of(send("GET", "/providers/proxies/f").body).at(3), "proxies=z;");
  // The group reads its members from the provider: the refresh is in it.
  const auto group = tunnel::lookup_proxy("G");
  ASSERT_NE(group, nullptr);
  // G uses f, i and h in that order: z comes from f, c from i, and h adds nothing because it has
  // not loaded.
  EXPECT_EQ(group->adapter()->group_info()->all, (std::vector<std::string>{"z", "c"}));

  struct Case {
    std::string content;  // none: the file is gone
    std::string message;
  };
  const Case cases[] = {
      {"proxy-groups: []\n", "file must have a `proxies` field"},
      {"proxies: []\n", "file doesn't have any proxy"},
      {"", "No such file or directory (os error 2)"},
  };
  // Each case starts from the list z that the refresh above left, so a failure that cleared or
  // replaced it would show in that case and in those after it. Removing the file comes last, and
  // nothing below needs it again.
  for (const Case& c : cases) {
    if (c.content.empty()) std::filesystem::remove(file);
    else testing::write_file(file, c.content);
    const auto r = send("PUT", "/providers/proxies/f");
    EXPECT_EQ(r.status, 503) << c.message;
    EXPECT_EQ(r.body, "{\"message\":\"" + c.message + "\"}\n");
    EXPECT_EQ(record_of(send("GET", "/providers/proxies/f").body).at(3), "proxies=z;") << c.message;
  }
  // Nothing answers the download: its error, and still nothing in the list.
  const auto h = send("PUT", "/providers/proxies/h");
  EXPECT_EQ(h.status, 503);
  // The rest of the message is the network error, whose words may differ, so the start of the body
  // is compared and no more.
  EXPECT_TRUE(h.body.starts_with("{\"message\":\"")) << h.body;
  // An inline provider has no source to read again, and its refresh still succeeds. G in the next
  // line is a group and not a provider, hence the 404.
  EXPECT_EQ(send("PUT", "/providers/proxies/i").status, 204);
  EXPECT_EQ(send("PUT", "/providers/proxies/G").status, 404);
  // Answered once the pass is over: the refused members are marked by then
  // (the check has no period, so this pass is the first).
  EXPECT_NE(send("GET", "/providers/proxies/f/z").body.find("\"alive\":true"), std::string::npos);
  EXPECT_EQ(send("GET", "/providers/proxies/f/healthcheck").status, 204);
  EXPECT_NE(send("GET", "/providers/proxies/f/z").body.find("\"alive\":false"), std::string::npos);
  // h has no members to probe, and an empty pass still counts as done.
  EXPECT_EQ(send("GET", "/providers/proxies/h/healthcheck").status, 204);
}

// A subscription whose server answers what the test sets; every refused
// refresh leaves the list of the last good one.
class DownloadRefresh : public ConfiguredTest {
 protected:
  // The good reply is set before apply, so a download begun by the apply already finds it. The
  // document names the cache by a relative path, and cache is that name under the home directory,
  // where the tests read the stored copy.
  void SetUp() override {
    set(200, "proxies:\n  - " + routes_entry("good") + "\n");
    const std::string path = "ctl-download-" + std::to_string(::getpid()) + ".yaml";
    cache = constant::Path::global().home_dir() + "/" + path;
    apply("proxy-providers:\n  sub: {type: http, url: '" + server.url("/sub") + "', path: " + path +
          "}\nproxy-groups:\n  - {name: G, type: select, use: [sub]}\nrules:\n  - MATCH,G\n");
    port_ = start();
  }
  void TearDown() override {
    std::filesystem::remove(cache);
    ConfiguredTest::TearDown();
  }
  void set(int status, std::string body) {
    // Pairs with the lock in the server's handler, which copies reply for each request, so a
    // request sees one whole reply and not a mix of two.
    std::lock_guard lock(mutex);
    reply = testing::HttpTestServer::reply(status, body);
  }
  // Names in list order, each followed by a semicolon. An empty result means an empty list or no
  // proxies key at all, while an answer that is not JSON gives a text no expectation matches.
  std::string proxies_of_sub() {
    const auto doc = parse_json(send("GET", "/providers/proxies/sub").body);
    std::string out;
    if (!doc) return "<not json>";
    for (const auto& [k, v] : doc->members)
      if (k == "proxies")
        for (const auto& item : v.items)
          for (const auto& [ik, iv] : item.members)
            if (ik == "name") out += iv.text + ";";
    return out;
  }

  // mutex and reply are declared before server because its handler uses both. Members are
  // destroyed in reverse order, so the server goes first and no handler can touch a destroyed
  // member.
  std::mutex mutex;
  std::string reply;
  testing::HttpTestServer server{[this](const std::string&) {
    std::lock_guard lock(mutex);
    return testing::ScriptedReply{reply};
  }};
  std::string cache;
};

TEST_F(DownloadRefresh, RefusedRefreshesAnswer503WithTheirTextAndKeepTheList) {
  EXPECT_EQ(send("PUT", "/providers/proxies/sub").status, 204);
  ASSERT_EQ(proxies_of_sub(), "good;");
  // The stored copy after a good refresh. Each refused one below must leave these bytes as they
  // are.
  const std::string kept = testing::read_file(cache);
  struct Case {
    int status;
    std::string body;
    std::string message;  // exact, or its end after '~'
  };
  // The cases go through the stages a refresh can fail at: the HTTP status, the document's shape,
  // the fallback to share links, and the building of each proxy. In a YAML list one bad entry
  // refuses the whole download, even with the valid "ok" before it, and the number in the message
  // counts from 0. In the last case %FF%FE decodes to two bytes that are not UTF-8, hence len=2.
  const Case cases[] = {
      {404, "gone", "404"},
      {200, "proxy-groups: []\n", "file must have a `proxies` field"},
      {200, "proxies: []\n", "file doesn't have any proxy"},
      {200, "<html><body>sign in</body></html>\n", "~, convert v2ray subscribe error: format invalid"},
      {200, "proxies:\n  - " + routes_entry("ok") + "\n  - {name: bad, type: nope}\n",
       "proxy 1 error: unsupport proxy type: nope"},
      // What a server sends may not point the daemon at its own files.
      {200,
       "proxies:\n  - {name: t, type: http, server: 127.0.0.1, port: 1, tls: true, certificate: c.pem, "
       "private-key: k.pem}\n",
       "proxy 0 error: certificate: file paths are not accepted from a downloaded provider"},
      // Share links: none of a type this build carries, a name that is no text.
      {200, "hysteria2://pw@127.0.0.1:9#s\n", "proxy 0 error: hysteria2: outbound not built yet"},
      {200, "socks5://127.0.0.1:1#%FF%FE\n",
       "convert v2ray subscribe error: non-utf8 bytes field [L-CONVERT-BRIDGE-NONUTF8-REJECT] (len=2)"},
  };
  for (const Case& c : cases) {
    set(c.status, c.body);
    const auto r = send("PUT", "/providers/proxies/sub");
    EXPECT_EQ(r.status, 503) << c.body;
    const auto doc = parse_json(r.body);
    // The answer must be an object with message as its single key. The size is tested before
    // members[0] is read, and a failure ends the test before the reference below is taken.
    ASSERT_TRUE(doc.has_value() && doc->members.size() == 1 && doc->members[0].first == "message") << r.body;
    const std::string& message = doc->members[0].second.text;
    if (c.message.starts_with("~")) {
      EXPECT_TRUE(message.ends_with(c.message.substr(1))) << message;
      // c.message still carries its '~', so being longer than it means at least two characters
      // stand before the expected ending.
      EXPECT_GT(message.size(), c.message.size()) << "the YAML reader's error comes first: " << message;
    } else {
      EXPECT_EQ(message, c.message) << c.body;
    }
    EXPECT_EQ(proxies_of_sub(), "good;") << c.body;
    // Were a refused body written to the cache before it was checked, a later load from that file
    // would bring back the bad list.
    EXPECT_EQ(testing::read_file(cache), kept) << c.body;
  }
  // A subscription loses only the links it cannot build.
  set(200, "socks5://127.0.0.1:1#a\nhysteria2://pw@127.0.0.1:9#s\n");
  // Unlike the YAML case with "ok" and "bad", the link that cannot be built is dropped and the
  // rest is taken: a stays, s goes. With s alone, as in the cases above, nothing would be left and
  // the refresh is refused.
  EXPECT_EQ(send("PUT", "/providers/proxies/sub").status, 204);
  EXPECT_EQ(proxies_of_sub(), "a;");
}

}  // namespace
}  // namespace vexa::controller::test
