#include "rt/worker_loops.hpp"

#include "rt/native_runtime.hpp"

namespace vexa::rt {

std::vector<boost::asio::any_io_executor> worker_loops(const io::RuntimePtr& runtime) {
  std::vector<boost::asio::any_io_executor> loops;
  auto* native = dynamic_cast<NativeRuntime*>(runtime.get());
  // One context run by several threads counts one worker: its executor is
  // no strand, so it gets none.
  if (!native || native->worker_count() < 2) return loops;
  for (std::size_t i = 0; i < native->worker_count(); ++i) loops.push_back(native->context(i).get_executor());
  return loops;
}

}  // namespace vexa::rt
