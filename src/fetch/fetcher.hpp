// Brings a provider's content from its vehicle into the provider: the
// cached file at start, then pulls on demand and, for downloads with an
// interval, on a timer with backoff after failures. Content whose MD5 is
// the installed one is neither parsed nor saved; content that does not
// parse changes nothing (the provider keeps its value, the file stays);
// downloads are saved to the vehicle's file only once they parse.
//
// The value type is the provider's (a rule strategy, a proxy list). Tasks
// and the provider share the fetcher; close() ends the background tasks.
// Background pulls pass the process-wide pull gate. A download's transfer
// runs as a task, a background one or the caller's (so a silent server
// holds no thread, and close() or the caller's abort ends it and its
// connection), its parse and save on the runtime's blocking pool.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/md5.hpp"
#include "fetch/backoff.hpp"
#include "fetch/pull_gate.hpp"
#include "fetch/vehicle.hpp"
#include "io/runtime.hpp"

namespace vexa::fetch {

enum class ApplyKind : std::uint8_t { Updated, Unchanged, Failed };

struct ApplyOutcome {
  ApplyKind kind = ApplyKind::Failed;
  std::string error;  // Failed only
};

template <class T>
class Fetcher : public std::enable_shared_from_this<Fetcher<T>> {
 public:
  using Value = std::shared_ptr<T>;
  // `downloaded`: the content came from a download rather than a local file.
  using Parser =
      std::function<std::expected<Value, std::string>(std::span<const std::uint8_t> content, bool downloaded)>;
  using OnUpdate = std::function<void(Value)>;
  using Clock = std::function<std::uint64_t()>;  // Unix seconds

  struct Options {
    std::uint64_t interval = 0;  // seconds; 0 = no periodic pull
    VehiclePtr vehicle;
    Parser parser;
    OnUpdate on_update;
    io::RuntimePtr runtime;
    Clock clock;
    std::shared_ptr<PullGate> gate;
  };

  static std::shared_ptr<Fetcher> create(Options options) {
    return std::shared_ptr<Fetcher>(new Fetcher(std::move(options)));
  }

  const Vehicle& vehicle() const { return *o_.vehicle; }
  std::uint64_t interval() const { return o_.interval; }
  std::uint64_t updated_at() const { return updated_at_.load(); }
  std::uint64_t failures() const { return failures_.load(); }
  const Backoff& backoff() const { return backoff_; }

  // The first load, blocking: the cached file when it is there and parses;
  // otherwise a file vehicle reads at once, and a download starts in the
  // background (no error then). Starts the periodic task of downloads.
  std::optional<std::string> initial() {
    if (auto cached = read_file(o_.vehicle->path())) {
      const auto outcome = apply(*cached, false);
      if (outcome.kind != ApplyKind::Failed) {
        updated_at_.store(o_.clock());
        bool pull_now = false;
        if (o_.interval != 0) {
          const std::uint64_t now = o_.clock(), at = updated_at_.load();
          pull_now = (now > at ? now - at : 0) > o_.interval;
        }
        start_pull_loop(pull_now);
        return std::nullopt;
      }
    }
    // Without a runtime there is no background: a download is made here.
    if (o_.vehicle->vehicle_type() == VehicleType::File || !o_.runtime) {
      auto outcome = pull();
      start_pull_loop(false);
      if (outcome.kind == ApplyKind::Failed) return std::move(outcome.error);
      return std::nullopt;
    }
    auto self = this->shared_from_this();
    auto task = o_.runtime->spawn(initial_task(std::move(self)));
    {
      std::lock_guard lock(task_mutex_);
      if (initial_task_) initial_task_.abort();
      initial_task_ = std::move(task);
    }
    start_pull_loop(false);
    return std::nullopt;
  }

  // One read of the vehicle, applied. Blocking.
  ApplyOutcome pull() { return take(o_.vehicle->read()); }

  // Content handed in (the controller's), applied as a download is: saved
  // to the vehicle's file once it parses, whatever the vehicle. Blocking.
  ApplyOutcome update_from_content(std::span<const std::uint8_t> bytes) {
    // Parsed and saved before this returns: the caller's bytes serve as
    // they are, a large body is not held twice.
    Content content;
    content.bytes = bytes;
    content.digest = base::md5_digest(bytes);
    return apply(content, true);
  }

  ApplyOutcome apply(const Content& content, bool save) {
    const base::Md5Digest& hash = content.digest;
    std::lock_guard hold(update_lock_);
    const std::uint64_t now = o_.clock();
    {
      std::lock_guard lock(hash_mutex_);
      if (hash == content_hash_) {
        updated_at_.store(now);
        failures_.store(0);
        return {ApplyKind::Unchanged, {}};
      }
    }
    auto parsed = o_.parser(content.bytes, save);
    if (!parsed) {
      failures_.fetch_add(1);
      return {ApplyKind::Failed, std::move(parsed.error())};
    }
    failures_.store(0);
    if (save) {
      if (auto saved = o_.vehicle->save(content); !saved) return {ApplyKind::Failed, std::move(saved.error())};
    }
    updated_at_.store(now);
    {
      std::lock_guard lock(hash_mutex_);
      content_hash_ = hash;
    }
    o_.on_update(std::move(*parsed));
    return {ApplyKind::Updated, {}};
  }

  // pull() as a task on `runtime`: a download's transfer runs here (an
  // abort ends it, its connection and its file), the parse and save on the
  // blocking pool. The job owns the fetcher and `hold`, which it lets go of
  // when it ends: an abort of the waiting task leaves it to finish.
  boost::asio::awaitable<ApplyOutcome> pull_task(io::Runtime& runtime, std::shared_ptr<void> hold = nullptr) {
    auto self = this->shared_from_this();
    auto outcome = std::make_shared<ApplyOutcome>(ApplyOutcome{ApplyKind::Failed, "pull dropped"});
    std::move_only_function<void()> job;
    if (auto* http = o_.vehicle->as_http()) {
      auto staged = co_await http->download(runtime);
      job = [self, outcome, hold = std::move(hold), staged = std::move(staged)]() mutable {
        if (staged) *outcome = self->take(HttpVehicle::content_of_download(*staged));
        else *outcome = self->take(std::unexpected(std::move(staged.error())));
        hold.reset();
      };
    } else {
      job = [self, outcome, hold = std::move(hold)]() mutable {
        *outcome = self->pull();
        hold.reset();
      };
    }
    co_await runtime.spawn_blocking(std::move(job));
    co_return std::move(*outcome);
  }

  // pull_task() under a permit of the gate, which its job holds.
  boost::asio::awaitable<void> gated_pull() {
    auto permit = co_await o_.gate->acquire();
    std::shared_ptr<void> hold = std::make_shared<PullGate::Permit>(std::move(permit));
    (void)co_await pull_task(*o_.runtime, std::move(hold));
  }

  void start_pull_loop(bool pull_now) {
    if (o_.vehicle->vehicle_type() != VehicleType::Http || o_.interval == 0 || !o_.runtime) return;
    auto self = this->shared_from_this();
    auto task = o_.runtime->spawn(loop_task(std::move(self), pull_now));
    std::lock_guard lock(task_mutex_);
    if (loop_task_) loop_task_.abort();
    loop_task_ = std::move(task);
  }

  // Ends the background tasks and a transfer they have under way; a parse
  // or save in progress finishes on its own.
  void close() {
    io::TaskHandle initial, loop;
    {
      std::lock_guard lock(task_mutex_);
      initial = std::exchange(initial_task_, {});
      loop = std::exchange(loop_task_, {});
    }
    if (initial) initial.abort();
    if (loop) loop.abort();
  }

 private:
  ApplyOutcome take(std::expected<Content, std::string> content) {
    if (!content) {
      failures_.fetch_add(1);
      return {ApplyKind::Failed, std::move(content.error())};
    }
    return apply(*content, o_.vehicle->vehicle_type() != VehicleType::File);
  }

  explicit Fetcher(Options options) : o_(std::move(options)) {
    const auto interval = seconds(o_.interval);
    backoff_.base = std::min<std::chrono::nanoseconds>(interval, std::chrono::seconds(10));
    backoff_.max = interval;
    if (!o_.gate) o_.gate = PullGate::global();
  }

  // Whole seconds as a duration; a figure past a few centuries (the
  // nanosecond clock's range) stays there.
  static std::chrono::nanoseconds seconds(std::uint64_t n) {
    constexpr std::uint64_t kMax = std::uint64_t{1} << 33;
    return std::chrono::seconds(static_cast<std::int64_t>(n < kMax ? n : kMax));
  }

  // Task bodies own the fetcher through their parameters (a coroutine
  // lambda's captures would die with the lambda).
  static boost::asio::awaitable<void> initial_task(std::shared_ptr<Fetcher> self) { co_await self->gated_pull(); }
  static boost::asio::awaitable<void> loop_task(std::shared_ptr<Fetcher> self, bool pull_now) {
    co_await self->pull_loop(pull_now);
  }

  boost::asio::awaitable<void> pull_loop(bool pull_now) {
    const std::uint64_t now = o_.clock(), at = updated_at_.load();
    const std::uint64_t elapsed = now > at ? now - at : 0;
    std::chrono::nanoseconds wait =
        elapsed <= o_.interval ? seconds(o_.interval - elapsed) : std::chrono::nanoseconds(0);
    if (pull_now) co_await gated_pull();
    for (;;) {
      if (const auto n = failures_.load(); n > 0) wait = std::min(wait, backoff_.delay(n));
      co_await o_.runtime->sleep(wait);
      co_await gated_pull();
      wait = seconds(o_.interval);
    }
  }

  Options o_;
  Backoff backoff_;
  std::atomic<std::uint64_t> failures_{0};
  std::atomic<std::uint64_t> updated_at_{0};
  std::mutex hash_mutex_;
  base::Md5Digest content_hash_{};
  std::mutex update_lock_;
  std::mutex task_mutex_;
  io::TaskHandle loop_task_;
  io::TaskHandle initial_task_;
};

}  // namespace vexa::fetch
