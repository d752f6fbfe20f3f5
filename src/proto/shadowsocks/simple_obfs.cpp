#include "proto/shadowsocks/simple_obfs.hpp"

#include <array>
#include <utility>

namespace vexa::proto::shadowsocks {

namespace {

constexpr std::array<std::pair<std::string_view, ObfsMode>, 2> kModes = {{
    {"http", ObfsMode::Http},
    {"tls", ObfsMode::Tls},
}};

}  // namespace

std::optional<ObfsMode> obfs_mode_from_name(std::string_view mode) {
  for (const auto& [name, value] : kModes)
    if (name == mode) return value;
  return std::nullopt;
}

}  // namespace vexa::proto::shadowsocks
