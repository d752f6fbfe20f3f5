// A connection's metadata as its tracker record keeps it for as long as the
// connection lives. Most connections fill a handful of the fields (addresses,
// ports, the inbound's name, the host); those stay inline under the names
// Metadata gives them. The fields most connections leave empty (geo and ASN
// data, users, processes, special routes, sniffed names) share one
// allocation, made only when one of them is set: a record holding this
// instead of a whole Metadata is about half the size.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ip.hpp"
#include "constant/metadata.hpp"

namespace vexa::statistic {

class TrackedMetadata {
 public:
  struct Rare {
    std::optional<std::vector<std::string>> source_geo_ip;
    std::optional<std::vector<std::string>> destination_geo_ip;
    std::string source_ip_asn;
    std::string destination_ip_asn;
    std::string inbound_user;
    std::string process;
    std::string process_path;
    std::string special_proxy;
    std::string special_rules;
    std::string sniff_host;
  };

  TrackedMetadata() = default;
  explicit TrackedMetadata(constant::Metadata&& md);
  explicit TrackedMetadata(const constant::Metadata& md);

  // The rarely set fields; all empty when none was set.
  const Rare& rare() const;

  constant::NetworkKind network = constant::NetworkKind::Tcp;
  constant::InboundType type = constant::InboundType::Http;
  constant::DnsMode dns_mode = constant::DnsMode::Normal;
  std::uint8_t dscp = 0;
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::uint16_t inbound_port = 0;
  std::uint32_t uid = 0;
  std::optional<base::IpAddr> source_ip;
  std::optional<base::IpAddr> destination_ip;
  std::optional<base::IpAddr> inbound_ip;
  std::string inbound_name;
  std::string host;
  std::string remote_destination;

 private:
  template <class Md>
  void take(Md&& md);

  std::unique_ptr<const Rare> rare_;  // null while every rare field is empty
};

}  // namespace vexa::statistic
