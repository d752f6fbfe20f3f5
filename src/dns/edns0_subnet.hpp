// The client-subnet wrapper of one nameserver ("#ecs=1.2.3.0/24"): every
// query sent to it carries an EDNS Client Subnet option (RFC 7871).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/ip.hpp"
#include "dns/client.hpp"
#include "dns/nameserver_params.hpp"

namespace vexa::dns {

struct EcsSetting {
  base::IpAddr subnet;
  std::uint8_t source_prefix = 0;
};

// "addr" or "addr/prefix"; a bare address takes its full length. None for
// anything else (host names, prefixes past the family's length, signs
// other than one leading '+').
std::optional<EcsSetting> parse_ecs_value(std::string_view value);

class EcsClient final : public DnsClient {
 public:
  EcsClient(DnsClientPtr inner, EcsSetting setting, bool override_existing)
      : inner_(std::move(inner)), setting_(setting), override_existing_(override_existing) {}

  io::Task<DnsResult<Message>> exchange(const Message& query) override;
  std::string address() const override { return inner_->address(); }
  void reset_connection() override { inner_->reset_connection(); }

 private:
  DnsClientPtr inner_;
  EcsSetting setting_;
  bool override_existing_;
};

// The client wrapped when "ecs" holds a valid value ("ecs-override" exactly
// "true" replaces an option a query already carries); the client itself
// otherwise, after the warning "DNS config with invalid ecs: {}" for a
// value that is not valid.
DnsClientPtr parse_ecs_params(DnsClientPtr client, const NameserverParams& params);

}  // namespace vexa::dns
