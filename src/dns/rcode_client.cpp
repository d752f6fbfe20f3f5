/*
 * Maps a fixed set of names to response codes and answers a query by echoing it back as a response
 * with the chosen code, without any I/O.
 */
#include "dns/rcode_client.hpp"

#include <array>
#include <utility>

namespace vexa::dns {

std::expected<std::shared_ptr<RcodeClient>, std::string> RcodeClient::create(std::string_view value) {
  static constexpr std::array<std::pair<std::string_view, std::uint8_t>, 6> kNames = {{
      {"success", rcode::kNoError},
      {"format_error", rcode::kFormErr},
      {"server_failure", rcode::kServFail},
      {"name_error", rcode::kNxDomain},
      {"not_implemented", rcode::kNotImp},
      {"refused", rcode::kRefused},
  }};
  for (const auto& [name, code] : kNames) {
    if (name == value) return std::make_shared<RcodeClient>(std::string(value), code);
  }
  return std::unexpected("unsupported RCode type: " + std::string(value));
}

io::Task<DnsResult<Message>> RcodeClient::exchange(const Message& query) {
  // The copy carries the questions and everything else back unchanged; only the two header fields
  // below differ.
  Message answer = query;
  answer.header.qr = true;
  answer.header.rcode = response_code_;
  co_return answer;
}

}  // namespace vexa::dns
