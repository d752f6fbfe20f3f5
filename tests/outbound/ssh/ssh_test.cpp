// SSH entries: the record as written, the client version, the key read only
// from where configured files may lie, the logins in order, the address.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "outbound/entry_fixture.hpp"
#include "outbound/options/build_context_fixture.hpp"
#include "outbound/ssh/construct.hpp"
#include "support/process.hpp"

namespace vexa::outbound::ssh {
namespace {

using options::block_test::Context;

const std::string kEntry = "{name: a, server: s, port: 22, username: u";
// On one line, as a YAML flow scalar folds its line breaks anyway.
const std::string kInlineKey = "-----BEGIN OPENSSH PRIVATE KEY----- AAAA -----END OPENSSH PRIVATE KEY-----";

TEST(SshRecord, ReadsEntries) {
  using Case = entry_test::RecordCase<SshOption>;
  const Case cases[] = {
      {"", [](SshOption&) {}},
      {"{name: a, server: s, port: 22}", nullptr, "missing field `username`"},
      {"{name: a, port: 22}", nullptr, "missing field `server`"},
      {"{name: a, server: s, port: ~, username: u}", [](SshOption& o) { o.port = 0; }},
      {"{name: a, server: s, port: '22', username: ~}", [](SshOption& o) { o.username = ""; }},
      {"host-key: [k1, ~], host-key-algorithms: [ssh-ed25519]",
       [](SshOption& o) {
         o.host_key = {"k1", ""};
         o.host_key_algorithms = {"ssh-ed25519"};
       }},
      {"host-key: ~", [](SshOption&) {}},
      {"password: 1234, private-key-passphrase: ~", [](SshOption& o) { o.password = "1234"; }},
      // Both spellings are one key after normalising: the later value wins.
      {"private_key: first, Private-Key: second", [](SshOption& o) { o.private_key = "second"; }},
      {"{name: a, server: s, port: 65536, username: u}", nullptr, "value out of range for uint16: 65536"},
      {"dialer-proxy: d, tfo: true",
       [](SshOption& o) {
         o.basic.dialer_proxy = "d";
         o.basic.tfo = true;
       }},
  };
  entry_test::check_record_cases<SshOption>(kEntry, SshOption{.name = "a", .server = "s", .port = 22, .username = "u"},
                                            cases);
  const auto lone = entry_test::read_entry<SshOption>(kEntry + ", host-key: k}");
  ASSERT_FALSE(lone.has_value());
  EXPECT_EQ(lone.error().reason(), "is not a slice, got 'string'");
}

// Hands out the given draws in turn.
class ScriptedRand final : public rt::RuntimeRand {
 public:
  explicit ScriptedRand(std::vector<std::int64_t> draws) : draws_(std::move(draws)) {}
  std::string debug() const override { return "ScriptedRand"; }
  void fill_bytes(base::ByteSpan) override {}
  std::int64_t intn(std::int64_t n) override {
    bounds.push_back(n);
    return draws_.at(next_++);
  }
  std::uint64_t next_u64() override { return 0; }
  double next_f64() override { return 0; }
  std::vector<std::int64_t> bounds;

 private:
  std::vector<std::int64_t> draws_;
  std::size_t next_ = 0;
};

base::Result<SshSettings> prepare(const std::string& keys, const constant::Path& path, bool keep = true,
                                  bool downloaded = false, rt::RuntimeRandPtr rand = nullptr) {
  auto record = entry_test::read_entry<SshOption>(
      entry_test::entry_over({"name: a", "server: s", "port: 22", "username: u"}, keys));
  if (!record) return base::fail(base::BaseError::message(record.error().reason()));
  Context ctx("ssh", keep, downloaded);
  ctx.deps.rand = std::move(rand);
  ctx.ctx.paths = &path;
  return prepare_ssh(std::move(*record), ctx.ctx);
}

TEST(SshSettings, ClientVersionFromTwoDraws) {
  struct Case {
    std::vector<std::int64_t> draws;
    std::vector<std::int64_t> bounds;
    std::string version;
  };
  const Case cases[] = {
      {{1, 8}, {2, 9}, "SSH-2.0-OpenSSH_8.8"},
      {{1, 0}, {2, 9}, "SSH-2.0-OpenSSH_8.0"},
      {{0, 9}, {2, 10}, "SSH-2.0-OpenSSH_7.9"},
  };
  const constant::Path path("/nonexistent-home", {}, false);
  for (const auto& c : cases) {
    auto rand = std::make_shared<ScriptedRand>(c.draws);
    const auto s = prepare("", path, true, false, rand);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(s->client_version, c.version);
    EXPECT_EQ(rand->bounds, c.bounds);
  }
  // The real source reaches both releases and every minor of each.
  std::set<std::string> seen;
  auto system = std::make_shared<rt::SystemRand>();
  for (int i = 0; i < 2000 && seen.size() < 19; ++i) {
    const auto s = prepare("", path, true, false, system);
    ASSERT_TRUE(s.has_value());
    seen.insert(s->client_version);
  }
  EXPECT_EQ(seen.size(), 19u);
  EXPECT_TRUE(seen.contains("SSH-2.0-OpenSSH_7.9") && seen.contains("SSH-2.0-OpenSSH_8.8"));
  EXPECT_FALSE(seen.contains("SSH-2.0-OpenSSH_8.9"));
}

TEST(SshSettings, KeyFromTextOrFileInsideTheAllowedFolders) {
  testing::TempDir home;
  testing::TempDir safe;
  testing::TempDir outside;
  testing::write_file(home.file("id"), kInlineKey);
  testing::write_file(safe.file("id2"), "key two");
  testing::write_file(outside.file("id3"), "key three");
  testing::write_file(home.file("big"), std::string((1 << 20) + 1, 'k'));
  const constant::Path path(home.path(), {safe.path()}, false);

  struct Case {
    std::string keys;
    std::string secret;  // what the key login holds
    std::string error = {};
  };
  const Case cases[] = {
      {"private-key: '" + kInlineKey + "'", kInlineKey},
      {"private-key: id", kInlineKey},  // relative: under home
      {"private-key: " + safe.file("id2"), "key two"},
      {"private-key: " + outside.file("id3"), "", path.err_not_safe_path(outside.file("id3"))},
      {"private-key: /etc/passwd", "", path.err_not_safe_path("/etc/passwd")},
      {"private-key: ../x", "", path.err_not_safe_path(path.resolve("../x"))},
      {"private-key: missing", "",
       "ssh: read private-key file " + home.file("missing") + ": No such file or directory"},
      {"private-key: " + safe.path(), "", "ssh: read private-key file " + safe.path() + ": Is a directory"},
      {"private-key: big", "", "ssh: read private-key file " + home.file("big") + ": File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    const auto s = prepare(c.keys, path);
    if (!c.error.empty()) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().message();
    ASSERT_EQ(s->auth.size(), 1u);
    EXPECT_EQ(s->auth[0], (SshAuthMethod{SshAuthKind::PrivateKey, c.secret, ""}));
  }

  // Outside the benchmark the key's decoding is the facility not built yet,
  // reached only once the file was found and read.
  const auto stub = prepare("private-key: id", path, false);
  ASSERT_FALSE(stub.has_value());
  EXPECT_EQ(stub.error().message(), "ssh: outbound not built yet (Sudoku tables, SSH keys)");
  EXPECT_EQ(prepare("private-key: /etc/passwd", path, false).error().message(), path.err_not_safe_path("/etc/passwd"));

  // A downloaded entry names no file, even one inside home; its inline key
  // goes on.
  const std::string refused = "private-key: file paths are not accepted from a downloaded provider";
  EXPECT_EQ(prepare("private-key: id", path, true, true).error().message(), refused);
  EXPECT_EQ(prepare("private-key: /etc/passwd", path, true, true).error().message(), refused);
  EXPECT_TRUE(prepare("private-key: '" + kInlineKey + "'", path, true, true).has_value());
}

TEST(SshSettings, LoginsHostKeysAndAddress) {
  const constant::Path path("/nonexistent-home", {}, false);
  const auto both = prepare("password: pw, private-key-passphrase: pp, private-key: '" + kInlineKey + "'", path);
  ASSERT_TRUE(both.has_value()) << both.error().message();
  EXPECT_EQ(both->auth, (std::vector<SshAuthMethod>{{SshAuthKind::PrivateKey, kInlineKey, "pp"},
                                                    {SshAuthKind::Password, "pw", ""}}));

  const auto plain = prepare("server: '::1', password: pw, host-key-algorithms: [ssh-rsa]", path);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(plain->base.kind, AdapterType::Ssh);
  EXPECT_EQ(plain->base.addr, "[::1]:22");
  EXPECT_FALSE(plain->base.udp);
  EXPECT_EQ(plain->username, "u");
  EXPECT_EQ(plain->auth, (std::vector<SshAuthMethod>{{SshAuthKind::Password, "pw", ""}}));
  EXPECT_FALSE(plain->host_keys.has_value());
  EXPECT_EQ(plain->host_key_algorithms, std::vector<std::string>{"ssh-rsa"});

  // No login at all is no error here; pinned host keys need the key facility.
  EXPECT_TRUE(prepare("username: ''", path, false).has_value());
  const Context ctx("ssh");
  const auto none = build_ssh(SshOption{.name = "a", .server = "s", .port = 22}, ctx.ctx);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "ssh: outbound not built yet");
  const auto pinned = prepare("host-key: ['  ssh-ed25519 AAAA c  ']", path, false);
  ASSERT_FALSE(pinned.has_value());
  EXPECT_EQ(pinned.error().message(), "ssh: outbound not built yet (Sudoku tables, SSH keys)");
}

// Through the dispatch: a downloaded entry's key path is refused before the
// folders are looked at; an inline key reaches the key facility.
TEST(SshEntries, ThroughTheDispatch) {
  vexa::testing::TestRuntime t{1};
  const options::OutboundDeps deps{.runtime = t.runtime_ptr(), .rand = std::make_shared<rt::SystemRand>()};
  struct Case {
    std::string key;
    bool downloaded;
    std::string error;
  };
  const Case cases[] = {
      {"/etc/passwd", true, "private-key: file paths are not accepted from a downloaded provider"},
      {"id_ed25519", true, "private-key: file paths are not accepted from a downloaded provider"},
      {"'" + kInlineKey + "'", true, "ssh: outbound not built yet (Sudoku tables, SSH keys)"},
      {"'" + kInlineKey + "'", false, "ssh: outbound not built yet (Sudoku tables, SSH keys)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto node = config::load_yaml("{name: a, type: ssh, server: s, port: 22, username: u, private-key: " + c.key + "}");
    ASSERT_TRUE(node.has_value());
    const auto got = hub::parse_proxy(*node, hub::ParseProxyOptions{.downloaded = c.downloaded}, deps);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
  }

  // A key file is judged against the folders the caller hands over.
  const constant::Path path("/nonexistent-home", {}, false);
  auto node = config::load_yaml("{name: a, type: ssh, server: s, port: 22, username: u, private-key: /etc/passwd}");
  ASSERT_TRUE(node.has_value());
  const auto got = hub::parse_proxy(*node, hub::ParseProxyOptions{.paths = &path}, deps);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), path.err_not_safe_path("/etc/passwd"));
}

}  // namespace
}  // namespace vexa::outbound::ssh
