#include "support/test_runtime.hpp"

namespace vexa::testing {

TestRuntime::TestRuntime(unsigned threads)
    : work_(asio::make_work_guard(ioc_)),
      blocking_(2),
      runtime_(std::make_shared<rt::NativeRuntime>(ioc_, blocking_)) {
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

TestRuntime::~TestRuntime() {
  work_.reset();
  ioc_.stop();
  for (auto& t : threads_) t.join();
  blocking_.join();
}

}  // namespace vexa::testing
