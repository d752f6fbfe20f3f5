#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "statistic/tracker.hpp"
#include "support/test_runtime.hpp"
#include "tracker_support.hpp"

namespace vexa::statistic {
namespace {

using namespace std::chrono_literals;
using namespace test;

// Ids of the test: a short name padded to the id length.
std::string padded(std::string_view name) {
  std::string id(name);
  id.resize(TrackerInfo::kIdLength, '-');
  return id;
}

TrackerInfoPtr info_with_id(std::string_view name) {
  auto info = std::make_shared<TrackerInfo>();
  const std::string id = padded(name);
  std::copy(id.begin(), id.end(), info->id_chars.begin());
  return info;
}

// A tracker whose close and destructor call back into code of the test,
// which may use the manager again: the manager must never hold its lock
// while either runs.
class HookedTracker final : public Tracker {
 public:
  HookedTracker(TrackerInfoPtr info, TrackerManager& manager, std::function<void()> on_close = {},
                std::function<void()> on_destroy = {})
      : Tracker(std::move(info)),
        manager_(manager),
        on_close_(std::move(on_close)),
        on_destroy_(std::move(on_destroy)) {}
  ~HookedTracker() override {
    if (on_destroy_) on_destroy_();
  }
  std::string debug() const override { return "HookedTracker"; }
  base::Result<> close() override {
    manager_.leave(id());
    ++closes;
    if (on_close_) on_close_();
    return {};
  }
  int closes = 0;

 private:
  TrackerManager& manager_;
  std::function<void()> on_close_;
  std::function<void()> on_destroy_;
};

// Runs `body` on a thread of its own; a body that deadlocks fails the test
// and ends the process instead of hanging it.
void finishes(const char* what, std::function<void()> body) {
  auto done = std::async(std::launch::async, std::move(body));
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << what << " deadlocked";
    std::_Exit(1);
  }
  done.get();
}

TEST(TrackerManager, ReleasesAndClosesTrackersOutsideTheTableLock) {
  TrackerManager m;
  int destroyed = 0;
  auto reenter = [&] {
    (void)m.snapshot();
    (void)m.find("x");
    ++destroyed;
  };

  finishes("join replacing a tracker", [&] {
    m.join(std::make_shared<HookedTracker>(info_with_id("same"), m, nullptr, reenter));
    m.join(std::make_shared<HookedTracker>(info_with_id("same"), m));
  });
  EXPECT_EQ(destroyed, 1);
  ASSERT_EQ(m.all_trackers().size(), 1u);

  finishes("leave releasing the last reference", [&] {
    m.join(std::make_shared<HookedTracker>(info_with_id("last"), m, nullptr, reenter));
    m.leave(padded("last"));
  });
  EXPECT_EQ(destroyed, 2);

  // close_all closes what was present at its copy; a tracker joined by a
  // close meanwhile stays.
  finishes("close_all with re-entering closes", [&] {
    m.join(std::make_shared<HookedTracker>(info_with_id("a"), m,
                                           [&] { m.join(std::make_shared<HookedTracker>(info_with_id("late"), m)); }));
    m.join(std::make_shared<HookedTracker>(info_with_id("b"), m, [&] { (void)m.snapshot(); }));
    m.close_all();
  });
  std::vector<std::string> left;
  for (const auto& t : m.all_trackers()) left.emplace_back(t->id());
  EXPECT_EQ(left, std::vector<std::string>{padded("late")});
  EXPECT_FALSE(m.close_by_id(padded("nope")));
}

// A tracker under a fresh random id, joined to `m`.
std::shared_ptr<HookedTracker> join_fresh(TrackerManager& m) {
  auto info = std::make_shared<TrackerInfo>();
  info->id_chars = new_uuid_v4();
  auto tracker = std::make_shared<HookedTracker>(std::move(info), m);
  m.join(tracker);
  return tracker;
}

// Trackers spread over the table's shards: every one is found, listed once
// and left from the shard it joined.
TEST(TrackerManager, FindsListsAndLeavesTrackersAcrossTheTable) {
  TrackerManager m;
  std::vector<std::string> ids;
  for (int i = 0; i < 2000; ++i) ids.emplace_back(join_fresh(m)->id());
  auto listed = [&] {
    std::set<std::string> out;
    std::size_t n = 0;
    for (const auto& info : m.snapshot().connections) out.emplace(info->id()), ++n;
    EXPECT_EQ(n, out.size()) << "a record listed twice";
    EXPECT_EQ(m.all_trackers().size(), out.size());
    return out;
  };
  EXPECT_EQ(listed(), std::set<std::string>(ids.begin(), ids.end()));
  for (std::size_t i = 0; i < ids.size(); i += 2) EXPECT_TRUE(m.close_by_id(ids[i]));
  const auto left = listed();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(m.find(ids[i]) != nullptr, i % 2 == 1) << i;
    EXPECT_EQ(left.contains(ids[i]), i % 2 == 1) << i;
  }
  // Ids that are no tracker's, of any length, find nothing.
  for (std::string_view other : {"", "x", "0123456789abcdef0123456789abcdef0123456789"})
    EXPECT_EQ(m.find(other), nullptr);
}

// Snapshots taken while other threads register and leave always hold every
// tracker that stayed registered throughout, and never a record twice.
TEST(TrackerManager, SnapshotsDuringChurnHoldEveryStayingTracker) {
  TrackerManager m;
  std::set<std::string> staying;
  for (int i = 0; i < 500; ++i) staying.emplace(join_fresh(m)->id());
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int t = 0; t < 2; ++t) {
    churn.emplace_back([&] {
      while (!stop.load()) (void)join_fresh(m)->close();
    });
  }
  for (int r = 0; r < 200; ++r) {
    std::set<std::string> seen;
    std::size_t n = 0;
    for (const auto& info : m.snapshot().connections) seen.emplace(info->id()), ++n;
    ASSERT_EQ(n, seen.size());
    ASSERT_TRUE(std::includes(seen.begin(), seen.end(), staying.begin(), staying.end()));
  }
  stop = true;
  for (auto& t : churn) t.join();
  EXPECT_EQ(m.snapshot().connections.size(), staying.size());
}

TEST(TrackerManager, CloseTwiceLeavesOnceAndReachesTheInnerConnection) {
  vexa::testing::TestRuntime t;
  auto conn = std::make_unique<KernelOutboundConn>(kernel_conn(t));
  KernelOutboundConn* inner = conn.get();
  auto m = std::make_shared<TrackerManager>();
  base::SystemWallClock clock;
  auto tracker = track_tcp(m, std::move(conn), {}, std::nullopt, "", clock);
  auto other = track_tcp(m, std::make_unique<KernelOutboundConn>(kernel_conn(t)), {}, std::nullopt, "", clock);
  ASSERT_EQ(m->snapshot().connections.size(), 2u);
  (void)tracker->close();
  (void)tracker->close();
  EXPECT_EQ(inner->closes.load(), 2);
  ASSERT_EQ(m->all_trackers().size(), 1u);
  EXPECT_EQ(m->all_trackers()[0], other);
  (void)other->close();
  EXPECT_TRUE(m->snapshot().connections.empty());
}

// Leaving from any place, replacing under an id already there and joining
// again: the snapshot lists exactly the records the table holds, and every
// id still finds its own tracker.
TEST(TrackerManager, SnapshotHoldsExactlyTheLiveRecords) {
  TrackerManager m;
  std::map<std::string, TrackerPtr> live;
  auto join = [&](const std::string& name) {
    auto t = std::make_shared<HookedTracker>(info_with_id(name), m);
    m.join(t);
    live[padded(name)] = t;
  };
  auto check = [&](const char* step) {
    std::set<std::string> got;
    for (const auto& info : m.snapshot().connections) EXPECT_TRUE(got.insert(std::string(info->id())).second) << step;
    std::set<std::string> want;
    for (const auto& [id, t] : live) {
      want.insert(id);
      EXPECT_EQ(m.find(id), t) << step << " " << id;
    }
    EXPECT_EQ(got, want) << step;
  };
  for (const char* name : {"a", "b", "c", "d", "e"}) join(name);
  check("joined");
  for (const char* name : {"c", "a", "e"}) {  // middle, first, last
    m.leave(padded(name));
    live.erase(padded(name));
    check(name);
  }
  join("b");  // a new tracker under an id the table has
  check("replaced");
  m.leave(padded("zz"));
  join("f");
  join("a");
  check("joined again");
  for (const auto& [id, t] : std::map(live)) m.leave(id);
  live.clear();
  check("empty");
}

TEST(TrackerManager, SnapshotTrafficAndMemory) {
  TrackerManager m;
  TrackerSnapshot empty = m.snapshot();
  EXPECT_TRUE(empty.connections.empty());
  EXPECT_EQ(empty.memory, 0u);
  m.add_upload(7);
  m.add_download(9);
  m.store_memory(12345);
  const TrackerSnapshot s = m.snapshot();
  EXPECT_EQ(s.upload_total, 7u);
  EXPECT_EQ(s.download_total, 9u);
  EXPECT_EQ(s.memory, 12345u);
  Traffic before = m.traffic();
  EXPECT_EQ(before.up, 0u);  // no tick yet
  m.tick();
  Traffic after = m.traffic();
  EXPECT_EQ(after.up, 7u);
  EXPECT_EQ(after.down, 9u);
  EXPECT_EQ(after.up_total, 7u);
  m.tick();  // an idle second
  EXPECT_EQ(m.traffic().down, 0u);
  EXPECT_EQ(m.traffic().down_total, 9u);
}

TEST(TrafficTicker, TurnsEachSecondIntoRatesAndStartsOnce) {
  vexa::testing::TestRuntime t;
  auto m = std::make_shared<TrackerManager>();
  io::TaskHandle ticker = t.runtime().spawn(run_traffic_ticker(t.runtime(), *m));
  m->add_download(10000);
  EXPECT_TRUE(eventually([&] { return m->traffic().down == 10000; }, 10s));
  EXPECT_TRUE(eventually([&] { return m->traffic().down == 0; }, 10s));  // the next, idle second
  EXPECT_EQ(m->traffic().down_total, 10000u);
  ticker.abort();

  // The process-wide ticker lives as long as the process, and so must the
  // runtime it runs on. A second start (a reload) starts nothing.
  static auto* process_runtime = new vexa::testing::TestRuntime(1);
  EXPECT_TRUE(start_traffic_ticker(process_runtime->runtime_ptr()));
  EXPECT_FALSE(start_traffic_ticker(process_runtime->runtime_ptr()));
  TrackerManager::global()->add_upload(4321);
  EXPECT_TRUE(eventually([&] { return TrackerManager::global()->traffic().up == 4321; }, 10s));
  EXPECT_EQ(TrackerManager::global(), TrackerManager::global());
}

}  // namespace
}  // namespace vexa::statistic
