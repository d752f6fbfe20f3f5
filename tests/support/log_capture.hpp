// The log lines a test's code wrote while a capture was alive.
#pragma once

#include <string>
#include <vector>

#include "log/log.hpp"

namespace vexa::testing {

class LogCapture {
 public:
  LogCapture() : rx_(log::log_channel().subscribe()) {}

  // Lines written since the last call, at `level` only.
  std::vector<std::string> take(log::LogLevel level) {
    drain();
    std::vector<std::string> out;
    for (auto& r : records_)
      if (r.level == level) out.push_back(r.message);
    records_.clear();
    return out;
  }
  // Every line since the last call.
  std::vector<std::string> take_all() {
    drain();
    std::vector<std::string> out;
    for (auto& r : records_) out.push_back(r.message);
    records_.clear();
    return out;
  }

 private:
  void drain() {
    while (auto d = rx_.try_recv()) records_.push_back(d->value);
  }
  log::BroadcastReceiver<log::LogRecord> rx_;
  std::vector<log::LogRecord> records_;
};

}  // namespace vexa::testing
