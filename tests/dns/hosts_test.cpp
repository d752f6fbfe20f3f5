/*
 * Exercises the host table from its parts up to its callers: pattern inserts and alias walks,
 * parsing of configured values and hosts-file text, the cached hosts file with its timed re-check,
 * and the published table that the tunnel's lookup reads. The cache test moves a manual clock and
 * runs the refresh jobs by hand, so the step from old table to new can be watched from both sides.
 * The published table and the system hosts switch are shared by the whole process. Tests that
 * publish a table therefore withdraw it at the end, and the /etc/hosts test flips the switch in a
 * forked child.
 */
#include "dns/hosts.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include "dns_fixture.hpp"
#include "rt/rand.hpp"
#include "support/addresses.hpp"
#include "tunnel/dns_resolver.hpp"

namespace vexa::dns {
namespace {

using testing::ip;

// Holds a plain address, an alias that resolves, one whose target is absent, a key with capitals,
// and a pair of aliases that point at each other. It is built anew per call, so a test may publish
// or change its copy.
Hosts sample_table() {
  Hosts h;
  h.insert("a.test", HostValue::addresses({ip("1.2.3.4")}));
  h.insert("x.test", HostValue::alias("a.test"));
  h.insert("y.test", HostValue::alias("nowhere.test"));
  h.insert("Mixed.Test", HostValue::addresses({ip("5.6.7.8")}));
  h.insert("c1.test", HostValue::alias("c2.test"));
  h.insert("c2.test", HostValue::alias("c1.test"));
  return h;
}

// One question and its expected answer. The fields after found are compared when found is true; in
// the other rows they are fillers.
struct LookupCase {
  const char* name;
  // True asks for the alias itself, as a CNAME question does; false asks for addresses.
  bool want_domain;
  bool found;
  bool is_domain;      // kind of the answered value
  const char* target;  // alias target, or the first address
  // Whether the answer is of the kind asked for. y.test asked for addresses ends on an alias with
  // no entry behind it, so a value comes back with exact false.
  bool exact;
};

TEST(Hosts, LookupFollowsAliasesAndReportsTheKindAskedFor) {
  const Hosts h = sample_table();
  const LookupCase cases[] = {
      {"a.test", false, true, false, "1.2.3.4", true},
      {"a.test", true, true, false, "1.2.3.4", false},  // CNAME question on addresses
      {"x.test", false, true, false, "1.2.3.4", true},  // alias followed
      {"x.test", true, true, true, "a.test", true},     // first alias met
      {"y.test", false, true, true, "nowhere.test", false},
      {"MIXED.test", false, true, false, "5.6.7.8", true},
      {"missing.test", false, false, false, "", false},
      {".a.test", false, false, false, "", false},
      {"a.test.", false, false, false, "", false},
      {"", false, false, false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.want_domain ? " CNAME" : " A"));
    auto answer = h.lookup(c.name, c.want_domain);
    ASSERT_EQ(answer.has_value(), c.found);
    // There is no value to look into when the name is not found, so the checks below must be
    // skipped.
    if (!c.found) continue;
    EXPECT_EQ(answer->value.is_domain, c.is_domain);
    EXPECT_EQ(answer->exact, c.exact);
    if (c.is_domain) {
      EXPECT_EQ(answer->value.domain, c.target);
    } else {
      // Asserted, not expected, because the next line indexes the first element.
      ASSERT_EQ(answer->value.ips.size(), 1u);
      EXPECT_EQ(answer->value.ips[0].to_string(), c.target);
    }
  }
  // An alias cycle in a hand-built table ends the walk on an alias.
  auto cycle = h.lookup("c1.test", false);
  // c1.test leads to c2.test and back, so the lookup has to bound its walk. Which of the two
  // aliases it stops on is left open here.
  ASSERT_TRUE(cycle);
  EXPECT_TRUE(cycle->value.is_domain);
  EXPECT_FALSE(cycle->exact);
}

TEST(Hosts, WildcardPatternsAndTheirOrder) {
  Hosts h;
  h.insert("*.w.test", HostValue::addresses({ip("10.0.0.1")}));
  h.insert(".d.test", HostValue::addresses({ip("10.0.0.2")}));
  h.insert("x.d.test", HostValue::addresses({ip("10.0.0.3")}));
  h.insert("+.p.test", HostValue::addresses({ip("10.0.0.4")}));
  // b.self.test matches and leads to a.self.test, which the same pattern matches again, so
  // following it makes no progress.
  h.insert("*.self.test", HostValue::alias("a.self.test"));  // leads back to itself
  // An empty label in the middle of a name makes insert report failure.
  EXPECT_FALSE(h.insert("a..b", HostValue::addresses({})));
  const struct {
    const char* name;
    const char* address;  // "" for none
  } cases[] = {
      {"a.w.test", "10.0.0.1"}, {"b.a.w.test", ""},         {"w.test", ""},
      {"a.d.test", "10.0.0.2"}, {"b.a.d.test", "10.0.0.2"}, {"x.d.test", "10.0.0.3"},
      {"d.test", ""},           {"p.test", "10.0.0.4"},     {"q.p.test", "10.0.0.4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = h.lookup(c.name, false);
    // An empty expected address marks a miss. The continue matters, since the assertion below
    // would end the whole test on such a row.
    if (*c.address == 0) {
      EXPECT_FALSE(answer);
      continue;
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value.ips.at(0).to_string(), c.address);
  }
  // The walk ends with the alias in hand. Addresses were asked for, so the answer is not exact.
  auto self = h.lookup("b.self.test", false);
  ASSERT_TRUE(self);
  EXPECT_EQ(self->value.domain, "a.self.test");
  EXPECT_FALSE(self->exact);
}

// A single value that is no address is tried as an alias: outer dots are trimmed, and a name with
// no inner dot, such as "alpha", is refused. With two or more values a name is an error that
// quotes the entry. A zone after an IPv6 address is dropped, but an empty zone spoils the address,
// and an IPv4-mapped address comes back as plain IPv4.
TEST(HostValue, ParsesAddressesAndAliases) {
  const struct {
    std::vector<std::string> values;
    const char* result;  // addresses joined by ' ', "alias:" + target, or "error:" + message
  } cases[] = {
      {{"1.2.3.4"}, "1.2.3.4"},
      {{"fe80::1%eth0"}, "fe80::1"},
      {{"fe80::1%"}, "error:invalid domain"},
      {{"::ffff:10.1.2.3"}, "10.1.2.3"},
      {{".alpha.beta."}, "alias:alpha.beta"},
      {{"alpha"}, "error:invalid domain"},
      {{"alpha..beta"}, "alias:alpha..beta"},
      {{"1.1.1.1", "::1"}, "1.1.1.1 ::1"},
      {{"1.1.1.1", "alpha.beta"}, "error:alpha.beta is not a valid IP"},
      {{}, "error:value is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    auto v = parse_host_value(c.values);
    std::string got;
    if (!v) {
      got = "error:" + v.error().message();
    } else if (v->is_domain) {
      got = "alias:" + v->domain;
    } else {
      for (const auto& a : v->ips) got += (got.empty() ? "" : " ") + a.to_string();
    }
    EXPECT_EQ(got, c.result);
  }
}

// Covers the line format: tabs and CRLF endings, several names on a line, comments, and lines that
// contribute nothing because the address is bad or no name follows it.
TEST(SystemHostsFile, LinesGiveNamesAndAddresses) {
  const auto table = parse_hosts_file(
      "127.0.0.1 localhost Foo.Example # comment words\n"
      "fe80::1%eth0\tzoned.test\r\n"
      "fe80::2% empty-zone.test\n"
      "1.2.3.4%eth0 v4-zone.test\n"
      "10.0.0.1\n"
      "not-an-address name.test\n"
      "10.0.0.2 foo.example\n"
      "10.0.0.2 foo.example\n");
  // A name without a dot is stored bare, while a dotted name gets a final dot. Keys are in lower
  // case.
  EXPECT_EQ(table.at("localhost"), (std::vector<std::string>{"127.0.0.1"}));
  // Addresses collect in file order over the lines, and a repeated line adds its address again.
  EXPECT_EQ(table.at("foo.example."), (std::vector<std::string>{"127.0.0.1", "10.0.0.2", "10.0.0.2"}));
  EXPECT_EQ(table.at("zoned.test."), (std::vector<std::string>{"fe80::1"}));
  // An empty zone, a zone on an IPv4 address and a word that is no address each drop their line.
  // The two comment words are looked up bare, since that is how dotless names are keyed.
  for (const char* absent : {"empty-zone.test.", "v4-zone.test.", "name.test.", "comment", "words"})
    EXPECT_FALSE(table.contains(absent)) << absent;
  // Lookups must build keys by the same rule as the parser, or names present in the file would not
  // be found.
  EXPECT_EQ(system_hosts_key("FOO.EXAMPLE."), "foo.example.");
  EXPECT_EQ(system_hosts_key("LocalHost"), "localhost");
}

TEST(SystemHostsFile, ChangesAreSeenAfterTheRecheckWithoutBlockingLookups) {
  char dir_template[] = "/tmp/vexa-hosts-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/hosts";
  auto write = [&](const char* text) { std::ofstream(path, std::ios::trunc) << text; };
  write("10.0.0.1 one.test\n");
  auto clock = std::make_shared<test::ManualClock>(1000);
  SystemHosts hosts(path, clock);
  std::vector<std::function<void()>> jobs;  // the blocking pool, run by hand
  // Jobs are collected instead of run, so the test decides when a refresh happens and can count
  // how many were asked for.
  hosts.set_scheduler([&](std::function<void()> job) { jobs.push_back(std::move(job)); });
  EXPECT_FALSE(hosts.lookup("one.test"));  // nothing read yet: a refresh is asked for
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_FALSE(hosts.lookup("one.test"));  // one refresh at a time
  EXPECT_EQ(jobs.size(), 1u);
  // Running the job loads the file. The list is cleared afterwards so that later size checks count
  // new requests alone.
  jobs.front()();
  jobs.clear();
  EXPECT_EQ(hosts.lookup("ONE.test."), (std::vector<std::string>{"10.0.0.1"}));

  write("10.0.0.2 one.test two.test\n");
  EXPECT_EQ(hosts.lookup("one.test"), (std::vector<std::string>{"10.0.0.1"}));  // within the interval
  EXPECT_TRUE(jobs.empty());
  // Advancing by exactly the interval is enough to make the next lookup ask for a refresh.
  clock->advance(SystemHosts::kRecheckSeconds);
  // The lookup that triggers the refresh does not wait for it, so it still gives the address read
  // before.
  EXPECT_EQ(hosts.lookup("one.test"), (std::vector<std::string>{"10.0.0.1"}));  // the old table answers
  ASSERT_EQ(jobs.size(), 1u);
  jobs.front()();
  jobs.clear();
  EXPECT_EQ(hosts.lookup("two.test"), (std::vector<std::string>{"10.0.0.2"}));

  // An edit that keeps the modification time and the size is not seen.
  struct stat before {};
  // Taken before the rewrite, so the old times can be put back on the new content.
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // Same length as the text before it, with just one digit changed, so the size gives nothing
  // away.
  write("10.0.0.3 one.test two.test\n");
  // utimensat expects the access time first and the modification time second.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  clock->advance(SystemHosts::kRecheckSeconds);
  // Called directly, so the file check has finished before the lookup that follows.
  hosts.refresh();
  EXPECT_EQ(hosts.lookup("two.test"), (std::vector<std::string>{"10.0.0.2"}));

  // A missing file is an empty table.
  std::remove(path.c_str());
  clock->advance(SystemHosts::kRecheckSeconds);
  hosts.refresh();
  EXPECT_FALSE(hosts.lookup("two.test"));
  ::rmdir(dir_template);
}

TEST(Hosts, GlobalTableIsEmptyUntilPublished) {
  EXPECT_TRUE(global_hosts()->empty());
  EXPECT_NE(global_hosts(), global_hosts());  // each call builds its own empty table
  auto table = std::make_shared<Hosts>(sample_table());
  // Publishing shares the table without copying it, so the same pointer comes back.
  set_global_hosts(table);
  EXPECT_EQ(global_hosts(), table);
  // Null withdraws the table, which also keeps the sample names out of later tests in this
  // process.
  set_global_hosts(nullptr);
  EXPECT_TRUE(global_hosts()->empty());
}

TEST(HostsLookup, PicksOneAddressAtRandomAndNoneForAliasesOrEmptyLists) {
  auto table = std::make_shared<Hosts>();
  table->insert("three.test", HostValue::addresses({ip("10.0.0.1"), ip("10.0.0.2"), ip("::1")}));
  table->insert("alias.test", HostValue::alias("three.test"));
  table->insert("empty.test", HostValue::addresses({}));
  set_global_hosts(table);
  // The object gets a random source and no table. It reads the published table at lookup time, as
  // the last check shows.
  const tunnel::HostsLookup hosts(std::make_shared<rt::SystemRand>());

  std::set<std::string> seen;
  // Stops once the three addresses have been seen. With even picks, the chance that 300 draws miss
  // one is about 3 * (2/3)^300, which is negligible.
  for (int i = 0; i < 300 && seen.size() < 3; ++i) {
    auto e = hosts.lookup("three.test", false);
    ASSERT_TRUE(e && e->use && !e->alias && e->address);
    seen.insert(e->address->to_string());
  }
  EXPECT_EQ(seen, (std::set<std::string>{"10.0.0.1", "10.0.0.2", "::1"}));

  // An alias asked as an alias: its target name, no address.
  auto alias = hosts.lookup("alias.test", true);
  ASSERT_TRUE(alias);
  EXPECT_TRUE(alias->use);
  EXPECT_TRUE(alias->alias);
  EXPECT_EQ(alias->name, "three.test");
  EXPECT_FALSE(alias->address);
  // Asked for addresses, the alias is followed.
  auto followed = hosts.lookup("alias.test", false);
  // Which of the three addresses comes back is random, so just its presence is checked.
  ASSERT_TRUE(followed && followed->use && followed->address);

  // An empty list is an answer of the right kind that carries no address:
  // callers keep the destination they have.
  auto empty = hosts.lookup("empty.test", false);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->use);
  EXPECT_FALSE(empty->address);

  EXPECT_FALSE(hosts.lookup("other.test", false));
  set_global_hosts(nullptr);
  // The same object now finds nothing, because the table was withdrawn after it was built.
  EXPECT_FALSE(hosts.lookup("three.test", false));
}

}  // namespace
}  // namespace vexa::dns

namespace vexa::dns {
namespace {

// The process's own /etc/hosts, replaced by a file of the test's inside a
// mount namespace of a child process: an edit shows in lookups within the
// re-check interval, and no lookup waits for the file.
TEST(SystemHostsFile, EtcHostsEditIsSeenInAMountNamespace) {
  char dir_template[] = "/tmp/vexa-etc-hosts-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/hosts";
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the child mounts it.
  std::ofstream(path) << "10.9.9.1 first.vexa-test\n";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The mounts are made private before the bind, so that it does not spread to the parent's
  // namespace. The child leaves through _exit on each path; returning would carry on running the
  // test program in a second process.
  if (child == 0) {
    // 2: no namespace here (the test is skipped); 1: the edit was not seen.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
      ::_exit(2);
    set_use_system_hosts(true);
    // Each refresh gets its own detached thread, so a lookup does not wait for it. The threads end
    // with the child.
    system_hosts().set_scheduler([](std::function<void()> job) { std::thread(std::move(job)).detach(); });
    // Reads the file at once, so the first lookup below does not depend on a background job.
    system_hosts().refresh();
    // Left empty on purpose: a hit can come from nowhere but the system hosts file.
    const Hosts table;
    auto first = table.lookup("first.vexa-test", false);
    if (!first || first->value.ips.at(0) != ip("10.9.9.1")) ::_exit(1);
    // A bind mount holds on to the inode. Truncating in place shows through /etc/hosts, whereas
    // renaming a new file over the path would leave the mount on the old one.
    std::ofstream(path, std::ios::trunc) << "10.9.9.2 second.vexa-test\n";  // same file, same inode
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      // Polling also drives the change, since a lookup made after the interval is what asks for
      // the refresh.
      if (auto second = table.lookup("second.vexa-test", false); second && second->value.ips.at(0) == ip("10.9.9.2"))
        ::_exit(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::_exit(1);
  }
  int status = 0;
  // The child must be finished before the file is removed, because it reads and rewrites it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::remove(path.c_str());
  ::rmdir(dir_template);
  // The exit code has a meaning only after a normal exit; a child killed by a signal fails here.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no mount namespace for this user";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vexa::dns
