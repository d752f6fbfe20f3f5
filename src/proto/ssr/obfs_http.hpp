// The http_simple and http_post disguises: the first bytes written become
// an HTTP request whose path carries the start of them, and the server's
// answer head is passed over before its first bytes are handed on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/buffer.hpp"
#include "proto/ssr/obfs_base.hpp"

namespace vexa::proto::ssr {

// A uniform draw in [0, n), n at least 2; the caller's random source.
using Draw = std::function<std::size_t(std::size_t)>;

inline constexpr std::size_t kUserAgentCount = 250;
extern const std::array<std::string_view, kUserAgentCount> kUserAgents;

// One of the ","-separated pieces of `hosts` (kept as they stand, empty
// ones too); a draw only when there are two or more.
std::string_view pick_host(std::string_view hosts, const Draw& draw);

// The whole first flight for the first write `first`: the request (its
// path the %xx of the head part), the first write's rest behind it. The
// draws are made in this order: the head length (only when `first` is
// long enough to split), the host piece, the User-Agent (without a
// header text in `param`), the form boundary (http_post without one).
base::Bytes http_request(const ObfsBase& base, bool post, base::ConstByteSpan first, const Draw& draw);

// The answer head a server puts before its bytes, looked for across as
// many reads as it takes: everything through the first blank line. A head
// longer than kHeadLimit is refused.
class ResponseHeadSkipper {
 public:
  static constexpr std::size_t kHeadLimit = 32 * 1024;

  enum class Step : std::uint8_t { NeedMore, Done, TooLong };
  struct Fed {
    Step step = Step::NeedMore;
    std::size_t body_at = 0;  // Done: where in this input the bytes behind the head begin
  };

  // The next bytes received; after Done or TooLong, nothing more is taken.
  Fed feed(base::ConstByteSpan in);

 private:
  std::size_t seen_ = 0;      // head bytes taken so far
  std::uint8_t matched_ = 0;  // how much of "\r\n\r\n" ends them
  bool done_ = false;
};

}  // namespace vexa::proto::ssr
