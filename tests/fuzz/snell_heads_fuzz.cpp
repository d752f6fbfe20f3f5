// Fuzz target of what a Snell server sends the client: the reply in front
// of an answer, read byte by byte as the client does, and a UDP response
// chunk. The reply is accepted only as a lone 00, asks for no more than its
// longest form holds, and fails only with its two texts; a UDP response
// gives its source and a payload inside the chunk, or the error its shape
// calls for.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/wire.hpp"
#include "fuzz_check.hpp"
#include "proto/snell/head.hpp"

namespace {

namespace snell = vexa::proto::snell;
using vexa::fuzz::check;

void reply(vexa::base::ConstByteSpan in) {
  for (std::size_t have = 0;; ++have) {
    auto need = snell::reply_needs(in.first(have));
    if (!need) {
      const std::string text = need.error().message();
      check(text == "command not support" || text.starts_with("server reported code: "));
      check(have >= 1 && in[0] != 0x00);
      return;
    }
    if (*need == 0) {
      check(have == 1 && in[0] == 0x00);
      return;
    }
    check(have + *need <= snell::kMaxReplyLen);
    if (have == in.size()) return;
  }
}

void udp(vexa::base::ConstByteSpan in) {
  auto got = snell::parse_udp_response(in);
  if (!got) {
    const bool known = !in.empty() && (in[0] == 4 || in[0] == 6);
    check((got.error() == snell::SnellUdpError::IpVersionInvalid) == (!in.empty() && !known));
    check(!snell::udp_error_text(got.error()).empty());
    return;
  }
  check(got->payload_offset == (in[0] == 4 ? 7u : 19u));
  check(got->payload_offset <= in.size());
  check(got->source.port == vexa::base::wire::load_be16(in.subspan(got->payload_offset - 2)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const vexa::base::ConstByteSpan in(data + 1, size - 1);
  if (data[0] & 1) udp(in);
  else reply(in);
  return 0;
}
