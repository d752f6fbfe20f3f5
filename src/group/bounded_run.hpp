// Runs jobs 0 .. count-1 with at most `limit` of them in flight, started in
// index order as earlier ones end, on the calling task's strand; completes
// when all have ended. An abort of the caller is passed on to the jobs, and
// the call still ends only once every job has: a job may refer to what its
// caller holds.
#pragma once

#include <cstddef>
#include <functional>

#include "io/runtime.hpp"

namespace vexa::group {

using IndexedJob = std::function<boost::asio::awaitable<void>(std::size_t index)>;

boost::asio::awaitable<void> run_bounded(std::size_t count, std::size_t limit, IndexedJob job);

}  // namespace vexa::group
