#include "support/gun_bridge.hpp"

#include <filesystem>
#include <sstream>
#include <thread>

namespace vexa::testing {

std::unique_ptr<GunBridge> GunBridge::start(const std::string& cert, const std::string& key,
                                            std::uint16_t target_port) {
  const auto node = find_program("node");
  if (!node) return nullptr;
  std::unique_ptr<GunBridge> bridge(new GunBridge());
  const std::string port_file = bridge->dir_.file("port");
  bridge->process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{*node, std::string(VEXA_TEST_SUPPORT_DIR) + "/gun_bridge.mjs", port_file,
                               bridge->dir_.file("log"), cert, key, std::to_string(target_port)},
      bridge->dir_.file("out"), bridge->dir_.file("err"));
  if (!eventually([&] { return std::filesystem::exists(port_file); }, std::chrono::seconds(20))) return nullptr;
  bridge->port_ = static_cast<std::uint16_t>(std::stoi(read_file(port_file)));
  return bridge;
}

GunBridge::~GunBridge() {
  if (process_) process_->stop();
}

std::vector<std::vector<std::string>> GunBridge::log_lines(const std::string& kind) const {
  std::vector<std::vector<std::string>> out;
  const std::string path = dir_.file("log");
  if (!std::filesystem::exists(path)) return out;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string f; std::getline(split, f, '\t');) fields.push_back(f);
    if (!fields.empty() && fields[0] == kind) out.push_back(std::move(fields));
  }
  return out;
}

std::vector<GunStreamHead> GunBridge::streams() const {
  std::vector<GunStreamHead> out;
  for (auto& f : log_lines("stream")) {
    f.resize(7);
    out.push_back({f[1], f[2], f[3], f[4], f[5], f[6]});
  }
  return out;
}

std::size_t GunBridge::connections() const { return log_lines("connection").size(); }

std::vector<std::string> GunBridge::problems() const {
  std::vector<std::string> out;
  for (auto& f : log_lines("problem")) out.push_back(f.size() > 1 ? f[1] : std::string());
  return out;
}

}  // namespace vexa::testing
