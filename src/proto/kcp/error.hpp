// The KCP error kinds and the texts callers see.
#pragma once

#include <cstdint>
#include <string_view>

namespace vexa::proto::kcp {

enum class KcpError : std::uint8_t {
  WouldBlock = 0,
  InvalidData = 1,
  SendQueueFull = 2,
  DeadLink = 3,
};

constexpr std::string_view error_text(KcpError e) {
  constexpr std::string_view texts[] = {"kcp recv would block", "invalid kcp data", "kcp send queue full",
                                        "kcp dead link"};
  return texts[static_cast<std::uint8_t>(e)];
}

}  // namespace vexa::proto::kcp
