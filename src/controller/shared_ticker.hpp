// Periodic streams that send the same document to every subscriber (traffic,
// memory) share their ticks: one ticker per worker, document kind, period
// and phase wakes its worker once a tick, builds the document and its wire
// forms once, and hands them to every stream waiting for it. A ticker per
// stream woke the worker once per stream and built as many copies.
//
// Each stream still sends on its own task, so a slow subscriber delays
// nobody else: a stream whose send is still running when a tick falls due
// misses that tick, as step_on_interval skips the ticks a run covered.
//
// A stream's first message comes one period after it joined, rounded up to
// the phase grid (a tenth of the period): streams started within that much
// of each other share a ticker, and every ticker of a worker fires on the
// same grid, so the kinds wake the worker together.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "controller/stream_push.hpp"
#include "io/runtime.hpp"

namespace vexa::controller {

// What a shared ticker sends; subscribers of one kind get the same document.
enum class TickedDocument : std::uint8_t { Traffic, Memory };

// The phase grid of `period`, and the first tick of a stream that joins at
// `now`: `period` later, rounded up to the grid. `period` > 0.
io::Duration tick_grid(io::Duration period);
io::Duration first_shared_tick(io::Duration now, io::Duration period);

class TickerBoard {
 public:
  TickerBoard();

  // Sends the documents of `kind` every `period` until a send fails; the
  // first one replaced by `first_message` when given. Every stream of a
  // kind on one board must pass the same `build`: the first to join a
  // ticker is the one it runs. `runtime` spawns the ticker, on the calling
  // task's executor, and serves its clock.
  io::Task<void> push(MessageSink& sink, std::shared_ptr<io::Runtime> runtime, TickedDocument kind,
                      std::chrono::milliseconds period, std::function<std::string()> build,
                      std::optional<std::string> first_message = std::nullopt);

  // Tickers running, for tests.
  std::size_t ticker_count() const;

 private:
  struct Member;
  struct Ticker;
  struct State;
  // The worker's context (its address), the kind, the period and the first tick modulo it.
  using Key = std::tuple<std::uintptr_t, TickedDocument, io::Duration::rep, io::Duration::rep>;

  static io::Task<void> run_ticker(std::shared_ptr<State> state, Key key, std::shared_ptr<Ticker> ticker,
                                   std::shared_ptr<io::Runtime> runtime, io::Duration first, io::Duration step);

  std::shared_ptr<State> state_;
};

}  // namespace vexa::controller
