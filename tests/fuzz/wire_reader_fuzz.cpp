// Fuzz target of the wire reader: the first input byte says how many of
// the following bytes are a script of reads, the rest is the input they
// run on. Every read either takes exactly its field (and the writer writes
// the value back to the same bytes) or fails without moving, naming the
// offset it started at and what was left; nothing outside the input is
// ever returned.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/wire.hpp"
#include "fuzz_check.hpp"

namespace {

using vexa::base::Bytes;
using vexa::base::ConstByteSpan;
using vexa::base::WireError;
using vexa::base::WireErrorKind;
using vexa::base::WireReader;
using vexa::base::WireWriter;

using vexa::fuzz::check;

// The bytes a successful read took must be the input's bytes at `at`.
void check_taken(ConstByteSpan input, std::size_t at, const Bytes& written) {
  check(at <= input.size() && input.size() - at >= written.size());
  check(std::memcmp(input.data() + at, written.data(), written.size()) == 0);
}

void check_failed(const WireReader& r, std::size_t before, const WireError& e) {
  check(r.pos() == before);
  check(e.kind == WireErrorKind::Short);
  check(e.available < e.wanted);
  check(e.offset >= before && e.offset <= r.size());
  check(e.available == r.size() - e.offset);
}

template <class T, class Write>
void integer(WireReader& r, ConstByteSpan input, vexa::base::WireResult<T> got, std::size_t before, std::size_t width,
             Write write) {
  if (!got) return check_failed(r, before, got.error());
  check(r.pos() == before + width);
  Bytes out;
  WireWriter w(out);
  write(w, *got);
  check(out.size() == width);
  check_taken(input, before, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t script_len = data[0] < size - 1 ? data[0] : size - 1;
  const ConstByteSpan script(data + 1, script_len);
  const ConstByteSpan input(data + 1 + script_len, size - 1 - script_len);
  WireReader r(input);
  for (const std::uint8_t op : script) {
    const std::size_t before = r.pos();
    check(before <= input.size());
    switch (op % 12) {
      case 0: integer(r, input, r.u8(), before, 1, [](WireWriter& w, auto v) { w.u8(v); }); break;
      case 1: integer(r, input, r.be16(), before, 2, [](WireWriter& w, auto v) { w.be16(v); }); break;
      case 2: integer(r, input, r.be32(), before, 4, [](WireWriter& w, auto v) { w.be32(v); }); break;
      case 3: integer(r, input, r.be64(), before, 8, [](WireWriter& w, auto v) { w.be64(v); }); break;
      case 4: integer(r, input, r.le16(), before, 2, [](WireWriter& w, auto v) { w.le16(v); }); break;
      case 5: integer(r, input, r.le32(), before, 4, [](WireWriter& w, auto v) { w.le32(v); }); break;
      case 6: integer(r, input, r.le64(), before, 8, [](WireWriter& w, auto v) { w.le64(v); }); break;
      case 7: {
        auto got = r.be24();
        if (!got) {
          check_failed(r, before, got.error());
          break;
        }
        check(r.pos() == before + 3 && *got < (1u << 24));
        Bytes out;
        WireWriter(out).be32(*got);
        check_taken(input, before, Bytes(out.begin() + 1, out.end()));
        break;
      }
      case 8:
      case 9: {
        const bool wide = op % 12 == 9;
        auto got = wide ? r.be16_prefixed() : r.u8_prefixed();
        if (!got) {
          check_failed(r, before, got.error());
          break;
        }
        Bytes out;
        WireWriter w(out);
        check(wide ? w.be16_prefixed(*got).has_value() : w.u8_prefixed(*got).has_value());
        check(r.pos() == before + out.size());
        check_taken(input, before, out);
        break;
      }
      case 10: {
        // A length from the script itself, up to far past the input.
        const std::size_t n = static_cast<std::size_t>(op) << (op % 5 * 6);
        auto peeked = r.peek(n);
        auto got = r.take(n);
        check(peeked.has_value() == got.has_value());
        if (!got) {
          check_failed(r, before, got.error());
          break;
        }
        check(got->size() == n && r.pos() == before + n);
        check_taken(input, before, Bytes(got->begin(), got->end()));
        break;
      }
      default: {
        const auto rest = r.rest();
        check(rest.size() == r.remaining() && rest.size() == input.size() - before);
        if (auto skipped = r.skip(rest.size() / 2); !skipped) std::abort();
        break;
      }
    }
  }
  return 0;
}
