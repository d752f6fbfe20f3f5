// The HTTP/1 Host-header sniffer.
#pragma once

#include "sniffer/sniffer.hpp"

namespace vexa::sniffer {

// The Host header of the HTTP/1 request head at the start of `data`: the
// name lower-cased and without its port. NoClue while the head may still be
// incomplete, NotHttp when no method starts it, HostIsIp for an address,
// Invalid for a host:port with stray colons.
SniffResult sniff_http(ConstByteSpan data);

class HttpSniffer final : public Sniffer {
 public:
  using Sniffer::Sniffer;
  NetworkKind network() const override { return NetworkKind::Tcp; }
  SniffResult sniff(ConstByteSpan data) const override { return sniff_http(data); }
  std::string_view protocol() const override { return "http1"; }
};

}  // namespace vexa::sniffer
