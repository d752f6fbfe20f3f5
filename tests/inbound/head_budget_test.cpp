// Request heads left unfinished by their clients, on real sockets: what the
// head readers hold across the process, the bound on it, and the moment a
// burst of them is over.
#include <gtest/gtest.h>

#include <atomic>

#include "inbound/inbound_fixture.hpp"

namespace vexa::inbound::test {
namespace {

class HeadBudgetTest : public InboundTest {
 protected:
  std::shared_ptr<rt::ByteBudget> budget(std::size_t limit, std::function<void()> after_burst = {},
                                         std::size_t burst = rt::ByteBudget::kBurstHolders) {
    head_bytes = std::make_shared<rt::ByteBudget>(limit, std::move(after_burst), burst, std::chrono::seconds(0));
    return head_bytes;
  }
};

// A head begun and never ended: `n` bytes, the last line unfinished.
std::string partial_head(std::size_t n) {
  std::string s = "GET http://x/ HTTP/1.1\r\nHost: x\r\n";
  while (s.size() < n) {
    s += "X-Pad: ";
    s.append(std::min<std::size_t>(1000, n - s.size()), 'a');
    if (s.size() + 2 < n) s += "\r\n";
  }
  return s.substr(0, n);
}

const std::string k407 = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n";

TEST_F(HeadBudgetTest, UnfinishedHeadsHoldWhatTheySent) {
  const auto b = budget(4 << 20);
  // Sizes below one read, past one read, and near the most a head may take.
  const std::size_t sizes[] = {60, 1000, 4096, 9000, 60000};
  for (const ServerKind kind : {ServerKind::Http, ServerKind::Mixed}) {
    const auto port = start(this->kind(kind));
    std::vector<std::unique_ptr<Client>> clients;
    std::size_t sent = 0;
    for (int round = 0; round < 10; ++round) {
      for (const std::size_t n : sizes) {
        clients.push_back(std::make_unique<Client>(port));
        clients.back()->send(partial_head(n));
        sent += n;
      }
    }
    // One that sends its head a few bytes at a time.
    const std::string slow = partial_head(200);
    auto& last = *clients.emplace_back(std::make_unique<Client>(port));
    for (std::size_t at = 0; at < slow.size(); at += 50) {
      last.send(slow.substr(at, 50));
      std::this_thread::sleep_for(20ms);
    }
    sent += slow.size();
    EXPECT_TRUE(eventually([&] { return b->in_flight() == sent; }, 10s))
        << static_cast<int>(kind) << ": " << b->in_flight() << " held for " << sent << " sent";
    EXPECT_EQ(b->holders(), clients.size());
    clients.clear();
    EXPECT_TRUE(eventually([&] { return b->in_flight() == 0 && b->holders() == 0; }, 10s))
        << b->in_flight() << " bytes, " << b->holders() << " heads";
  }
}

TEST_F(HeadBudgetTest, HeadPastTheBudgetIsRefusedAndOthersGoOn) {
  const auto b = budget(16 * 1024);
  const auto port = start(with_users(kind(ServerKind::Http), {{"u", "p"}}));
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Client>(port));
    held.back()->send(partial_head(4000));
  }
  ASSERT_TRUE(eventually([&] { return b->in_flight() == 12000; }, 10s)) << b->in_flight();
  {
    // Past the budget: closed without an answer, and what it took is back.
    Client big(port);
    big.send(partial_head(8000));
    EXPECT_TRUE(big.closed_by_peer());
    EXPECT_TRUE(eventually([&] { return b->in_flight() == 12000; }, 10s)) << b->in_flight();
  }
  {
    // A head that fits is read and answered meanwhile.
    Client small(port);
    small.send("GET http://x/ HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(small.receive(k407.size()), k407);
  }
  held.clear();
  ASSERT_TRUE(eventually([&] { return b->in_flight() == 0; }, 10s)) << b->in_flight();
  // Once the others are gone the same head fits.
  Client big(port);
  big.send(partial_head(8000) + "\r\n\r\n");
  EXPECT_EQ(big.receive(k407.size()), k407);
}

TEST_F(HeadBudgetTest, EndOfABurstIsHeardOnce) {
  std::atomic<int> heard{0};
  const auto b = budget(
      1 << 20, [&heard] { ++heard; }, 16);
  const auto port = start(kind(ServerKind::Mixed));
  struct Case {
    int clients;
    bool send;  // a partial head, or nothing at all
    int heard_after;
  };
  const Case cases[] = {
      {20, true, 1}, {20, false, 2}, {10, true, 2},  // no burst
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < c.clients; ++i) {
      clients.push_back(std::make_unique<Client>(port));
      if (c.send) clients.back()->send(partial_head(100));
    }
    ASSERT_TRUE(eventually([&] { return b->holders() == static_cast<std::size_t>(c.clients); }, 10s)) << b->holders();
    EXPECT_EQ(heard.load(), c.heard_after - (c.clients >= 16 ? 1 : 0));
    clients.clear();
    ASSERT_TRUE(eventually([&] { return b->holders() == 0; }, 10s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(heard.load(), c.heard_after) << c.clients;
  }
}

}  // namespace
}  // namespace vexa::inbound::test
