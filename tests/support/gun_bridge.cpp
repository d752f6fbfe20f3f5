#include "support/gun_bridge.hpp"

#include <filesystem>

#include "support/script_peer.hpp"

namespace vexa::testing {

std::unique_ptr<GunBridge> GunBridge::start(const std::string& cert, const std::string& key,
                                            std::uint16_t target_port) {
  const auto node = find_program("node");
  if (!node) return nullptr;
  std::unique_ptr<GunBridge> bridge(new GunBridge());
  const std::string port_file = bridge->dir_.file("port");
  bridge->process_ = start_script_peer(
      bridge->dir_,
      std::vector<std::string>{*node, std::string(VEXA_TEST_SUPPORT_DIR) + "/gun_bridge.mjs", port_file,
                               bridge->dir_.file("log"), cert, key, std::to_string(target_port)},
      port_file);
  if (!bridge->process_) return nullptr;
  bridge->port_ = static_cast<std::uint16_t>(std::stoi(read_file(port_file)));
  return bridge;
}

GunBridge::~GunBridge() {
  if (process_) process_->stop();
}

std::vector<GunStreamHead> GunBridge::streams() const {
  std::vector<GunStreamHead> out;
  for (auto& f : tab_log_lines(dir_.file("log"), "stream")) {
    f.resize(7);
    out.push_back({f[1], f[2], f[3], f[4], f[5], f[6]});
  }
  return out;
}

std::size_t GunBridge::connections() const { return tab_log_lines(dir_.file("log"), "connection").size(); }

std::vector<std::string> GunBridge::problems() const { return tab_log_texts(dir_.file("log"), "problem"); }

}  // namespace vexa::testing
