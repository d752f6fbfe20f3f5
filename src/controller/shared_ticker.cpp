#include "controller/shared_ticker.hpp"

#include <algorithm>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <vector>

#include "io/waker.hpp"

namespace vexa::controller {

io::Duration tick_grid(io::Duration period) { return std::max(period / 10, io::Duration(1)); }

io::Duration first_shared_tick(io::Duration now, io::Duration period) {
  const io::Duration grid = tick_grid(period);
  const io::Duration due = now + period;
  return (due + grid - io::Duration(1)) / grid * grid;
}

struct TickerBoard::Member {
  io::WakerPtr waker = io::make_waker();
  io::Duration not_before{};
  // Under the ticker's lock: the stream waits for a message (it is not
  // sending), and the message handed to it.
  bool waiting = false;
  std::shared_ptr<const SharedMessage> handed;
};

struct TickerBoard::Ticker {
  std::mutex mutex;
  std::vector<std::shared_ptr<Member>> members;
  std::function<std::string()> build;

  // Hands this tick's message to every stream waiting for one it is due;
  // built only when one is.
  void deliver(io::Duration tick) {
    std::shared_ptr<const SharedMessage> message;
    std::lock_guard lock(mutex);
    for (const auto& m : members) {
      if (!m->waiting || tick < m->not_before) continue;
      if (!message) message = std::make_shared<const SharedMessage>(build());
      m->handed = message;
      m->waiting = false;
      m->waker->wake();
    }
  }

  void leave(const std::shared_ptr<Member>& member) {
    std::lock_guard lock(mutex);
    std::erase(members, member);
  }
};

struct TickerBoard::State {
  mutable std::mutex mutex;
  std::map<Key, std::shared_ptr<Ticker>> tickers;
};

namespace {

// Leaves the ticker however the stream ends, also when its task is aborted.
template <class Ticker, class Member>
struct Membership {
  std::shared_ptr<Ticker> ticker;
  std::shared_ptr<Member> member;
  ~Membership() { ticker->leave(member); }
};

}  // namespace

TickerBoard::TickerBoard() : state_(std::make_shared<State>()) {}

std::size_t TickerBoard::ticker_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->tickers.size();
}

io::Task<void> TickerBoard::run_ticker(std::shared_ptr<State> state, Key key, std::shared_ptr<Ticker> ticker,
                                       std::shared_ptr<io::Runtime> runtime, io::Duration first, io::Duration step) {
  io::Duration tick = first;
  for (;;) {
    const io::Duration now = runtime->now();
    if (tick > now) co_await runtime->sleep(tick - now);
    {
      // Under the board's lock, so that no stream joins a ticker that ends.
      std::lock_guard board(state->mutex);
      std::lock_guard lock(ticker->mutex);
      if (ticker->members.empty()) {
        state->tickers.erase(key);
        co_return;
      }
    }
    ticker->deliver(tick);
    tick = next_tick(tick, step, runtime->now());
  }
}

io::Task<void> TickerBoard::push(MessageSink& sink, std::shared_ptr<io::Runtime> runtime, TickedDocument kind,
                                 std::chrono::milliseconds period, std::function<std::string()> build,
                                 std::optional<std::string> first_message) {
  const io::Duration step(period);
  const auto ex = co_await boost::asio::this_coro::executor;
  const auto context = reinterpret_cast<std::uintptr_t>(&boost::asio::query(ex, boost::asio::execution::context));
  const io::Duration first = first_shared_tick(runtime->now(), step);
  const Key key{context, kind, step.count(), (first % step).count()};

  auto member = std::make_shared<Member>();
  member->not_before = first;
  std::shared_ptr<Ticker> ticker;
  bool started = false;
  {
    std::lock_guard board(state_->mutex);
    auto& slot = state_->tickers[key];
    if (!slot) {
      slot = std::make_shared<Ticker>();
      slot->build = std::move(build);
      started = true;
    }
    ticker = slot;
    std::lock_guard lock(ticker->mutex);
    ticker->members.push_back(member);
  }
  // On this task's executor: on a worker run by one thread, the ticker and
  // its streams never run at once.
  if (started) (void)runtime->spawn_on(ex, run_ticker(state_, key, ticker, runtime, first, step));
  const Membership<Ticker, Member> joined{ticker, member};

  for (;;) {
    std::shared_ptr<const SharedMessage> message;
    {
      std::lock_guard lock(ticker->mutex);
      message = std::move(member->handed);
      member->waiting = message == nullptr;
    }
    if (!message) {
      co_await member->waker->wait();
      continue;
    }
    if (first_message) {
      const std::string once = std::move(*first_message);
      first_message.reset();
      if (!co_await sink.send(once)) co_return;
      continue;
    }
    if (!co_await sink.send_shared(*message)) co_return;
  }
}

}  // namespace vexa::controller
