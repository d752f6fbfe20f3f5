// The body of an MRS rule-set file, read from a plain byte stream (the
// caller decompresses). Header, then either the three DomainSet vectors or
// the merged address ranges; integers big-endian.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>

#include "routing/domain_set.hpp"
#include "routing/ip_cidr_set.hpp"

namespace vexa::routing {

// Where the decompressed bytes come from. A failed or short read carries the
// reason, reported as "mrs read: {}".
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::expected<void, std::string> read_exact(std::span<std::uint8_t> out) = 0;
};

class SpanSource final : public ByteSource {
 public:
  explicit SpanSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::expected<void, std::string> read_exact(std::span<std::uint8_t> out) override;

 private:
  std::span<const std::uint8_t> bytes_;
};

inline constexpr std::uint32_t kMrsMagic = 0x4D525301;

struct MrsDomain {
  DomainSet set;
  std::uint32_t count;
};
struct MrsIpCidr {
  IpCidrSet set;
  std::uint32_t count;
};
using MrsContent = std::variant<MrsDomain, MrsIpCidr>;

// `behavior` is 0 (domain) or 1 (ipcidr). Errors are the texts the rule set
// reports: "mrs read: {}", "invalid MrsMagic bytes", "invalid behavior",
// "length is invalid", "version is invalid".
std::expected<MrsContent, std::string> read_mrs_body(ByteSource& source, std::uint8_t behavior);

}  // namespace vexa::routing
