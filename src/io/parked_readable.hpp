// A readiness wait that keeps no coroutine frame while it waits, offered by
// kernel streams beside their KernelStream view: a relay direction that may
// stay idle for hours then waits in its own frame alone.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/deferred.hpp>
#include <utility>

#include "base/error.hpp"

namespace vexa::io {

class ParkedReadable {
 public:
  using Done = boost::asio::any_completion_handler<void(base::Result<>)>;
  // The wait of KernelStream::wait_readable: `done` is called once, through
  // `waiter`, the waiting task's executor. A wait ended by the abort of
  // that task (through `done`'s cancellation slot) fails with Canceled; the
  // task then finds itself aborted.
  virtual void async_wait_readable(const boost::asio::any_io_executor& waiter, Done done) = 0;

 protected:
  ~ParkedReadable() = default;
};

// The wait as an operation a coroutine awaits in its own frame:
// `Result<> r = co_await parked_readable(s);`.
inline auto parked_readable(ParkedReadable& stream) {
  namespace asio = boost::asio;
  return asio::async_initiate<decltype(asio::deferred), void(base::Result<>)>(
      [&stream](auto done) {
        const asio::any_io_executor waiter = asio::get_associated_executor(done);
        stream.async_wait_readable(waiter, ParkedReadable::Done(std::move(done)));
      },
      asio::deferred);
}

}  // namespace vexa::io
