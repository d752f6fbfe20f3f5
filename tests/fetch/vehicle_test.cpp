/*
 * Tests reading, writing and directory creation for file and HTTP vehicles on a real filesystem.
 * HTTP vehicles talk to an in-process server whose reply depends on the requested path, so a read
 * runs a real request. Most cases follow one path: build a vehicle on a fresh temporary directory,
 * read or save content, then look at the bytes, digest, error text or permissions left behind.
 * Error strings are compared whole, so a change in their wording breaks these tests.
 */
#include "fetch/vehicle.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "fetch/direct_http_get.hpp"
#include "fetch/staged_file.hpp"
#include "support/http_test_server.hpp"
#include "support/process.hpp"

namespace vexa::fetch {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::ScriptedReply;

// Builds a vehicle with no proxy name and a client that really connects. The default limit of 0
// does not mean zero bytes: the file mode test reads a 4-byte body with it.
std::shared_ptr<HttpVehicle> http_vehicle(const std::string& url, const std::string& path, std::uint64_t limit = 0,
                                          HeaderList headers = {}) {
  auto v = HttpVehicle::create(url, path, "", std::move(headers), 20s, limit,
                               std::make_shared<fetch::DirectHttpGetClient>());
  // An ASSERT macro returns without a value, which a function returning a pointer cannot do, hence
  // EXPECT here.
  EXPECT_TRUE(v.has_value());
  return *v;
}

TEST(FileVehicle, ReadsSavesAndNamesItself) {
  testing::TempDir dir;
  // The directory "sets" does not exist yet, so the read below fails as for any missing file, and
  // the first save has to make the directory.
  FileVehicle v(dir.file("sets/abc.yaml"));
  EXPECT_EQ(FileVehicle("/etc/provider.yaml").url(), "file:///etc/provider.yaml");
  EXPECT_EQ(v.proxy(), "");
  EXPECT_EQ(v.as_http(), nullptr);
  const auto missing = v.read();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  const std::string text = "payload:\n  - a.com\n";
  ASSERT_TRUE(v.save(content_of({text.begin(), text.end()})).has_value());
  // The second save is shorter than the first, 4 bytes over 19. Reading back exactly "payl" shows
  // that a save replaces the whole file and leaves no tail of the older text.
  ASSERT_TRUE(v.save(content_of({text.begin(), text.begin() + 4})).has_value());
  const auto back = v.read();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::string(back->bytes.begin(), back->bytes.end()), "payl");
  EXPECT_EQ(back->digest, base::md5_digest(back->bytes));
  EXPECT_FALSE(std::filesystem::exists(dir.file("sets/abc.yaml.tmp")));

  // A parent that is a file is left alone and the write fails with its text.
  std::ofstream(dir.file("plain")) << "x";
  const auto blocked = FileVehicle(dir.file("plain/inner")).save({});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");
}

TEST(FileVehicle, AnEmptyFileIsEmptyContent) {
  testing::TempDir dir;
  std::ofstream(dir.file("empty")).flush();
  // An existing file of zero bytes is a success with no content, unlike a missing file, which is
  // an error.
  const auto r = FileVehicle(dir.file("empty")).read();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->bytes.empty());
  EXPECT_EQ(base::md5_hex(r->digest), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(HttpVehicle, AcceptsOnly2xxAndShowsEveryAnswerToTheHook) {
  testing::TempDir dir;
  // The space after each path makes the match exact. Any other path, such as /fail, falls through
  // to the 500 reply.
  HttpTestServer server([](const std::string& head) {
    if (head.starts_with("GET /empty ")) return ScriptedReply{"HTTP/1.1 204 No Content\r\n\r\n"};
    if (head.starts_with("GET /moved ")) return ScriptedReply{HttpTestServer::reply(302, "", {"Location: /empty"})};
    if (head.starts_with("GET /big ")) return ScriptedReply{HttpTestServer::reply(200, std::string(64, 'b'))};
    return ScriptedReply{HttpTestServer::reply(500, "boom", {"Subscription-Userinfo: upload=1"})};
  });
  auto broken = http_vehicle(server.url("/fail"), dir.file("c"));
  std::vector<HeaderList> seen;
  // The hook stores into a local by reference, so it must not run after this test returns. It has
  // to fire once even though the read itself fails on the status.
  broken->set_response_hook([&](const HeaderList& h) { seen.push_back(h); });
  const auto failed = broken->read();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "500");
  ASSERT_EQ(seen.size(), 1u);
  // The server sent "Subscription-Userinfo"; the hook sees the name in lower case, so code looking
  // up headers there must compare with lower-case names.
  EXPECT_NE(std::find(seen[0].begin(), seen[0].end(),
                      std::pair<std::string, std::string>("subscription-userinfo", "upload=1")),
            seen[0].end());

  // /moved answers 302 and points to /empty, which answers 204. Success with no bytes therefore
  // shows that the redirect was followed.
  for (const char* path : {"/empty", "/moved"}) {
    const auto empty = http_vehicle(server.url(path), dir.file("c"))->read();
    ASSERT_TRUE(empty.has_value()) << path << ": " << empty.error();
    EXPECT_TRUE(empty->bytes.empty());
    EXPECT_EQ(base::md5_hex(empty->digest), "d41d8cd98f00b204e9800998ecf8427e");
  }

  // A list that outgrew the limit is not taken for the whole list.
  const auto big = http_vehicle(server.url("/big"), dir.file("c"), 63)->read();
  // The body is 64 bytes. A limit of 63 fails instead of returning a shortened body, while 64
  // passes below, so the limit is inclusive.
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), "http body read: body exceeds size-limit of 63 bytes");
  EXPECT_TRUE(http_vehicle(server.url("/big"), dir.file("c"), 64)->read().has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.file("c")));  // reading never writes
}

TEST(HttpVehicle, RefusesEveryProxyName) {
  // Even the name DIRECT is refused. A null client is enough because this test never reads.
  auto v = HttpVehicle::create("http://127.0.0.1/", "x", "DIRECT", {}, 20s, 0, nullptr);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(),
            "proxy-provider 'http' with special-proxy DIRECT not supported (vexa has no inbound-tunnel routing; "
            "refusing to silently fall back to direct dial) [L-FETCHER-HTTP-PROXY-SPECIAL-DEFERRED]");
  auto ok = HttpVehicle::create("http://127.0.0.1/x", "cache", "", {{"A", "1"}}, 20s, 0, nullptr);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->url(), "http://127.0.0.1/x");
  EXPECT_EQ((*ok)->path(), "cache");
  // An HTTP vehicle hands back itself here, where a file vehicle gives null; callers can tell the
  // two apart without a cast.
  EXPECT_EQ((*ok)->as_http(), ok->get());
  EXPECT_EQ((*ok)->vehicle_type(), VehicleType::Http);
}

TEST(MakeParentDirectory, MakesEveryMissingDirectoryOrTellsWhyNot) {
  testing::TempDir dir;
  testing::write_file(dir.file("plain"), "x");
  // The link's own name exists but its destination does not, so making a directory there fails
  // with "File exists".
  ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()), 0);
  // The part after the last slash is never made: "a/b/c/file" gives a/b/c, and "t/u/" gives t/u
  // because nothing follows its slash.
  struct Case {
    const char* path;
    const char* error;  // empty: made
    const char* made;   // a directory there afterwards
  } cases[] = {
      {"a/b/c/file", "", "a/b/c"},
      {"x//y/file", "", "x/y"},
      {"m/../k/file", "", "k"},
      {"./n/file", "", "n"},
      {"t/u/", "", "t/u"},
      {"file", "", ""},
      {"plain/file", "", ""},  // a parent that is there is left alone
      {"plain/inner/deeper/file", "Not a directory (os error 20)", ""},
      {"dangling/file", "File exists (os error 17)", ""},
  };
  for (const auto& c : cases) {
    const auto made = make_parent_directory(dir.file(c.path));
    // Success is turned into an empty string so that one comparison covers both outcomes.
    EXPECT_EQ(made ? std::string() : made.error(), c.error) << c.path;
    if (*c.made) {
      EXPECT_TRUE(std::filesystem::is_directory(dir.file(c.made))) << c.path;
    }
  }
  // "m/../k/file" has to end up at k beside m, not inside it.
  EXPECT_FALSE(std::filesystem::exists(dir.file("m/k")));
}

// Files a download left beside its target when its process stopped go
// with the next download of that target; a recent one (a download still
// under way) and those of other targets stay.
TEST(StagedFile, ClearsOldLeftoversOfItsTargetOnlyAndGoesUnlessPutInPlace) {
  testing::TempDir dir;
  const std::string target = dir.file("list");
  // The time is set after writing, since writing would make the file recent again.
  const auto age = [](const std::string& path, std::chrono::minutes ago) {
    testing::write_file(path, "partial");
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - ago);
  };
  age(target + ".download-abc123", 60min);
  age(target + ".download-def456", 1min);
  age(dir.file("other.download-abc123"), 60min);
  auto staged = StagedFile::create(target);
  ASSERT_TRUE(staged.has_value()) << staged.error();
  EXPECT_FALSE(std::filesystem::exists(target + ".download-abc123"));
  EXPECT_TRUE(std::filesystem::exists(target + ".download-def456"));
  EXPECT_TRUE(std::filesystem::exists(dir.file("other.download-abc123")));
  std::vector<std::string> mine;
  // The staged file's suffix is not known beforehand, so it is found by listing the directory and
  // leaving out the recent leftover.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("list.download-") && name != "list.download-def456") mine.push_back(e.path().string());
  }
  ASSERT_EQ(mine.size(), 1u);
  // Dropping the staged file without putting it in place must delete it and leave no target.
  staged->reset();
  EXPECT_FALSE(std::filesystem::exists(mine[0]));
  EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace vexa::fetch

namespace vexa::fetch {
namespace {

// Gives 0 when the path cannot be examined, which matches no expected mode, so a missing file
// fails the comparison.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<mode_t>(st.st_mode & 07777) : 0;
}

TEST(VehicleFiles, ModesOfTheFilesAndTheDirectoriesMade) {
  // Both ways a vehicle writes (a save, and a download put in place) give
  // its files and new directories the vehicle's modes; a directory that
  // is there keeps its own.
  const mode_t umask_before = ::umask(022);
  HttpTestServer server([](const std::string&) { return ScriptedReply{HttpTestServer::reply(200, "body")}; });
  const struct {
    const char* label;
    std::optional<FileModes> modes;
    mode_t file, directory;
  } cases[] = {{"default", std::nullopt, 0644, 0755}, {"private", kPrivateFileModes, 0600, 0700}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir dir;
    FileVehicle file(dir.file("a/b/list.yaml"));
    auto http = http_vehicle(server.url("/list"), dir.file("c/list.yaml"));
    // 0751 differs from both 0755 and 0700, and the 022 mask takes nothing from it, so a change by
    // either case would show.
    ASSERT_EQ(::mkdir(dir.file("kept").c_str(), 0751), 0);
    FileVehicle beside(dir.file("kept/list.yaml"));
    // The default case calls no setter, so it tests the modes a vehicle starts with.
    if (c.modes) {
      file.set_file_modes(*c.modes);
      http->set_file_modes(*c.modes);
      beside.set_file_modes(*c.modes);
    }
    ASSERT_TRUE(file.save(content_of({'x'})).has_value());
    ASSERT_TRUE(beside.save(content_of({'x'})).has_value());
    const auto got = http->read();
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(http->save(*got).has_value());
    EXPECT_EQ(mode_of(dir.file("a/b/list.yaml")), c.file);
    EXPECT_EQ(mode_of(dir.file("a/b")), c.directory);
    // The outer directory is checked too: each level made on the way gets the mode, not just the
    // innermost.
    EXPECT_EQ(mode_of(dir.file("a")), c.directory);
    EXPECT_EQ(mode_of(dir.file("c/list.yaml")), c.file);
    EXPECT_EQ(mode_of(dir.file("c")), c.directory);
    EXPECT_EQ(mode_of(dir.file("kept/list.yaml")), c.file);
    EXPECT_EQ(mode_of(dir.file("kept")), 0751u);
  }
  ::umask(umask_before);
}

}  // namespace
}  // namespace vexa::fetch
