// Fuzz target of the answer-head skipper of the http_simple/http_post
// disguise, which reads what a server sends before its first bytes. The
// first input byte picks where the rest is cut into three pieces; fed
// piece by piece the skipper must agree with a search over all of it:
//   - done just behind the first blank line when that ends within 32 KiB;
//   - refused when more bytes than that came without one;
//   - waiting for more otherwise; and a finished skipper takes no more.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "proto/ssr/obfs_http.hpp"

namespace {

using vexa::fuzz::check;
using vexa::proto::ssr::ResponseHeadSkipper;
using Step = ResponseHeadSkipper::Step;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  const vexa::base::ConstByteSpan in(data + 1, size - 1);

  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  const std::size_t blank = text.find("\r\n\r\n");
  Step expected = Step::NeedMore;
  std::size_t expected_at = 0;
  if (blank != std::string_view::npos && blank + 4 <= ResponseHeadSkipper::kHeadLimit) {
    expected = Step::Done;
    expected_at = blank + 4;
  } else if (in.size() > ResponseHeadSkipper::kHeadLimit) {
    expected = Step::TooLong;
  }

  const std::size_t a = in.size() * (pick & 15) / 15;
  const std::size_t b = a + (in.size() - a) * (pick >> 4) / 15;
  const std::size_t cuts[] = {0, a, b, in.size()};
  ResponseHeadSkipper skipper;
  Step step = Step::NeedMore;
  std::size_t at = 0;
  for (std::size_t i = 0; i + 1 < std::size(cuts) && step == Step::NeedMore; ++i) {
    const auto fed = skipper.feed(in.subspan(cuts[i], cuts[i + 1] - cuts[i]));
    step = fed.step;
    check(fed.body_at <= cuts[i + 1] - cuts[i]);
    at = cuts[i] + fed.body_at;
  }
  check(step == expected);
  if (step == Step::Done) check(at == expected_at);
  if (step != Step::NeedMore) check(skipper.feed(in).step == step);
  return 0;
}
