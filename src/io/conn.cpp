/*
 * Sends a list of byte spans in order: a single gathered write may take just a prefix, and the
 * loop resumes where the last one stopped until nothing is left or a call fails.
 */
#include "io/conn.hpp"

#include <algorithm>
#include <vector>

namespace vexa::io {

Task<Result<std::size_t>> StreamWrite::write_gathered(std::span<const ConstByteSpan> parts) {
  const auto first = std::find_if(parts.begin(), parts.end(), [](ConstByteSpan part) { return !part.empty(); });
  if (first == parts.end()) co_return std::size_t{0};
  co_return co_await write(*first);
}

Task<Result<>> write_all_gathered(StreamWrite& out, std::span<const ConstByteSpan> parts) {
  // parts[at] is written up to `cut`; the list is copied only to hand over
  // a front part cut short.
  std::size_t at = 0;
  std::size_t cut = 0;
  // Declared outside the loop because `call` may view it while the write is suspended.
  std::vector<ConstByteSpan> cut_list;
  for (;;) {
    // Steps over empty parts too (0 == 0), so a count of zero below means no progress, not an
    // empty front.
    while (at < parts.size() && cut == parts[at].size()) {
      ++at;
      cut = 0;
    }
    if (at == parts.size()) co_return Result<>{};
    std::span<const ConstByteSpan> call = parts.subspan(at);
    if (cut > 0) {
      cut_list.assign(call.begin(), call.end());
      cut_list.front() = cut_list.front().subspan(cut);
      call = cut_list;
    }
    Result<std::size_t> n = co_await out.write_gathered(call);
    if (!n) co_return base::fail(std::move(n.error()));
    if (*n == 0) co_return base::fail(BaseError::io(base::IoError::from_kind(base::IoErrorKind::WriteZero)));
    // With parts of 3 and 5 bytes and 4 taken, k is 3, then 1, leaving at = 1 and cut = 1.
    for (std::size_t taken = *n; taken > 0 && at < parts.size();) {
      const std::size_t k = std::min(taken, parts[at].size() - cut);
      cut += k;
      taken -= k;
      if (cut == parts[at].size()) {
        ++at;
        cut = 0;
      }
    }
  }
}

}  // namespace vexa::io
