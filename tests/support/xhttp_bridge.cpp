#include "support/xhttp_bridge.hpp"

#include <filesystem>
#include <sstream>

#include "support/script_peer.hpp"

namespace vexa::testing {

namespace {

constexpr const char* kPython = "/usr/bin/python3";

}  // namespace

std::unique_ptr<XhttpBridge> XhttpBridge::start(const XhttpBridgeOptions& options) {
  if (!std::filesystem::exists(kPython) || run_command({kPython, "-c", "import h2"}).status != 0) return nullptr;
  std::unique_ptr<XhttpBridge> bridge(new XhttpBridge());
  const std::string port_file = bridge->dir_.file("ports");
  std::vector<std::string> argv{kPython,
                                std::string(VEXA_TEST_SUPPORT_DIR) + "/xhttp_bridge.py",
                                port_file,
                                bridge->dir_.file("log"),
                                std::to_string(options.target_port),
                                std::to_string(options.listeners),
                                std::to_string(options.stream_one_status),
                                std::to_string(options.download_status),
                                std::to_string(options.upload_status)};
  if (!options.cert_file.empty() && !options.key_file.empty()) {
    argv.push_back(options.cert_file);
    argv.push_back(options.key_file);
  }
  bridge->process_ = start_script_peer(bridge->dir_, std::move(argv), port_file);
  if (!bridge->process_) return nullptr;
  std::istringstream ports(read_file(port_file));
  for (int p = 0; ports >> p;) bridge->ports_.push_back(static_cast<std::uint16_t>(p));
  if (bridge->ports_.size() != static_cast<std::size_t>(options.listeners)) return nullptr;
  return bridge;
}

XhttpBridge::~XhttpBridge() {
  if (process_) process_->stop();
}

std::vector<XhttpStreamHead> XhttpBridge::streams() const {
  std::vector<XhttpStreamHead> out;
  for (auto& f : tab_log_lines(dir_.file("log"), "stream")) {
    f.resize(7);
    out.push_back({std::stoi(f[1]), std::stoi(f[2]), f[3], f[4], f[5], f[6]});
  }
  return out;
}

std::size_t XhttpBridge::connections(int listener) const {
  std::size_t n = 0;
  for (const auto& f : tab_log_lines(dir_.file("log"), "connection"))
    n += f.size() > 1 && f[1] == std::to_string(listener);
  return n;
}

std::vector<std::string> XhttpBridge::problems() const { return tab_log_texts(dir_.file("log"), "problem"); }

}  // namespace vexa::testing
