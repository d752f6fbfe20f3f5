/*
 * Parses a client-subnet setting and wraps a DNS client so that its queries carry that subnet.
 * parse_ecs_params turns the nameserver parameters into either the given client or an EcsClient
 * around it. The wrapper edits a copy of the query and hands that to the inner client.
 */
#include "dns/edns0_subnet.hpp"

#include <algorithm>

#include "log/log.hpp"

namespace vexa::dns {
namespace {

// An unsigned 8-bit decimal: digits only, after at most one '+'.
std::optional<unsigned> parse_u8(std::string_view text) {
  // "+24" gives 24, while "+" and "++24" give none.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so a long input cannot overflow v: "256" stops at its third digit.
    if (v > 255) return std::nullopt;
  }
  return v;
}

}  // namespace

std::optional<EcsSetting> parse_ecs_value(std::string_view value) {
  const auto slash = value.find('/');
  // Without a slash, npos as the length makes substr take the whole value.
  const auto ip = base::IpAddr::parse(value.substr(0, slash));
  if (!ip) return std::nullopt;
  const unsigned full = ip->is_v4() ? 32 : 128;
  unsigned prefix = full;
  if (slash != std::string_view::npos) {
    const auto p = parse_u8(value.substr(slash + 1));
    if (!p || *p > full) return std::nullopt;
    prefix = *p;
  }
  return EcsSetting{*ip, static_cast<std::uint8_t>(prefix)};
}

DnsClientPtr parse_ecs_params(DnsClientPtr client, const NameserverParams& params) {
  const auto it = params.find("ecs");
  if (it == params.end() || it->second.empty()) return client;
  const auto setting = parse_ecs_value(it->second);
  if (!setting) {
    log::emit_log(log::LogLevel::Warning, "DNS config with invalid ecs: " + it->second);
    return client;
  }
  const auto o = params.find("ecs-override");
  const bool override_existing = o != params.end() && o->second == "true";
  return std::make_shared<EcsClient>(std::move(client), *setting, override_existing);
}

io::Task<DnsResult<Message>> EcsClient::exchange(const Message& query) {
  // The caller's query stays unchanged; the copy lives in the coroutine frame until the inner
  // exchange ends.
  Message copy = query;
  Edns edns = find_edns(copy).value_or(Edns{});
  const auto is_subnet = [](const EdnsOption& o) { return o.code == kEdnsClientSubnet; };
  const bool has_subnet = std::ranges::any_of(edns.options, is_subnet);
  if (!has_subnet || override_existing_) {
    // With override set, the subnet options already there go first, so the query ends up with
    // exactly one. Otherwise there is none to erase.
    std::erase_if(edns.options, is_subnet);
    edns.options.push_back(encode_client_subnet({setting_.subnet, setting_.source_prefix, 0}));
  }
  set_edns(copy, edns);
  co_return co_await inner_->exchange(copy);
}

}  // namespace vexa::dns
