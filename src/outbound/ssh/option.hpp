// The record of a `type: ssh` entry. It only collects texts: the key and the
// host keys are parsed by the constructor.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/decode.hpp"
#include "outbound/options/basic_option.hpp"

namespace vexa::outbound::ssh {

struct SshOption {
  std::string name = {};
  std::string server = {};
  std::uint16_t port = 0;
  std::string username = {};
  std::string password = {};
  std::string private_key = {};  // the key itself, or a file path
  std::string private_key_passphrase = {};
  std::vector<std::string> host_key = {};  // OpenSSH public-key lines
  std::vector<std::string> host_key_algorithms = {};
  options::BasicOption basic = {};

  bool operator==(const SshOption&) const = default;
};

}  // namespace vexa::outbound::ssh

template <>
struct vexa::config::Decode<vexa::outbound::ssh::SshOption> {
  static Decoded<vexa::outbound::ssh::SshOption> read(const Node& n, const DecodeContext& c);
};
