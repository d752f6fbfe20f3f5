/*
 * Starts one thread per worker context and, on destruction, joins the workers and the blocking
 * pool before closing the runtime.
 */
#include "support/test_runtime.hpp"

namespace vexa::testing {

TestRuntime::TestRuntime(unsigned threads)
    : workers_(threads), blocking_(2), runtime_(std::make_shared<rt::NativeRuntime>(workers_, blocking_)) {
  for (std::size_t i = 0; i < workers_.size(); ++i) threads_.emplace_back([this, i] { workers_.run(i); });
}

TestRuntime::~TestRuntime() {
  // Must precede the joins, which wait for run() to return.
  workers_.stop();
  for (auto& t : threads_) t.join();
  blocking_.join();
  runtime_->close();
}

}  // namespace vexa::testing
