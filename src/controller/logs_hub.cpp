#include "controller/logs_hub.hpp"

#include <optional>

namespace vexa::controller {

struct LogHub::State {
  std::mutex mutex;
  bool pumping = false;
  std::shared_ptr<log::Broadcast<SharedLogRecord>> fanout;
};

LogHub& LogHub::global() {
  // Leaked like the channel it reads: streams may outlive static teardown.
  static LogHub* const hub = new LogHub(log::log_channel());
  return *hub;
}

LogHub::LogHub(log::Broadcast<log::LogRecord>& source)
    : source_(source),
      fanout_(log::Broadcast<SharedLogRecord>::create(log::kLogChannelCapacity)),
      state_(std::make_shared<State>()) {
  state_->fanout = fanout_;
}

LogReceiver LogHub::subscribe(io::Spawner& spawner) {
  std::lock_guard lock(state_->mutex);
  // The pump's subscription to the channel comes first: once this stream is
  // counted, whatever is emitted reaches it. The other way round, a record
  // emitted between the two subscriptions, by a caller that saw the stream
  // counted, would reach neither.
  std::optional<log::BroadcastReceiver<log::LogRecord>> source;
  if (!state_->pumping) source.emplace(source_.subscribe());
  LogReceiver receiver = fanout_->subscribe();
  if (source) {
    state_->pumping = true;
    spawner.spawn_detached(pump(state_, std::move(*source)));
  }
  return receiver;
}

io::Task<void> LogHub::pump(std::shared_ptr<State> state, log::BroadcastReceiver<log::LogRecord> source) {
  for (;;) {
    auto delivery = co_await source.recv();
    auto record = std::make_shared<const log::LogRecord>(std::move(delivery.value));
    std::lock_guard lock(state->mutex);
    // The last stream has gone: stop being the channel's subscriber, so that
    // records nobody reads are not even built.
    if (state->fanout->send(std::move(record)) == 0) {
      state->pumping = false;
      co_return;
    }
  }
}

}  // namespace vexa::controller
