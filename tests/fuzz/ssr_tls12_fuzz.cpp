// Fuzz target of what the tls1.2_ticket_auth disguise reads from a
// server: the record deframer and the server hello's checks.
//   - Deframing the input in one piece and in two (the first byte picks
//     the cut; what the first piece left is held and the second appended)
//     gives the same payload, the same bytes taken and the same refusal;
//     what is left is shorter than a head and a byte, a record still
//     coming, or (refused) a head other than 17 03 03. Deframing it in
//     place gives the same payload at the front, the same bytes taken and
//     refusal, and the bytes not taken as they came.
//   - The hello check refuses fewer than 76 bytes as too short; the input
//     made into a hello with both tags under a key passes, and any one byte
//     of it changed fails the tags.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/wire.hpp"
#include "fuzz_check.hpp"
#include "proto/ssr/digest.hpp"
#include "proto/ssr/obfs_tls12.hpp"

namespace {

namespace ssr = vexa::proto::ssr;
using vexa::base::Bytes;
using vexa::base::ConstByteSpan;
using vexa::fuzz::check;

void check_deframe(ConstByteSpan in, std::uint8_t pick) {
  Bytes whole_plain;
  const ssr::Deframed whole = ssr::tls12_deframe(in, whole_plain);
  check(whole.used <= in.size());
  const ConstByteSpan rest = in.subspan(whole.used);
  if (whole.error) {
    check(rest.size() >= 3);
    check(!(rest[0] == 0x17 && rest[1] == 0x03 && rest[2] == 0x03));
  } else if (rest.size() > ssr::kRecordHeaderLen) {
    check(rest.size() < ssr::kRecordHeaderLen + vexa::base::wire::load_be16(rest.subspan(3, 2)));
  }
  check(whole_plain.size() <= whole.used);

  Bytes in_place(in.begin(), in.end());
  std::size_t plain_len = 0;
  const ssr::Deframed placed = ssr::tls12_deframe_in_place(in_place, plain_len);
  check(placed.used == whole.used && placed.error.has_value() == whole.error.has_value());
  check(plain_len == whole_plain.size() &&
        std::equal(whole_plain.begin(), whole_plain.end(), in_place.begin()));
  check(std::equal(rest.begin(), rest.end(), in_place.begin() + static_cast<std::ptrdiff_t>(placed.used)));

  const std::size_t cut = in.size() * pick / 255;
  Bytes plain;
  const ssr::Deframed first = ssr::tls12_deframe(in.first(cut), plain);
  Bytes held(in.begin() + static_cast<std::ptrdiff_t>(first.used), in.end());
  std::size_t used = first.used;
  std::optional<ssr::Tls12Error> error = first.error;
  if (!error) {
    const ssr::Deframed second = ssr::tls12_deframe(held, plain);
    used += second.used;
    error = second.error;
  }
  check(plain == whole_plain);
  check(used == whole.used);
  check(error.has_value() == whole.error.has_value());
}

void check_hello(ConstByteSpan in, std::uint8_t pick) {
  static const Bytes key = ssr::tls12_auth_key(Bytes(16, 7), Bytes(ssr::kClientIdLen, 9));
  const auto checked = ssr::tls12_check_server_hello(key, in);
  if (in.size() < ssr::kServerHelloMin) {
    check(!checked && checked.error() == ssr::Tls12Error::TooShort);
    return;
  }
  check(checked || checked.error() == ssr::Tls12Error::Hmac);
  Bytes hello(in.begin(), in.end());
  const auto random_tag = ssr::hmac_sha1(key, ConstByteSpan(hello).subspan(11, 22));
  std::copy_n(random_tag.begin(), ssr::kTagLen, hello.begin() + 33);
  const auto whole_tag = ssr::hmac_sha1(key, ConstByteSpan(hello).first(hello.size() - ssr::kTagLen));
  std::copy_n(whole_tag.begin(), ssr::kTagLen, hello.end() - ssr::kTagLen);
  check(ssr::tls12_check_server_hello(key, hello).has_value());
  hello[pick % hello.size()] ^= 0x01;
  const auto changed = ssr::tls12_check_server_hello(key, hello);
  check(!changed && changed.error() == ssr::Tls12Error::Hmac);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ConstByteSpan in(data + 1, size - 1);
  check_deframe(in, data[0]);
  check_hello(in, data[0]);
  return 0;
}
