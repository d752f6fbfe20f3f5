// The tests' own key log: every secret it is offered, in order. The
// program never has one; it exists to compare an engine's secrets with a
// trace's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tls/keys/key_log.hpp"

namespace vexa::testing {

class RecordingKeyLog final : public tls::keys::KeyLog {
 public:
  struct Line {
    std::string name;
    std::vector<std::uint8_t> client_random, secret;
  };
  // Every name is logged but `refused`.
  explicit RecordingKeyLog(std::string refused = {}) : refused_(std::move(refused)) {}
  bool will_log(std::string_view name) const override { return name != refused_; }
  void log(std::string_view name, tls::keys::ClientRandom random, base::ConstByteSpan secret) const override {
    lines.push_back({std::string(name), {random.begin(), random.end()}, {secret.begin(), secret.end()}});
  }
  // The last secret logged under `name`.
  std::optional<std::vector<std::uint8_t>> secret(std::string_view name) const {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (it->name == name) return it->secret;
    }
    return std::nullopt;
  }
  mutable std::vector<Line> lines;

 private:
  std::string refused_;
};

}  // namespace vexa::testing
