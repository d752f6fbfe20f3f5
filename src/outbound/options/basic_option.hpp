// The dialer keys every outbound entry carries beside its type's own keys.
// An option record does not list them: it keeps the keys it does not know
// and, after its own fields, hands them here:
//
//   OptionFields<XOption>("XOption")
//       ...
//       .leftover(&XOption::basic, &BasicOption::deserialize);
//
// A key given twice (only a tagged key can repeat one) is "duplicate field
// `<key>`"; a value the key's reader refuses ends the record's read with the
// reader's message.
#pragma once

#include <cstdint>
#include <string>

#include "config/decode.hpp"
#include "constant/metadata.hpp"

namespace vexa::outbound::options {

struct BasicOption {
  bool tfo = false;    // TCP Fast Open
  bool mptcp = false;  // Multipath TCP
  std::string interface_name = {};
  // A mark is a 32-bit pattern; written as a signed number, as the
  // entries' writers give it.
  std::int32_t routing_mark = 0;
  // Any word but the five it knows is dual, without a message.
  constant::DnsPrefer ip_version = constant::DnsPrefer::Dual;
  std::string dialer_proxy = {};  // the proxy to dial through

  friend bool operator==(const BasicOption&, const BasicOption&) = default;

  // Takes its six keys out of `list`; the other entries stay.
  static config::Decoded<BasicOption> deserialize(config::Leftovers& list, const config::DecodeContext& ctx);
};

}  // namespace vexa::outbound::options
