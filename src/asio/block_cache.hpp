// Where Asio takes coroutine frames, posted functions, cancellation
// handlers and parallel groups from: a per-thread cache of freed blocks,
// sorted by size.
//
// Asio's own recycling keeps two blocks per purpose and hands the first one
// that is big enough to any request. A connection allocates some seventy of
// these blocks and frees them again, so two slots miss most of the time, and
// more slots of the same kind let a small long-lived frame (an idle tunnel's)
// keep a large block. Here a block is reused only for requests of its own
// size class, so it never holds more than malloc would have given that
// request, and each class keeps at most a few blocks per thread.
//
// Handler operations (Asio's default purpose) keep Asio's cache: the call
// that takes them is not a template this header could specialise.
//
// Every translation unit that includes Asio must see these declarations
// before Asio's headers use them, or its frames would come from Asio's cache
// and go back to this one: pch.hpp includes this header first, and targets
// without the precompiled header get it as a forced include
// (cmake/asio.cmake). A unit that includes it too late fails to compile
// ("specialization after instantiation").
#pragma once

#include <boost/asio/detail/thread_info_base.hpp>
#include <cstddef>

// Not vexa::asio: that name would hide the `asio = boost::asio` aliases that
// code throughout the tree relies on.
namespace vexa::asio_blocks {

// Blocks up to this many bytes are kept; larger ones go straight back.
inline constexpr std::size_t kLargestKept = 2048;
// At most this many freed blocks per size class and thread.
inline constexpr unsigned kKeptPerClass = 4;
// And at most this many bytes of them per thread, all classes together.
inline constexpr std::size_t kKeptBytesPerThread = 32 * 1024;

// The bytes a block for a request of `size` bytes holds: the whole of the
// malloc chunk such a request gets (sizes above kLargestKept: `size`).
std::size_t block_capacity(std::size_t size);

// The blocks and bytes this thread keeps now.
struct Kept {
  std::size_t blocks = 0;
  std::size_t bytes = 0;
};
Kept kept_on_this_thread();

}  // namespace vexa::asio_blocks

namespace boost::asio::detail {

#define VEXA_ASIO_BLOCKS_DECLARE(tag)                                                                      \
  template <>                                                                                              \
  void* thread_info_base::allocate<thread_info_base::tag>(tag, thread_info_base*, std::size_t, std::size_t); \
  template <>                                                                                              \
  void thread_info_base::deallocate<thread_info_base::tag>(tag, thread_info_base*, void*, std::size_t);

VEXA_ASIO_BLOCKS_DECLARE(awaitable_frame_tag)
VEXA_ASIO_BLOCKS_DECLARE(executor_function_tag)
VEXA_ASIO_BLOCKS_DECLARE(cancellation_signal_tag)
VEXA_ASIO_BLOCKS_DECLARE(parallel_group_tag)

#undef VEXA_ASIO_BLOCKS_DECLARE

}  // namespace boost::asio::detail
