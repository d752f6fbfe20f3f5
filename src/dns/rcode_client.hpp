// The pseudo-upstream "rcode://NAME": answers every query at once with a
// fixed response code and sends nothing, so policies can block or fail
// names through the same machinery as real nameservers.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "dns/client.hpp"

namespace vexa::dns {

class RcodeClient final : public DnsClient {
 public:
  // "success", "format_error", "server_failure", "name_error",
  // "not_implemented" or "refused" (exact case); anything else fails with
  // "unsupported RCode type: {}".
  static std::expected<std::shared_ptr<RcodeClient>, std::string> create(std::string_view value);

  RcodeClient(std::string value, std::uint8_t response_code)
      : value_(std::move(value)), response_code_(response_code) {}

  // The query itself, turned into a response with the code.
  io::Task<DnsResult<Message>> exchange(const Message& query) override;
  std::string address() const override { return "rcode://" + value_; }
  void reset_connection() override {}

  std::uint8_t response_code() const { return response_code_; }

 private:
  std::string value_;
  std::uint8_t response_code_;
};

}  // namespace vexa::dns
