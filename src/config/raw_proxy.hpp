// The dial options every `proxies:` entry shares, read from the entry's own
// level beside the keys of its type.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "config/decode.hpp"
#include "config/weak.hpp"
#include "constant/metadata.hpp"

namespace vexa::config {

struct BasicOption {
  std::string interface_name = {};
  std::int32_t routing_mark = 0;
  constant::DnsPrefer ip_version = constant::DnsPrefer::Dual;
  bool tfo = false;
  bool mptcp = false;
  std::string dialer_proxy = {};
};

// A base's member as one of R, which the field table is typed by.
template <class R, class T, class B>
T R::*member_of(T B::*m) {
  return static_cast<T R::*>(m);
}

Decoded<constant::DnsPrefer> read_ip_version(const Node& node, const DecodeContext& ctx);

// The keys every entry shares, of a record derived from BasicOption.
template <class R>
Fields<R> with_basic(Fields<R>&& fields) {
  return std::move(fields)
      .field("interface-name", member_of<R>(&BasicOption::interface_name), &weak::decode_text)
      .field("routing-mark", member_of<R>(&BasicOption::routing_mark), &weak::decode_i32)
      .field("ip-version", member_of<R>(&BasicOption::ip_version), &read_ip_version)
      .field("tfo", member_of<R>(&BasicOption::tfo), &weak::decode_bool)
      .field("mptcp", member_of<R>(&BasicOption::mptcp), &weak::decode_bool)
      .field("dialer-proxy", member_of<R>(&BasicOption::dialer_proxy), &weak::decode_text);
}

}  // namespace vexa::config
