/*
 * Drives CacheFile, which holds the record in memory and writes it to disk, together with
 * CacheFileStore, the typed access to its tables. A file found on disk is loaded, or set aside if
 * it does not decode; changes mark the record dirty, and a writer thread saves it at once for rare
 * changes or a delay after the first change of a burst. The store works through a pointer, so each
 * test declares the file before it. Many tests set the delay to 60 s, so that a write they see
 * cannot be the deferred one.
 */
#include "cachefile/cache_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cachefile/cache_store.hpp"
#include "support/bytes.hpp"
#include "support/process.hpp"
#include "support/test_runtime.hpp"

namespace vexa::cachefile {
namespace {

using namespace std::chrono_literals;
using vexa::testing::eventually;
using vexa::testing::read_file;
using vexa::testing::TempDir;
using vexa::testing::write_file;

using testing::byte_string;

const std::string kSelectedGP = byte_string({0x95, 0x80, 0x80, 0x80, 0x80, 0x81, 0xa1, 0x47, 0xa1, 0x50});

struct CacheFileTest : ::testing::Test {
  TempDir home;
  std::string path = home.file("cache.db");
  std::vector<std::string> warnings;

  CacheFileOptions options(std::chrono::milliseconds delay = 1000ms) {
    CacheFileOptions o;
    o.flush_delay = delay;
    // The callback holds this, so a CacheFile made with these options must not outlive the
    // fixture; the tests keep it as a local.
    o.warn = [this](std::string w) { warnings.push_back(std::move(w)); };
    return o;
  }
  // The switch is one setting for the whole process, not part of a CacheFile. Resetting it here
  // also covers a test that left early on a failed ASSERT.
  void TearDown() override { set_store_selected_enabled(true); }
};

TEST_F(CacheFileTest, AbsentFileGivesEmptyAnswersAndCreatesNothing) {
  CacheFile file(path, options());
  CacheFileStore store(&file);
  EXPECT_EQ(store.get_etag_with_hash("http://x/"), EtagWithHash{});
  EXPECT_EQ(store.get_subscription_info("p"), "");
  EXPECT_FALSE(store.get_fakeip_by_host(false, "a"));
  EXPECT_FALSE(store.get_host_by_fakeip(false, base::IpAddr::v4(198, 18, 0, 1)));
  EXPECT_TRUE(store.selected_map().empty());
  store.flush();  // nothing pending: nothing written
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(warnings.empty());
}

TEST_F(CacheFileTest, UndecodableFilesAreSetAsideWithOneWarning) {
  // Three ways to be unreadable: no bytes, bytes of something else, and a good record cut after 7
  // of its 10 bytes. The second and third pass find the .bad file of the one before and must
  // replace it.
  for (const std::string& content : {std::string(), std::string("not msgpack"), kSelectedGP.substr(0, 7)}) {
    warnings.clear();
    write_file(path, content);
    CacheFile file(path, options());
    EXPECT_TRUE(file.read([](const CacheData& d) { return d.empty(); }));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(read_file(path + ".bad"), content);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("cache.db.bad"), std::string::npos) << warnings[0];
  }
}

TEST_F(CacheFileTest, MapFormLoadsAndIsSavedBackAsTheArray) {
  // The hex escapes end where they should because s, G and P are not hex digits; a letter from a
  // to f in their place would be swallowed by the escape.
  write_file(path, "\x81\xa8selected\x81\xa1G\xa1P");
  CacheFile file(path, options());
  CacheFileStore store(&file);
  EXPECT_EQ(store.selected_map(), (TextMap{{"G", "P"}}));
  file.save_blocking();
  EXPECT_EQ(read_file(path), kSelectedGP);
}

TEST_F(CacheFileTest, RareChangesAreWrittenAtOnceThroughAPrivateTempFile) {
  CacheFile file(path, options(60s));  // a deferred write would not come in time
  CacheFileStore store(&file);
  store.set_selected("G", "P");
  ASSERT_TRUE(eventually([&] { return file.writes() == 1; }));
  EXPECT_EQ(read_file(path), kSelectedGP);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // The writer thread has its name, short enough for the kernel to keep.
  bool named = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (read_file(task.path().string() + "/comm") == std::string(kFlushThreadName) + "\n") named = true;
  }
  EXPECT_TRUE(named);

  EtagWithHash e{{1, 2, 3}, "W/\"x\"", 1700000000};
  store.set_etag_with_hash("http://h/p", e);
  store.set_subscription_info("p", "upload=1; download=2");
  store.flush_fakeip(true);  // also when the table was empty
  // The requests may be joined into fewer writes, so the count has only a lower bound; idle()
  // tells that nothing is left to do.
  ASSERT_TRUE(eventually([&] { return file.writes() >= 2 && file.idle(); }));
  // A second CacheFile on the same path answers from what is on disk, while the first would answer
  // from memory.
  CacheFile again(path, options());
  CacheFileStore reread(&again);
  EXPECT_EQ(reread.get_etag_with_hash("http://h/p"), e);
  EXPECT_EQ(reread.get_subscription_info("p"), "upload=1; download=2");
  EXPECT_EQ(reread.selected_map(), (TextMap{{"G", "P"}}));
}

TEST_F(CacheFileTest, StoreSelectedOffStoresAndReturnsNothing) {
  write_file(path, kSelectedGP);
  CacheFile file(path, options());
  CacheFileStore store(&file);
  set_store_selected_enabled(false);
  EXPECT_TRUE(store.selected_map().empty());
  // Setting a member normally writes at once, so 100 ms without a write shows the change was
  // dropped. H is still missing once the switch is back on: it was not kept for later either.
  store.set_selected("H", "Q");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(file.writes(), 0u);
  set_store_selected_enabled(true);
  EXPECT_EQ(store.selected_map(), (TextMap{{"G", "P"}}));
  store.set_selected("G", "");  // the empty member is stored as it is
  EXPECT_EQ(store.selected_map(), (TextMap{{"G", ""}}));
}

TEST_F(CacheFileTest, FakeIpTables) {
  CacheFile file(path, options(60s));
  CacheFileStore store(&file);
  const auto a = base::IpAddr::v4(198, 18, 0, 5);
  const auto b6 = *base::IpAddr::parse("fc00::1");
  store.put_fakeip_by_host(false, "a.example", a);
  store.put_host_by_fakeip(false, a, "a.example");
  EXPECT_EQ(store.get_fakeip_by_host(false, "a.example"), a);
  EXPECT_EQ(store.get_host_by_fakeip(false, a), "a.example");
  EXPECT_FALSE(store.get_fakeip_by_host(true, "a.example")) << "the tables are apart";

  // The flag picks the table, not the address's family.
  store.put_fakeip_by_host(true, "v4-in-v6", a);
  store.put_fakeip_by_host(true, "six", b6);
  EXPECT_EQ(store.get_fakeip_by_host(true, "v4-in-v6"), a);
  EXPECT_EQ(store.get_fakeip_by_host(true, "six"), b6);

  // Values the store never writes read as absent.
  file.modify([](CacheData& d) {
    // An address takes 4 or 16 bytes, so five read as absent, and ff fe is not UTF-8 and cannot be
    // a host name. A host of no bytes, in contrast, is returned as an empty name.
    d.fakeip.insert_or_assign(as_bytes("five"), std::vector<std::uint8_t>{1, 2, 3, 4, 5});
    d.fakeip.insert_or_assign(std::vector<std::uint8_t>{10, 0, 0, 9}, std::vector<std::uint8_t>{0xff, 0xfe});
    d.fakeip.insert_or_assign(std::vector<std::uint8_t>{10, 0, 0, 8}, std::vector<std::uint8_t>{});
  });
  EXPECT_FALSE(store.get_fakeip_by_host(false, "five"));
  EXPECT_FALSE(store.get_host_by_fakeip(false, base::IpAddr::v4(10, 0, 0, 9)));
  EXPECT_EQ(store.get_host_by_fakeip(false, base::IpAddr::v4(10, 0, 0, 8)), "");

  // Only the address is given: the host stored under it leads to the second entry. Both have to
  // go, or the host would still map to an address that no longer maps back.
  store.delete_fakeip_pair(false, a);
  EXPECT_FALSE(store.get_fakeip_by_host(false, "a.example"));
  EXPECT_FALSE(store.get_host_by_fakeip(false, a));
  const auto size = [&](bool v6) {
    return file.read([&](const CacheData& d) { return (v6 ? d.fakeip6 : d.fakeip).size(); });
  };
  store.delete_fakeip_pair(false, base::IpAddr::v4(10, 0, 0, 8));  // empty host: only the address goes
  EXPECT_EQ(size(false), 2u);
  store.delete_fakeip_pair(false, base::IpAddr::v4(1, 1, 1, 1));  // unknown: nothing changes
  EXPECT_EQ(size(false), 2u);
  EXPECT_TRUE(file.dirty());
  store.flush_fakeip(false);
  EXPECT_EQ(size(false), 0u);
  EXPECT_EQ(size(true), 2u);
}

// A full /16 pool takes many pieces: the file a save writes must be, byte
// for byte, what encode() gives for the same store, and load back whole.
TEST_F(CacheFileTest, ALargeStoreIsWrittenAsItsEncoding) {
  // Each pair is stored in both directions, so with the single v6 entry the reload must count 2 *
  // 65536 + 1 = 131073.
  constexpr std::uint32_t kPairs = 65536;
  CacheFile file(path, options(60s));
  file.modify([](CacheData& d) {
    for (std::uint32_t i = 0; i < kPairs; ++i) {
      const std::string host = "h" + std::to_string(i) + ".cdn.example.com";
      const std::vector<std::uint8_t> ip{198, 18, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
      d.fakeip.insert_or_assign(as_bytes(host), ip);
      d.fakeip.insert_or_assign(ip, as_bytes(host));
    }
    d.fakeip6.insert_or_assign(as_bytes("six.example"), std::vector<std::uint8_t>(16, 0xfc));
    d.selected["G"] = "P";
  });
  ASSERT_TRUE(file.save_now());
  // The store has not changed since the save, so encoding it now must give the file's bytes. The
  // length check that follows makes sure more than four pieces had to be joined.
  const auto want = *file.read([](const CacheData& d) { return d.encode(); });
  ASSERT_GT(want.size(), 4 * RecordImage::kPieceBytes);
  const std::string text = read_file(path);
  EXPECT_EQ(std::vector<std::uint8_t>(text.begin(), text.end()), want);
  CacheFile again(path, options(60s));
  EXPECT_EQ(again.read([](const CacheData& d) { return d.fakeip.size() + d.fakeip6.size(); }), 2 * kPairs + 1);
}

TEST_F(CacheFileTest, ABurstIsWrittenOnceADelayAfterItsFirstChange) {
  constexpr auto kDelay = 400ms;
  CacheFile file(path, options(kDelay));
  CacheFileStore store(&file);
  // Read before the first change, so the time measured below can only be longer than the file's
  // own wait, never shorter.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 500; ++i)
    store.put_fakeip_by_host(false, "h" + std::to_string(i), base::IpAddr::v4(198, 18, 1, 1));
  std::this_thread::sleep_for(kDelay / 2);
  EXPECT_EQ(file.writes(), 0u) << "nothing before the delay has passed";
  ASSERT_TRUE(eventually([&] { return file.writes() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, kDelay);
  // Had later changes of the burst started delays of their own, a second write would fall within
  // these 800 ms.
  std::this_thread::sleep_for(kDelay * 2);
  EXPECT_EQ(file.writes(), 1u) << "one write for the whole burst";
  EXPECT_FALSE(file.dirty());
  CacheFile again(path, options());
  EXPECT_EQ(again.read([](const CacheData& d) { return d.fakeip.size(); }), 500u);
}

TEST_F(CacheFileTest, AFailedEncodeStaysDirtyAndIsTriedAgain) {
  std::atomic<int> calls{0};
  auto o = options(100ms);
  o.capture = [&calls](CacheData& d, RecordImage& image) -> std::expected<void, std::string> {
    // Only the first call sees 0 and fails. The test makes no further change, so the second
    // attempt has to come from the file itself.
    if (calls++ == 0) return std::unexpected("out of memory");
    return image.capture(d);
  };
  CacheFile file(path, std::move(o));
  CacheFileStore store(&file);
  store.set_selected("G", "P");
  ASSERT_TRUE(eventually([&] { return calls.load() >= 1; }));
  ASSERT_TRUE(eventually([&] { return file.writes() == 1; }));
  EXPECT_EQ(read_file(path), kSelectedGP);
  EXPECT_GE(calls.load(), 2);
}

// Gives the permission bits with setuid, setgid and sticky, or 0 when the path cannot be examined,
// which matches none of the modes expected here.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(CacheFileTest, AMissingHomeIsMadePrivateWithItsParentsAndExistingOnesKeepTheirMode) {
  // A home that exists with a mode of its own; below it three levels that
  // do not, as a fresh router's $HOME/.config/pelzan.
  ::chmod(home.path().c_str(), 0751);
  const std::string top = home.file("a"), mid = top + "/.config", dir = mid + "/pelzan";
  {
    CacheFile file(dir + "/cache.db", options(60s));
    CacheFileStore store(&file);
    store.set_selected("G", "P");
    file.save_blocking();
    EXPECT_GE(file.writes(), 1u);
  }
  EXPECT_EQ(read_file(dir + "/cache.db"), kSelectedGP);
  for (const auto& made : {top, mid, dir}) {
    EXPECT_TRUE(std::filesystem::is_directory(made)) << made;
    EXPECT_EQ(mode_of(made), 0700u) << made;
  }
  EXPECT_EQ(mode_of(home.path()), 0751u);

  // A home that exists is written into as it is, whatever its mode.
  ::chmod(dir.c_str(), 0755);
  // The first CacheFile is gone, so this one meets the directories as ones it did not make: 0755
  // must survive here, and 0700 one level up.
  CacheFile file(dir + "/cache.db", options(60s));
  CacheFileStore store(&file);
  store.set_selected("G", "Q");
  file.save_blocking();
  EXPECT_GE(file.writes(), 1u);
  EXPECT_EQ(mode_of(dir), 0755u);
  EXPECT_EQ(mode_of(mid), 0700u);
  EXPECT_TRUE(warnings.empty()) << warnings.front();
}

TEST_F(CacheFileTest, WriteFailuresKeepTheDataAndWarnOncePerKind) {
  // Hides the fixture's path. This cache sits one level deeper, so that its home can itself be
  // turned into a plain file.
  const std::string dir = home.file("h"), path = dir + "/cache.db";
  // Each way of failing, and the text its warning must hold besides the
  // cache path.
  const auto not_a_dir = [&] { write_file(dir, "a file where the home should be"); };
  const auto dir_at_path = [&] {
    std::filesystem::remove(dir);
    std::filesystem::create_directories(path);  // the rename and the in-place write fail
  };
  // The steps run in order, each starting from what the one before left on disk. The third repeats
  // the first kind of failure and expects silence: a kind is reported once in the life of a
  // CacheFile, not once per occurrence.
  const struct {
    const char* what;
    std::function<void()> make;
    std::string text;  // empty: no new warning
  } steps[] = {
      {"home is a file", not_a_dir, std::strerror(ENOTDIR)},
      {"cache path is a directory", dir_at_path, std::strerror(EISDIR)},
      {"home is a file again",
       [&] {
         std::filesystem::remove_all(dir);
         not_a_dir();
       },
       ""},
  };
  CacheFile file(path, options(60s));
  CacheFileStore store(&file);
  std::size_t expected = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.make();
    // Three saves in each step show that repeats stay silent. The last member, R, must be in
    // memory although no write succeeded.
    for (const char* member : {"P", "Q", "R"}) {
      store.set_selected("G", member);
      file.save_blocking();
    }
    EXPECT_EQ(file.writes(), 0u);
    EXPECT_EQ(store.selected_map(), (TextMap{{"G", "R"}}));
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    if (!step.text.empty()) {
      ++expected;
      ASSERT_EQ(warnings.size(), expected);
      EXPECT_NE(warnings.back().find(path), std::string::npos) << warnings.back();
      EXPECT_NE(warnings.back().find(step.text), std::string::npos) << warnings.back();
    }
    EXPECT_EQ(warnings.size(), expected);
  }
  // Once the place is sound again the next save writes what memory kept,
  // unwarned.
  std::filesystem::remove(dir);
  file.save_blocking();
  // The failed saves added nothing to the count, so this is the first write, into a home that had
  // to be made anew. The final byte 0x52 in the file is R.
  EXPECT_EQ(file.writes(), 1u);
  EXPECT_EQ(read_file(path), byte_string({0x95, 0x80, 0x80, 0x80, 0x80, 0x81, 0xa1, 0x47, 0xa1, 0x52}));
  EXPECT_EQ(warnings.size(), expected);
}

TEST_F(CacheFileTest, PendingChangesAreWrittenAtTheEnd) {
  {
    // No deferred write can come due within this block, so the file read after it was written by
    // the destructor.
    CacheFile file(path, options(60s));
    CacheFileStore store(&file);
    store.put_fakeip_by_host(false, "a", base::IpAddr::v4(198, 18, 0, 5));
  }
  EXPECT_EQ(read_file(path),
            byte_string({0x95, 0x80, 0x80, 0x81, 0x91, 0x61, 0x94, 0xcc, 0xc6, 0x12, 0x00, 0x05, 0x80, 0x80}));
}

TEST_F(CacheFileTest, TheFakeIpFlushCompletesOnceTheFileIsWritten) {
  vexa::testing::TestRuntime rt;
  CacheFile file(path, options(60s));
  CacheFileStore store(&file);
  store.put_fakeip_by_host(false, "a", base::IpAddr::v4(198, 18, 0, 5));
  // The coroutine refers to its closure, a temporary that lives until the end of this full
  // expression. That is long enough because run returns only when the coroutine is done.
  rt.run([&]() -> boost::asio::awaitable<void> { co_await store.flush_fakeip_and_wait(false); }());
  EXPECT_EQ(read_file(path), byte_string({0x95, 0x80, 0x80, 0x80, 0x80, 0x80}));
  store.put_fakeip_by_host(false, "a", base::IpAddr::v4(198, 18, 0, 5));
  rt.run(file.flush_async());
  EXPECT_FALSE(file.dirty());
  EXPECT_EQ(file.writes(), 2u);
}

// Saves catch the record under the lock and encode it after: with changes,
// erasures and whole-table flushes racing them, every file written must
// still be one whole record, and the last one the record in memory.
TEST_F(CacheFileTest, SavesRacingChangesWriteWholeRecords) {
  CacheFile file(path, options(60s));
  CacheFileStore store(&file);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (std::uint32_t i = 0; !stop.load(); ++i) {
      const auto ip = base::IpAddr::v4(198, 18, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i));
      const std::string host = "h" + std::to_string(i) + ".example";
      store.put_fakeip_by_host(false, host, ip);
      store.put_host_by_fakeip(false, ip, host);
      if (i % 3 == 0) store.delete_fakeip_pair(false, base::IpAddr::v4(198, 18, 0, static_cast<std::uint8_t>(i / 3)));
      if (i % 4000 == 3999) store.flush_fakeip(false);
    }
  });
  for (int round = 0; round < 40; ++round) {
    ASSERT_TRUE(file.save_now());
    const std::string text = read_file(path);
    const auto d = CacheData::decode(std::vector<std::uint8_t>(text.begin(), text.end()));
    ASSERT_TRUE(d) << "round " << round << ": " << d.error().text();
  }
  stop = true;
  // The churn has to end before the last save, or the record could change between that save and
  // the encoding it is compared with.
  churn.join();
  ASSERT_TRUE(file.save_now());
  const std::string text = read_file(path);
  EXPECT_EQ(std::vector<std::uint8_t>(text.begin(), text.end()),
            *file.read([](const CacheData& d) { return d.encode(); }));
}

// The process's last flush: a write already under way (it took the dirty
// mark) must still be waited for, or the process exits before the file is
// renamed into place and the last mappings are lost.
TEST_F(CacheFileTest, TheLastFlushWaitsForAWriteUnderWay) {
  std::atomic<bool> entered{false}, release{false};
  auto o = options(60s);
  // Holds the writer inside its capture until the test lets go, so that a write under way lasts as
  // long as needed instead of being a matter of luck.
  o.capture = [&](CacheData& d, RecordImage& image) {
    entered = true;
    while (!release) std::this_thread::sleep_for(1ms);
    return image.capture(d);
  };
  CacheFile file(path, std::move(o));
  CacheFileStore store(&file);
  store.set_selected("G", "P");  // asks for a write at once
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  // The mark is already taken although nothing is on disk, so a flush that looked at dirty() alone
  // would return at once.
  ASSERT_FALSE(file.dirty());
  vexa::testing::TestRuntime rt;
  auto flushed = std::async(std::launch::async, [&] { rt.run(file.flush_async()); });
  EXPECT_EQ(flushed.wait_for(300ms), std::future_status::timeout) << "ended before the write under way";
  // Must come before get(), which would otherwise wait for a writer that is itself waiting for
  // this flag.
  release = true;
  flushed.get();
  EXPECT_EQ(read_file(path), kSelectedGP);
}

}  // namespace
}  // namespace vexa::cachefile
