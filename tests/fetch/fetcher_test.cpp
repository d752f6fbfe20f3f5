#include "fetch/fetcher.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/unix_time.hpp"
#include "fetch/direct_http_get.hpp"
#include "support/emulation.hpp"
#include "support/http_test_server.hpp"
#include "support/download_origins.hpp"
#include "support/process.hpp"
#include "support/test_runtime.hpp"

namespace vexa::fetch {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::GeneratedBodyOrigin;
using testing::ScriptedReply;
using testing::SilentOrigin;
using StringFetcher = Fetcher<const std::string>;

// A fetcher of text values: content "bad..." does not parse. Records every
// installed value.
struct Harness {
  testing::TestRuntime t{2};
  testing::TempDir dir;
  std::mutex mutex;
  std::vector<std::string> installed;
  std::shared_ptr<StringFetcher> fetcher;

  void make(VehiclePtr vehicle, std::uint64_t interval, std::shared_ptr<PullGate> gate = nullptr) {
    fetcher = StringFetcher::create(
        {interval, std::move(vehicle),
         [](std::span<const std::uint8_t> content, bool) -> std::expected<StringFetcher::Value, std::string> {
           std::string text(content.begin(), content.end());
           if (text.starts_with("bad")) return std::unexpected("bad content");
           return std::make_shared<const std::string>(std::move(text));
         },
         [this](StringFetcher::Value v) {
           std::lock_guard lock(mutex);
           installed.push_back(*v);
         },
         t.runtime_ptr(), [] { return static_cast<std::uint64_t>(base::unix_time_now()); }, std::move(gate)});
  }
  std::shared_ptr<HttpVehicle> http(const std::string& url, const std::string& path, std::uint64_t limit = 0,
                                    std::uint64_t cap = kDefaultDownloadCap) {
    return *HttpVehicle::create(url, path, "", {}, 20s, limit, std::make_shared<fetch::DirectHttpGetClient>(), cap);
  }
  std::vector<std::string> values() {
    std::lock_guard lock(mutex);
    return installed;
  }
  ~Harness() {
    if (fetcher) fetcher->close();
  }
};

TEST(Backoff, DoublesFromTheBaseUpToTheInterval) {
  const auto backoff = [](std::uint64_t interval) {
    return Backoff{2.0, std::min<std::chrono::nanoseconds>(std::chrono::seconds(interval), 10s),
                   std::chrono::seconds(interval)};
  };
  const std::int64_t hour[] = {20, 40, 80, 160, 320, 640, 1280, 2560, 3600, 3600};
  for (std::uint64_t n = 1; n <= 10; ++n) EXPECT_EQ(backoff(3600).delay(n), std::chrono::seconds(hour[n - 1])) << n;
  EXPECT_EQ(backoff(3600).delay(~std::uint64_t{0}), 3600s);
  for (std::uint64_t n : {1u, 2u, 50u}) EXPECT_EQ(backoff(15).delay(n), 15s);
  EXPECT_EQ(backoff(5).delay(1), 5s);  // base not below the maximum
}

TEST(PullGate, PermitsFromTheEnvironmentText) {
  const std::pair<std::optional<std::string_view>, std::size_t> cases[] = {
      {std::nullopt, 4},
      {"0", 4},
      {"abc", 4},
      {"-3", 4},
      {"2x", 4},
      {"", 4},
      {" 7 ", 7},
      {"+2", 2},
      {"1", 1},
      {"999999999999", PullGate::kMaxPermits},
      {"99999999999999999999999", PullGate::kMaxPermits}};
  for (const auto& [text, permits] : cases) EXPECT_EQ(PullGate::permits_from(text), permits) << text.value_or("unset");
}

TEST(PullGate, AnAbortedWaiterLosesNoPermit) {
  testing::TestRuntime t{2};
  auto gate = std::make_shared<PullGate>(1);
  auto held = std::make_shared<std::optional<PullGate::Permit>>();
  t.run([](std::shared_ptr<PullGate> g, std::shared_ptr<std::optional<PullGate::Permit>> h) -> io::Task<void> {
    h->emplace(co_await g->acquire());
  }(gate, held));
  EXPECT_EQ(gate->available(), 0u);
  std::atomic<bool> got{false};
  auto waiter = t.runtime().spawn([](std::shared_ptr<PullGate> g, std::atomic<bool>& got) -> io::Task<void> {
    auto p = co_await g->acquire();
    got = true;
  }(gate, got));
  std::this_thread::sleep_for(100ms);
  waiter.abort();
  ASSERT_TRUE(testing::eventually([&] { return waiter.finished(); }));
  EXPECT_FALSE(got);
  held->reset();
  EXPECT_EQ(gate->available(), 1u);
  // And a waiter that stays gets the permit handed over.
  t.run([](std::shared_ptr<PullGate> g, std::shared_ptr<std::optional<PullGate::Permit>> h) -> io::Task<void> {
    h->emplace(co_await g->acquire());
  }(gate, held));
  auto second = t.runtime().spawn([](std::shared_ptr<PullGate> g, std::atomic<bool>& got) -> io::Task<void> {
    auto p = co_await g->acquire();
    got = true;
  }(gate, got));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(got);
  held->reset();
  EXPECT_TRUE(testing::eventually([&] { return got.load(); }));
  EXPECT_TRUE(testing::eventually([&] { return gate->available() == 1; }));
}

TEST(Fetcher, BadDownloadsKeepTheValueAndTheFile) {
  Harness h;
  const std::string cache = h.dir.file("cache/list");
  std::mutex seen_mutex;
  std::vector<std::string> file_when_asked;
  std::atomic<int> n{0};
  HttpTestServer server([&](const std::string&) {
    const int i = ++n;
    {
      std::lock_guard lock(seen_mutex);
      file_when_asked.push_back(testing::read_file(cache));
    }
    switch (i) {
      case 1: return ScriptedReply{HttpTestServer::reply(200, "v1")};
      case 2: return ScriptedReply{HttpTestServer::reply(500, "v-error")};
      case 3: return ScriptedReply{HttpTestServer::reply(200, "bad list")};
      case 4: return ScriptedReply{HttpTestServer::reply(200, std::string(40, 'x'))};  // over the limit
      case 5: return ScriptedReply{"HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\nv-cut"};
      default: return ScriptedReply{HttpTestServer::reply(200, "v2")};
    }
  });
  h.make(h.http(server.url("/list"), cache, 32), 1);
  EXPECT_EQ(h.fetcher->initial(), std::nullopt);  // at once: the download runs in the background
  ASSERT_TRUE(testing::eventually([&] { return h.values().size() == 2; })) << n.load();
  EXPECT_EQ(h.values(), (std::vector<std::string>{"v1", "v2"}));
  EXPECT_EQ(testing::read_file(cache), "v2");
  {
    std::lock_guard lock(seen_mutex);
    ASSERT_GE(file_when_asked.size(), 6u);
    // Between the two good lists the cached file was the first one. (The
    // first two requests come together: the start's download and the
    // loop's immediate pull, as nothing was loaded yet.)
    for (std::size_t i = 2; i < 6; ++i) EXPECT_EQ(file_when_asked[i], "v1") << i;
  }
  EXPECT_EQ(h.fetcher->failures(), 0u);
  EXPECT_GT(h.fetcher->updated_at(), 0u);
}

TEST(Fetcher, ACachedFileIsLoadedAndTheFirstDownloadWaitsTheInterval) {
  Harness h;
  HttpTestServer server([](const std::string&) { return ScriptedReply{HttpTestServer::reply(200, "fresh")}; });
  std::ofstream(h.dir.file("cached")) << "from cache";
  h.make(h.http(server.url(), h.dir.file("cached")), 3600);
  const auto before = static_cast<std::uint64_t>(base::unix_time_now());
  EXPECT_EQ(h.fetcher->initial(), std::nullopt);
  EXPECT_EQ(h.values(), (std::vector<std::string>{"from cache"}));
  EXPECT_GE(h.fetcher->updated_at(), before);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(Fetcher, AnUnchangedDownloadOnlyMovesTheTime) {
  Harness h;
  HttpTestServer server([](const std::string&) { return ScriptedReply{HttpTestServer::reply(200, "same")}; });
  const std::string cache = h.dir.file("cached");
  std::ofstream(cache) << "same";
  struct stat before {};
  ASSERT_EQ(::stat(cache.c_str(), &before), 0);
  h.make(h.http(server.url(), cache), 1);
  EXPECT_EQ(h.fetcher->initial(), std::nullopt);
  ASSERT_TRUE(testing::eventually([&] { return server.request_count() >= 2; }));
  const auto outcome = h.fetcher->pull();
  EXPECT_EQ(outcome.kind, ApplyKind::Unchanged);
  EXPECT_EQ(h.values().size(), 1u);
  struct stat after {};
  ASSERT_EQ(::stat(cache.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // a save would have renamed a new file over it
}

TEST(Fetcher, CloseEndsThePullsAndTheGateBoundsThem) {
  Harness h;
  std::atomic<int> served{0};
  HttpTestServer server([&](const std::string&) {
    return ScriptedReply{HttpTestServer::reply(200, "v" + std::to_string(++served)), 300ms};
  });
  auto gate = std::make_shared<PullGate>(1);
  std::vector<std::shared_ptr<StringFetcher>> others;
  h.make(h.http(server.url(), h.dir.file("a")), 1, gate);
  EXPECT_EQ(h.fetcher->initial(), std::nullopt);
  for (const char* name : {"b", "c"}) {
    auto v = h.http(server.url(), h.dir.file(name));
    auto f = StringFetcher::create(
        {0, v,
         [](std::span<const std::uint8_t> c, bool) -> std::expected<StringFetcher::Value, std::string> {
           return std::make_shared<const std::string>(c.begin(), c.end());
         },
         [](StringFetcher::Value) {}, h.t.runtime_ptr(), [] { return std::uint64_t{1}; }, gate});
    EXPECT_EQ(f->initial(), std::nullopt);
    others.push_back(f);
  }
  ASSERT_TRUE(testing::eventually([&] { return server.request_count() >= 5; }));
  EXPECT_EQ(server.max_concurrent(), 1u);
  h.fetcher->close();
  std::this_thread::sleep_for(500ms);  // a pull in progress ends on its own
  const auto after_close = server.request_count();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(server.request_count(), after_close);
  EXPECT_TRUE(testing::eventually([&] { return gate->available() == 1; }));
}

TEST(Fetcher, WithoutARuntimeADownloadIsMadeAtOnce) {
  testing::TempDir dir;
  HttpTestServer server([](const std::string&) { return ScriptedReply{HttpTestServer::reply(200, "now")}; });
  std::vector<std::string> got;
  auto vehicle =
      *HttpVehicle::create(server.url(), dir.file("c"), "", {}, 20s, 0, std::make_shared<fetch::DirectHttpGetClient>());
  auto fetcher = StringFetcher::create(
      {60, vehicle,
       [](std::span<const std::uint8_t> c, bool) -> std::expected<StringFetcher::Value, std::string> {
         return std::make_shared<const std::string>(c.begin(), c.end());
       },
       [&](StringFetcher::Value v) { got.push_back(*v); }, nullptr, [] { return std::uint64_t{9}; }, nullptr});
  EXPECT_EQ(fetcher->initial(), std::nullopt);
  EXPECT_EQ(got, (std::vector<std::string>{"now"}));
  EXPECT_EQ(testing::read_file(dir.file("c")), "now");
  fetcher->close();
}

TEST(Fetcher, AFileVehicleWithoutItsFileFailsAtOnce) {
  Harness h;
  h.make(std::make_shared<FileVehicle>(h.dir.file("absent")), 0);
  EXPECT_EQ(h.fetcher->initial(), "No such file or directory (os error 2)");
  EXPECT_EQ(h.fetcher->failures(), 1u);
  std::ofstream(h.dir.file("absent")) << "bad one";
  EXPECT_EQ(h.fetcher->pull().error, "bad content");
  std::ofstream(h.dir.file("absent")) << "good";
  EXPECT_EQ(h.fetcher->pull().kind, ApplyKind::Updated);
  EXPECT_EQ(h.fetcher->pull().kind, ApplyKind::Unchanged);
  EXPECT_EQ(h.values(), (std::vector<std::string>{"good"}));
  EXPECT_EQ(h.fetcher->failures(), 0u);
}

// ---- bounded downloads ----

// Files beside the cache other than the cache itself: a download's
// leftovers.
std::vector<std::string> leftovers(const std::string& cache) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(cache).parent_path()))
    if (e.path().string() != cache) out.push_back(e.path().filename().string());
  return out;
}

std::string limit_error(std::uint64_t n) {
  return "http body read: body exceeds size-limit of " + std::to_string(n) + " bytes";
}

TEST(DownloadCap, ABodyPastItsBoundFailsAndTheOldCopyStays) {
  struct Case {
    const char* what;
    std::uint64_t size_limit, cap, body;
    bool chunked;
    std::optional<std::uint64_t> refused_past;  // none: accepted
  };
  const Case cases[] = {
      {"no limit, a body at the cap", 0, 1000, 1000, false, std::nullopt},
      {"no limit, one byte past the cap", 0, 1000, 1001, false, 1000},
      {"no limit, no length, past the cap", 0, 1000, 5000, true, 1000},
      {"a limit below the cap", 500, 1000, 600, false, 500},
      {"a limit above the cap", 3000, 1000, 2500, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    GeneratedBodyOrigin origin(c.body, c.chunked);
    const std::string cache = h.dir.file("rules/list");
    std::filesystem::create_directories(h.dir.file("rules"));
    std::ofstream(cache) << "old";
    h.make(h.http(origin.url(), cache, c.size_limit, c.cap), 0);
    ASSERT_EQ(h.fetcher->initial(), std::nullopt);
    const auto outcome = h.fetcher->pull();
    if (c.refused_past) {
      EXPECT_EQ(outcome.kind, ApplyKind::Failed);
      EXPECT_EQ(outcome.error, limit_error(*c.refused_past));
      EXPECT_EQ(h.values(), (std::vector<std::string>{"old"}));
      EXPECT_EQ(testing::read_file(cache), "old");
    } else {
      EXPECT_EQ(outcome.kind, ApplyKind::Updated) << outcome.error;
      EXPECT_EQ(testing::read_file(cache), std::string(c.body, 'r'));
    }
    EXPECT_EQ(leftovers(cache), std::vector<std::string>{});
  }
}

TEST(DownloadCap, ABackgroundPullPastTheCapKeepsTheOldCopy) {
  Harness h;
  GeneratedBodyOrigin origin(4096, false);
  const std::string cache = h.dir.file("list");
  std::ofstream(cache) << "old";
  h.make(h.http(origin.url(), cache, 0, 1024), 1);
  ASSERT_EQ(h.fetcher->initial(), std::nullopt);
  ASSERT_TRUE(testing::eventually([&] { return h.fetcher->failures() >= 2; }));
  EXPECT_EQ(h.values(), (std::vector<std::string>{"old"}));
  EXPECT_EQ(testing::read_file(cache), "old");
  h.fetcher->close();
  ASSERT_TRUE(testing::eventually([&] { return leftovers(cache).empty(); }));
}

TEST(DownloadCap, HundredsOfMiBNeverComeIntoMemory) {
  if (auto why = testing::cpu_emulated()) GTEST_SKIP() << *why;
  constexpr std::uint64_t kBody = std::uint64_t{600} << 20;
  constexpr std::int64_t kGrowth = std::int64_t{16} << 20;
  GeneratedBodyOrigin origin(kBody, false);
  Harness h;
  const std::string cache = h.dir.file("list");
  std::ofstream(cache) << "old";
  h.make(h.http(origin.url(), cache), 1);
  const auto before = testing::resident_bytes();
  ASSERT_GT(before, 0);
  // The blocking pull and the background ones both stop at the cap.
  EXPECT_EQ(h.fetcher->pull().error, limit_error(kDefaultDownloadCap));
  EXPECT_LT(testing::resident_bytes() - before, kGrowth);
  ASSERT_EQ(h.fetcher->initial(), std::nullopt);
  ASSERT_TRUE(testing::eventually([&] { return h.fetcher->failures() >= 3; }, 60s));
  EXPECT_LT(testing::resident_bytes() - before, kGrowth);
  EXPECT_EQ(h.values(), (std::vector<std::string>{"old"}));
  EXPECT_EQ(testing::read_file(cache), "old");
}

TEST(Fetcher, DownloadsFromASilentOriginHoldNoThreadAndCloseEndsThem) {
  Harness h;
  SilentOrigin origin;
  auto gate = std::make_shared<PullGate>(8);
  std::vector<std::shared_ptr<StringFetcher>> fetchers;
  for (int i = 0; i < 6; ++i) {
    auto f = StringFetcher::create(
        {0, h.http(origin.url(), h.dir.file("c" + std::to_string(i))),
         [](std::span<const std::uint8_t> c, bool) -> std::expected<StringFetcher::Value, std::string> {
           return std::make_shared<const std::string>(c.begin(), c.end());
         },
         [](StringFetcher::Value) {}, h.t.runtime_ptr(), [] { return std::uint64_t{1}; }, gate});
    EXPECT_EQ(f->initial(), std::nullopt);
    fetchers.push_back(f);
  }
  ASSERT_TRUE(testing::eventually([&] { return origin.waiting() == 6; }));
  // Six transfers wait on the origin, and the blocking pool (two threads)
  // still takes work at once.
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> ran{false};
  h.t.run([](io::Runtime& rt, std::atomic<bool>& ran) -> io::Task<void> {
    std::move_only_function<void()> job = [&ran] { ran = true; };
    co_await rt.spawn_blocking(std::move(job));
  }(h.t.runtime(), ran));
  EXPECT_TRUE(ran);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // A closed fetcher's transfer ends now, well before its 20 s limit: the
  // origin sees its connection closed.
  for (auto& f : fetchers) f->close();
  ASSERT_TRUE(testing::eventually([&] { return origin.closed() == 6; }, 15s)) << origin.closed();
  // Each pull gives its place back as its task unwinds, which on a slow
  // machine comes a little after the origin saw the close.
  EXPECT_TRUE(testing::eventually([&] { return gate->available() == 8u; }, 15s)) << gate->available();
}

}  // namespace
}  // namespace vexa::fetch
