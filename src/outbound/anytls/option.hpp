// The record of a `type: anytls` entry: what the user wrote, unchecked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/decode.hpp"
#include "outbound/options/basic_option.hpp"
#include "outbound/options/ech.hpp"

namespace vexa::outbound::anytls {

struct AnyTlsOption {
  std::string name = {};
  std::string server = {};
  std::uint16_t port = 0;
  std::string password = {};
  // Unset keeps the default of the TLS settings, while a list, even an empty one, replaces it.
  std::optional<std::vector<std::string>> alpn = {};  // written empty stays empty
  // When empty, the server's own name is used for TLS.
  std::string sni = {};
  bool skip_cert_verify = false;
  std::string fingerprint = {};
  std::string certificate = {};
  std::string private_key = {};
  bool udp = false;
  std::optional<options::EchOptionsDto> ech_opts = {};
  // Any value makes prepare_anytls refuse the entry.
  std::string client_fingerprint = {};
  options::BasicOption basic = {};
};

}  // namespace vexa::outbound::anytls

// Declared next to the record so that code decoding it sees this specialisation and not the
// general template.
template <>
struct vexa::config::Decode<vexa::outbound::anytls::AnyTlsOption> {
  static Decoded<vexa::outbound::anytls::AnyTlsOption> read(const Node& n, const DecodeContext& c);
};
