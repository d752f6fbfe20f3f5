// Applies configuration documents in this process, on a runtime of two
// workers, as the daemon does at start-up and on reload.
#pragma once

#include <memory>
#include <string>

#include "config/raw_config.hpp"
#include "hub/apply_config.hpp"
#include "rt/rand.hpp"
#include "support/test_runtime.hpp"

namespace vexa::hub::test {

struct Applied {
  testing::TestRuntime t{2};
  rt::RuntimeServices services{t.runtime_ptr(), std::make_shared<rt::SystemRand>(),
                               std::make_shared<base::SystemWallClock>(), t.strand()};
  // The document's reading error or the apply's.
  base::Result<> apply(const std::string& yaml) {
    auto raw = config::unmarshal_raw_config(yaml);
    if (!raw) return base::fail(base::BaseError::message(raw.error().message()));
    return t.run([&]() -> io::Task<base::Result<>> { co_return co_await apply_config(*raw, services); }());
  }
};

}  // namespace vexa::hub::test
