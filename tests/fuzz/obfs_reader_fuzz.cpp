// Fuzz target of the simple-obfs readers over hostile server bytes: the
// HTTP response head and the TLS records, the bytes handed over in
// segments of any size as a stream gives them, within the read buffer the
// stream would hold. Every frame opened lies within the bytes given; the
// outcome does not depend on where the bytes were cut; the HTTP payload is
// all that follows a head ending in a blank line, within 32 KiB; the TLS
// payload is the records' contents; a refusal is one of the readers' own.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "proto/obfs/http_codec.hpp"
#include "proto/obfs/tls_codec.hpp"

namespace {

namespace obfs = vexa::proto::obfs;
using vexa::base::Bytes;
using vexa::fuzz::check;

struct Outcome {
  std::string payload;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

// As FramedStream drives a codec: what is unopened is kept at the front
// of a buffer of max_frame() bytes, each arrival fills it on, and a full
// buffer that opens nothing ends the read.
template <class Codec>
Outcome drive(Codec& codec, std::string_view wire, std::size_t segment) {
  Outcome out;
  Bytes held;
  std::size_t from = 0;
  while (from < wire.size()) {
    const std::size_t room = codec.max_frame() - std::min(codec.max_frame(), held.size());
    if (room == 0) {
      out.error = "full";
      return out;
    }
    const std::size_t n = std::min({segment, wire.size() - from, room});
    held.insert(held.end(), wire.begin() + static_cast<std::ptrdiff_t>(from),
                wire.begin() + static_cast<std::ptrdiff_t>(from + n));
    from += n;
    std::size_t at = 0;
    for (;;) {
      auto opened = codec.open(vexa::base::ByteSpan(held).subspan(at));
      if (!opened) {
        out.error = opened.error().message();
        return out;
      }
      if (opened->frame_len == 0) break;
      check(opened->frame_len <= held.size() - at);
      check(opened->payload_offset <= opened->frame_len);
      check(opened->payload_len <= opened->frame_len - opened->payload_offset);
      out.payload.append(reinterpret_cast<const char*>(held.data() + at + opened->payload_offset), opened->payload_len);
      at += opened->frame_len;
    }
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return out;
}

void http_case(std::string_view wire, std::size_t segment) {
  obfs::HttpObfsCodec whole_codec("h", 80, {});
  obfs::HttpObfsCodec cut_codec("h", 80, {});
  const Outcome whole = drive(whole_codec, wire, wire.size());
  const Outcome cut = drive(cut_codec, wire, segment);
  // A head read in pieces is checked once its blank line is in: until
  // then a fault that the whole bytes show at once may still wait.
  const bool fault_waits = cut.error.empty() && cut_codec.mid_frame() && !whole.error.empty();
  check(whole == cut || fault_waits);
  check(cut.error != "full");
  if (!cut.error.empty()) {
    check(cut.error == "EOF" || cut.error.starts_with("obfs http: "));
    check(cut.payload.empty());
    return;
  }
  if (cut_codec.mid_frame()) {
    check(cut.payload.empty());
    return;
  }
  // The payload is all that follows a head that ends in a blank line.
  check(cut.payload.size() <= wire.size());
  const std::size_t head = wire.size() - cut.payload.size();
  check(head >= 4 && head <= obfs::kHttpObfsHeadLimit);
  check(wire.substr(head - 4, 4) == "\r\n\r\n");
  check(wire.substr(head) == cut.payload);
}

void tls_case(std::string_view wire, std::size_t segment) {
  obfs::TlsObfsCodec whole_codec("h", {});
  obfs::TlsObfsCodec cut_codec("h", {});
  const Outcome whole = drive(whole_codec, wire, wire.size());
  const Outcome cut = drive(cut_codec, wire, segment);
  check(whole.error.empty() && cut.error.empty());
  check(whole == cut);
  // The records as the wire lays them out, the last one possibly cut.
  std::string want;
  std::size_t at = obfs::kTlsObfsFirstSkip;
  while (at + 2 <= wire.size()) {
    const std::size_t len =
        std::size_t{static_cast<std::uint8_t>(wire[at])} << 8 | static_cast<std::uint8_t>(wire[at + 1]);
    if (wire.size() - at - 2 < len) break;
    want.append(wire.substr(at + 2, len));
    at += 2 + len + obfs::kTlsObfsSkip;
  }
  check(cut.payload == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool tls = data[0] & 1;
  const std::size_t segment = 1 + (static_cast<std::size_t>(data[0] >> 1) << 8 | data[1]);
  const std::string_view wire(reinterpret_cast<const char*>(data + 2), size - 2);
  if (tls) {
    tls_case(wire, segment);
  } else {
    http_case(wire, segment);
  }
  return 0;
}
