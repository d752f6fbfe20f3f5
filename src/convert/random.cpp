#include "convert/random.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/base64.hpp"
#include "base/text.hpp"

namespace vexa::convert {
namespace {

constexpr std::array<std::string_view, kUserAgentRows> kUserAgents = {
#include "convert/user_agent_table.inc"
};

// Public CDN, object storage, video and DNS service domains. The first
// continues the generated label (a storage bucket's "name-owner" form); the
// others make it a subdomain.
constexpr std::array<std::string_view, kCdnHostSuffixes> kCdnSuffixes = {
    "-1251000000.cos.ap-shanghai.myqcloud.com",
    ".cloudfront.net",
    ".akamaized.net",
    ".akamaihd.net",
    ".edgesuite.net",
    ".edgekey.net",
    ".azureedge.net",
    ".azurefd.net",
    ".blob.core.windows.net",
    ".s3.amazonaws.com",
    ".storage.googleapis.com",
    ".googlevideo.com",
    ".ytimg.com",
    ".nflxvideo.net",
    ".b-cdn.net",
    ".r2.dev",
    ".oss-cn-hangzhou.aliyuncs.com",
    ".kunlunsl.com",
    ".cloudflare-dns.com",
    ".dns.nextdns.io",
};

// The UUID's 22 URL-safe base64 characters, lower-cased, '-' and '_' left
// out.
std::string cdn_label_source(rt::RuntimeRand& rand) {
  std::array<std::uint8_t, 16> uuid{};
  rand.fill_bytes(uuid);
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
  std::string text = base::ascii_lower(base::base64url_unpadded(uuid));
  std::erase_if(text, [](char c) { return c == '-' || c == '_'; });
  return text;
}

std::size_t random_row_index(rt::RuntimeRand& rand, std::size_t rows) {
  const std::int64_t drawn = rand.intn(static_cast<std::int64_t>(rows));
  return drawn < 0 ? 0 : std::min(static_cast<std::size_t>(drawn), rows - 1);
}

}  // namespace

std::string_view user_agent_row(std::size_t index) { return kUserAgents.at(index); }

std::string_view cdn_host_suffix(std::size_t index) { return kCdnSuffixes.at(index); }

void ensure_random_user_agent(HeaderList& headers, rt::RuntimeRand& rand) {
  const auto is_user_agent = [](const auto& header) { return base::ascii_iequals(header.first, "user-agent"); };
  const auto first = std::ranges::find_if(headers, is_user_agent);
  if (first != headers.end() && !first->second.empty()) return;
  std::erase_if(headers, is_user_agent);
  headers.emplace_back("User-Agent", std::string(kUserAgents[random_row_index(rand, kUserAgents.size())]));
}

std::string random_cdn_host(rt::RuntimeRand& rand) {
  // T runs short only when fifteen of 22 random characters are '-' or '_';
  // a fresh draw then, and padding should the source keep doing it.
  std::string text = cdn_label_source(rand);
  for (int attempt = 0; attempt < 4 && text.size() < 8; ++attempt) text = cdn_label_source(rand);
  if (text.size() < 8) text.resize(8, '0');
  std::string host = text.substr(0, 3);
  host += "---";
  host += text.substr(6, 2);
  host += '-';
  host += text.substr(text.size() - 8);
  host += kCdnSuffixes[random_row_index(rand, kCdnSuffixes.size())];
  return host;
}

}  // namespace vexa::convert
