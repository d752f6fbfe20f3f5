// Fuzz target of the Vision reader and traffic filter over any bytes. The
// reader takes nothing it was not given, hands out content only from what
// it took, refuses only with its own texts, and reaches the same content,
// mode and verdict whether the bytes come at once or one at a time. The
// filter reads nothing outside a packet and only ever counts down. The
// record walk stops at the same refused header whether the bytes come at
// once or one at a time.
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "proto/vision/filter.hpp"
#include "proto/vision/frame.hpp"
#include "proto/vision/record_walk.hpp"

namespace vision = vexa::proto::vision;
using vexa::base::ConstByteSpan;
using vexa::fuzz::check;

namespace {

struct Outcome {
  std::string content;
  vision::Deframer::Mode mode;
  std::string error;
  std::size_t used = 0;
};

bool known_error(const std::string& text) {
  return text == "unexpected response version" || text.starts_with("XTLS Vision server responded unknown UUID: ") ||
         text.starts_with("XTLS Vision read unknown command: ");
}

Outcome run(ConstByteSpan in, std::size_t piece) {
  const vision::UserId id{};
  vision::Deframer d(id);
  Outcome out;
  ConstByteSpan rest = in;
  for (;;) {
    const ConstByteSpan given = rest.first(std::min(piece, rest.size()));
    auto step = d.step(given);
    if (!step) {
      out.error = step.error().message();
      check(known_error(out.error));
      break;
    }
    check(step->used <= given.size());
    check(step->content.size() <= step->used);
    if (!step->content.empty()) check(step->content.data() == given.data());
    out.content.append(step->content.begin(), step->content.end());
    out.used += step->used;
    rest = rest.subspan(step->used);
    if (step->used == 0) break;
  }
  out.mode = d.mode();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ConstByteSpan in(data, size);
  const Outcome whole = run(in, in.size());
  const Outcome bytewise = run(in, 1);
  check(whole.content == bytewise.content);
  check(whole.mode == bytewise.mode);
  check(whole.error == bytewise.error);
  // A refusal may come in the step that took a header's last byte or after it.
  if (whole.error.empty()) check(whole.used == bytewise.used);

  // The same bytes as outer records, with a small most so that some are
  // refused.
  vision::RecordWalk at_once(255);
  vision::RecordWalk one_by_one(255);
  const std::size_t passed = at_once.take(in);
  std::size_t passed_bytewise = 0;
  for (std::size_t i = 0; i < in.size(); ++i) passed_bytewise += one_by_one.take(in.subspan(i, 1));
  check(at_once.refused() == one_by_one.refused());
  check(passed <= in.size());
  if (at_once.refused()) {
    check(*at_once.refused() > 255);
    // Taken one at a time, the refused header's first four bytes passed.
    check(passed_bytewise == passed + vision::kRecordHeaderSize - 1);
  } else {
    check(passed == in.size() && passed_bytewise == in.size());
  }

  // The same bytes as packets for the filter, cut at every 0xFF.
  vision::FilterState state;
  ConstByteSpan rest = in;
  while (!rest.empty()) {
    std::size_t cut = 0;
    while (cut < rest.size() && rest[cut] != 0xFF) ++cut;
    const std::int32_t before = state.packets_left;
    vision::filter_tls(state, rest.first(cut));
    check(state.packets_left <= before);
    check(state.packets_left >= 0);
    if (state.direct_ok) check(state.cipher >= 0x1301 && state.cipher <= 0x1304);
    rest = rest.subspan(std::min(cut + 1, rest.size()));
  }
  return 0;
}
