// A name resolver for tests of the host lookup: answers names from a table,
// and the names chosen to hang block until release() (or 30 s, so that a
// failing test still ends).
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "rt/host_lookup.hpp"

namespace vexa::testing {

class HangingResolver final : public rt::NameResolver {
 public:
  HangingResolver(std::set<std::string> hanging, std::map<std::string, base::SocketAddr> answers)
      : hanging_(std::move(hanging)), answers_(std::move(answers)) {}

  rt::LookupResult resolve(const std::string& address) override {
    const std::string host = address.substr(0, address.rfind(':'));
    std::unique_lock lock(mutex_);
    asked_.push_back(host);
    if (hanging_.contains(host)) {
      ++hanging_now_;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
      --hanging_now_;
      ++returned_;
      changed_.notify_all();
    }
    auto it = answers_.find(host);
    if (it == answers_.end()) return std::unexpected(base::IoError::with_message(base::IoErrorKind::NotFound, host));
    auto answer = it->second;
    answer.port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    return std::vector<base::SocketAddr>{answer};
  }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Waits until `n` lookups hang at once.
  bool wait_hanging(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return hanging_now_ == n; });
  }
  bool wait_returned(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return returned_ == n; });
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  const std::set<std::string> hanging_;
  const std::map<std::string, base::SocketAddr> answers_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  int hanging_now_ = 0;
  int returned_ = 0;
  std::vector<std::string> asked_;
};

}  // namespace vexa::testing
