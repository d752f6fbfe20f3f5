// The record-type filter of one nameserver ("#disable-ipv6=true",
// "#disable-qtype-65=true"): queries of a disabled type get an empty answer
// without being sent, and records of those types are taken out of the
// answers the nameserver gives.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_set>

#include "dns/client.hpp"
#include "dns/nameserver_params.hpp"

namespace vexa::dns {

class FilterClient final : public DnsClient {
 public:
  FilterClient(DnsClientPtr inner, std::unordered_set<std::uint16_t> disabled_types)
      : inner_(std::move(inner)), disabled_(std::move(disabled_types)) {}

  io::Task<DnsResult<Message>> exchange(const Message& query) override;
  std::string address() const override { return inner_->address(); }
  void reset_connection() override { inner_->reset_connection(); }

  const std::unordered_set<std::uint16_t>& disabled_types() const { return disabled_; }

 private:
  DnsClientPtr inner_;
  std::unordered_set<std::uint16_t> disabled_;
};

// The client wrapped when any filter key is exactly "true" and names a type
// this system knows; the client itself otherwise.
DnsClientPtr parse_nameserver_filters(DnsClientPtr client, const NameserverParams& params);

}  // namespace vexa::dns
