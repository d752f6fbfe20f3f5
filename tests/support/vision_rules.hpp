// The Vision rules the in-test VLESS server follows, kept apart so that its
// self-test can pin them to hand-made bytes: the traffic filter over the
// first packets of both directions, the sender's cut of a write and the
// frame layout.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "base/buffer.hpp"

namespace vexa::testing {

struct VisionFilterState {
  std::int32_t packets_left = 8;
  std::uint16_t cipher = 0;
  std::uint16_t server_hello_left = 0;
  bool is_tls = false;
  bool is_tls12_plus = false;
  bool direct_ok = false;
};

// One packet of either direction shown to the filter.
void vision_filter(VisionFilterState& st, base::ConstByteSpan pkt);

// A write cut at the last application-data record header that leaves a
// chunk of 21 to 8171 bytes, else at 4096, while 8171 bytes or more remain.
std::vector<base::ConstByteSpan> vision_cut(base::ConstByteSpan data);

// [user id,] command, content length, padding length, content, padding.
base::Bytes vision_frame(std::uint8_t command, base::ConstByteSpan content, const std::array<std::uint8_t, 16>* user_id,
                         base::ConstByteSpan padding);

}  // namespace vexa::testing
