// Where derived secrets could be written in the NSS key log format. The
// program itself never writes them: its one key log is NoKeyLog, and a
// sink that records secrets exists only in tests.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/buffer.hpp"

namespace vexa::tls::keys {

using ClientRandom = std::span<const std::uint8_t, 32>;

class KeyLog {
 public:
  virtual ~KeyLog() = default;
  virtual bool will_log(std::string_view name) const = 0;
  virtual void log(std::string_view name, ClientRandom client_random, base::ConstByteSpan secret) const = 0;
};

class NoKeyLog final : public KeyLog {
 public:
  bool will_log(std::string_view) const override { return false; }
  void log(std::string_view, ClientRandom, base::ConstByteSpan) const override {}
};

}  // namespace vexa::tls::keys
