// The event loops of the runtime's workers, for work that keeps a copy on
// every worker (a socket each, read where it is registered).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <vector>

#include "io/runtime.hpp"

namespace vexa::rt {

// Each worker's executor when `runtime` is a NativeRuntime with more than
// one single-thread worker; otherwise none, and such work keeps one copy.
std::vector<boost::asio::any_io_executor> worker_loops(const io::RuntimePtr& runtime);

}  // namespace vexa::rt
