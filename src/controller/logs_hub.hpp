// The log stream's subscription point.
//
// Every stream subscribed straight to the process log channel would make
// each emit_log wake every stream, so a busy dashboard would slow down every
// component that logs. Instead one pump task is the channel's only
// subscriber while streams exist, and it hands each record on to the
// streams: emit_log pays for one subscriber however many there are.
//
// Records are shared between the streams, not copied per stream.
#pragma once

#include <memory>
#include <mutex>

#include "io/runtime.hpp"
#include "log/broadcast.hpp"
#include "log/log.hpp"

namespace vexa::controller {

using SharedLogRecord = std::shared_ptr<const log::LogRecord>;
using LogReceiver = log::BroadcastReceiver<SharedLogRecord>;

class LogHub {
 public:
  // The hub fed by the process log channel.
  static LogHub& global();

  // A hub fed by `source` (tests give it a channel of their own).
  explicit LogHub(log::Broadcast<log::LogRecord>& source);

  // A receiver of every record emitted after this call. Starts the pump on
  // `spawner` when no stream has one running.
  LogReceiver subscribe(io::Spawner& spawner);

  std::size_t subscriber_count() const { return fanout_->receiver_count(); }

 private:
  struct State;
  static io::Task<void> pump(std::shared_ptr<State> state, log::BroadcastReceiver<log::LogRecord> source);

  log::Broadcast<log::LogRecord>& source_;
  std::shared_ptr<log::Broadcast<SharedLogRecord>> fanout_;
  std::shared_ptr<State> state_;
};

}  // namespace vexa::controller
