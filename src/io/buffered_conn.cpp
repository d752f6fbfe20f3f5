#include "io/buffered_conn.hpp"

#include <algorithm>
#include <array>

namespace vexa::io {

Task<Result<base::Bytes>> BufferedConn::peek(std::size_t n) {
  while (queue_.size() < n) {
    std::array<std::uint8_t, kReadChunk> scratch{};
    auto r = co_await inner_->read(scratch);
    if (!r) co_return base::fail(r.error());
    if (*r == 0) co_return base::fail(BaseError::eof());
    // A count past the slice would be the inner stream's fault; never copy
    // beyond what it could have written.
    queue_.insert(queue_.end(), scratch.begin(),
                  scratch.begin() + static_cast<std::ptrdiff_t>(std::min(*r, scratch.size())));
  }
  co_return base::Bytes(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace vexa::io
