/*
 * Splits a Metadata into inline fields and a separately allocated Rare, which exists only if at
 * least one of its fields is set. Both constructors go through take, and rare() hides from readers
 * whether the allocation was made.
 */
#include "statistic/tracked_metadata.hpp"

#include <utility>

namespace vexa::statistic {
namespace {

// An optional that holds an empty vector counts as set, so the difference between "no value" and
// "empty list" survives.
bool all_empty(const TrackedMetadata::Rare& r) {
  return !r.source_geo_ip && !r.destination_geo_ip && r.source_ip_asn.empty() && r.destination_ip_asn.empty() &&
         r.inbound_user.empty() && r.process.empty() && r.process_path.empty() && r.special_proxy.empty() &&
         r.special_rules.empty() && r.sniff_host.empty();
}

}  // namespace

// Moves the fields out of an rvalue Metadata and copies them from an lvalue.
template <class Md>
void TrackedMetadata::take(Md&& md) {
  network = md.network;
  type = md.type;
  dns_mode = md.dns_mode;
  dscp = md.dscp;
  source_port = md.source_port;
  destination_port = md.destination_port;
  inbound_port = md.inbound_port;
  uid = md.uid;
  source_ip = md.source_ip;
  destination_ip = md.destination_ip;
  inbound_ip = md.inbound_ip;
  // Forwarding md repeatedly is sound because each expression moves from the one member it names
  // and leaves the others intact.
  inbound_name = std::forward<Md>(md).inbound_name;
  host = std::forward<Md>(md).host;
  remote_destination = std::forward<Md>(md).remote_destination;
  Rare rare{std::forward<Md>(md).source_geo_ip, std::forward<Md>(md).destination_geo_ip,
            std::forward<Md>(md).source_ip_asn, std::forward<Md>(md).destination_ip_asn,
            std::forward<Md>(md).inbound_user,  std::forward<Md>(md).process,
            std::forward<Md>(md).process_path,  std::forward<Md>(md).special_proxy,
            std::forward<Md>(md).special_rules, std::forward<Md>(md).sniff_host};
  if (!all_empty(rare)) rare_ = std::make_unique<const Rare>(std::move(rare));
}

TrackedMetadata::TrackedMetadata(constant::Metadata&& md) { take(std::move(md)); }
TrackedMetadata::TrackedMetadata(const constant::Metadata& md) { take(md); }

const TrackedMetadata::Rare& TrackedMetadata::rare() const {
  // One shared empty instance serves the records without rare fields; otherwise the reference
  // lives only as long as this object.
  static const Rare kNone;
  return rare_ ? *rare_ : kNone;
}

}  // namespace vexa::statistic
