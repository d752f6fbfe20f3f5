// Runs a simple-obfs codec's reader over server bytes that arrive in
// segments, as FramedStream hands them over: every frame opened at the
// front of what is unopened, the payloads joined.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/buffer.hpp"
#include "stream/codec.hpp"

namespace vexa::proto::obfs::test {

struct Drained {
  std::string payload;
  std::string error;     // the first refusal's text
  std::size_t left = 0;  // bytes of a frame not yet whole at the end
  std::size_t frames = 0;
};

// `cuts`: offsets where one arrival ends and the next begins.
template <class Codec>
Drained drain(Codec& codec, std::string_view wire, const std::vector<std::size_t>& cuts = {}) {
  Drained out;
  base::Bytes held;
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(wire.size());
  for (const std::size_t end : ends) {
    if (end < from || end > wire.size()) continue;
    held.insert(held.end(), wire.begin() + static_cast<std::ptrdiff_t>(from),
                wire.begin() + static_cast<std::ptrdiff_t>(end));
    from = end;
    std::size_t at = 0;
    for (;;) {
      auto opened = codec.open(base::ByteSpan(held).subspan(at));
      if (!opened) {
        out.error = opened.error().message();
        return out;
      }
      if (opened->frame_len == 0) break;
      out.payload.append(reinterpret_cast<const char*>(held.data() + at + opened->payload_offset), opened->payload_len);
      at += opened->frame_len;
      ++out.frames;
    }
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(at));
  }
  out.left = held.size();
  return out;
}

inline std::string text_of(base::ConstByteSpan b) { return std::string(b.begin(), b.end()); }

}  // namespace vexa::proto::obfs::test
