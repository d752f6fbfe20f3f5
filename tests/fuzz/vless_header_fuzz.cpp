// Fuzz target of the VLESS readers over any bytes: the server's request
// reader, the response head check and the addons decoder. A request read
// back encodes to the bytes it came from, an incomplete one stays
// incomplete when cut, and the addons decoder reads no byte past its input.
#include <algorithm>
#include <cstdint>
#include <variant>

#include "fuzz_check.hpp"
#include "proto/vless/header.hpp"

namespace vless = vexa::proto::vless;
using vexa::base::ConstByteSpan;
using vexa::fuzz::check;

namespace {

void request(ConstByteSpan in) {
  auto r = vless::decode_request(in);
  if (!r) return;
  const auto* req = std::get_if<vless::Request>(&*r);
  if (req == nullptr) return;
  check(req->used <= in.size());
  const auto back = vless::encode_request_header(req->id, req->addons, req->target, {});
  check(back.size() == req->used && std::equal(back.begin(), back.end(), in.begin()));
  if (req->used > 0) {
    auto shorter = vless::decode_request(in.first(req->used - 1));
    check(shorter.has_value() && std::holds_alternative<vless::NeedMore>(*shorter));
  }
}

void addons(ConstByteSpan in) {
  auto a = vless::decode_addons(in);
  if (!a) {
    const auto kind = a.error().kind;
    check(kind == vless::AddonsError::Kind::Truncated || (a.error().tag & 7) == 3 || (a.error().tag & 7) == 4 ||
          (a.error().tag & 7) == 6 || (a.error().tag & 7) == 7);
    return;
  }
  check(a->seed.size() <= in.size());
  auto v = vless::read_varint(in, 0);
  if (v) check(v->second >= 1 && v->second <= 10 && v->second <= in.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ConstByteSpan in(data, size);
  request(in);
  addons(in);
  auto head = vless::response_addons_len(in);
  check(!head || (size >= 2 && data[0] == 0 && *head == data[1]));
  return 0;
}
