// Waiting from the test thread for something another thread does.
#pragma once

#include <chrono>
#include <thread>

namespace vexa::testing {

// Polls `done` every 10 ms until it holds or `limit` has passed; its last
// answer.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace vexa::testing
