// Fuzz target of the XHTTP range texts (padding lengths and reuse limits),
// which downloaded provider lists hand over as they like. A range, when
// one is read, has bounds no written text can make negative and reads back
// from its decimal form; a value drawn from it lies within it, and is
// refused exactly when the bounds are the wrong way round. The input's
// first byte steers the draws; the rest, cut at each NUL, also fills the
// five reuse limits, which come out as limits or one of the two refusals.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "outbound/options/xhttp.hpp"
#include "fuzz_check.hpp"

namespace {

namespace options = vexa::outbound::options;

using vexa::fuzz::check;

// Answers within the contract of a random source: the lowest or the
// highest value it may, as the steering bit says.
class SteeredRand final : public vexa::rt::RuntimeRand {
 public:
  explicit SteeredRand(bool high) : high_(high) {}
  std::string debug() const override { return "SteeredRand"; }
  void fill_bytes(vexa::base::ByteSpan) override {}
  std::int64_t intn(std::int64_t n) override {
    check(n >= 2);
    return high_ ? n - 1 : 0;
  }
  std::uint64_t next_u64() override { return high_ ? std::numeric_limits<std::uint64_t>::max() : 0; }
  double next_f64() override { return 0; }

 private:
  bool high_;
};

void check_range(std::string_view text, SteeredRand& rand) {
  const auto range = options::parse_xhttp_range(text);
  const auto value = options::draw_from_range(range, rand);
  if (!range) {
    check(!value && value.error() == options::XhttpRangeError::Parse);
    return;
  }
  check(range->from >= 0 && range->to >= 0);
  check(options::parse_xhttp_range(std::to_string(range->from) + "-" + std::to_string(range->to)) == range);
  if (range->to < range->from) {
    check(!value && value.error() == options::XhttpRangeError::Bounds);
    return;
  }
  check(value && *value >= range->from && *value <= range->to);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  SteeredRand rand((data[0] & 1) != 0);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  check_range(text, rand);

  options::XhttpReuseSettingsDto block;
  std::string* fields[] = {&block.max_connections, &block.max_concurrency, &block.c_max_reuse_times,
                           &block.h_max_request_times, &block.h_max_reusable_secs};
  std::size_t at = 0;
  for (std::string* field : fields) {
    const std::size_t end = std::min(text.find('\0', at), text.size());
    if (at <= text.size()) *field = std::string(text.substr(at, end - at));
    check_range(*field, rand);
    at = end + 1;
  }
  const auto limits = options::resolve_xhttp_reuse_limits(block, rand);
  if (limits) {
    for (const std::int64_t limit : {limits->max_connections, limits->max_concurrency, limits->c_max_reuse_times,
                                     limits->h_max_request_times, limits->h_max_reusable_secs})
      check(limit >= 0);
  } else {
    const std::string message = limits.error().message();
    check(message.starts_with("xhttp reuse-settings: xhttp reuse "));
    check(message.ends_with(": Parse") || message.ends_with(": Bounds"));
  }
  return 0;
}
