// What an in-test server saw, kept for the test thread: entries appended by
// the connection threads, read back as a copy.
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace vexa::testing {

template <class T>
class RecordLog {
 public:
  // The entry's place, for a later `replace`.
  std::size_t add(T entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    return entries_.size() - 1;
  }
  void replace(std::size_t at, T entry) {
    std::lock_guard lock(mutex_);
    entries_[at] = std::move(entry);
  }
  std::vector<T> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<T> entries_;
};

}  // namespace vexa::testing
