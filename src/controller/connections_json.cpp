#include "controller/connections_json.hpp"

#include <array>
#include <charconv>

namespace vexa::controller {
namespace {

// Bytes of one record, so that one reservation usually covers the whole
// document. A SOCKS5 tunnel's record is about 650 bytes; pages reserved and never
// written cost no memory, a reservation outgrown copies the whole document.
constexpr std::size_t kRecordEstimate = 768;

// Ports travel as decimal strings.
void port_member(JsonWriter& w, std::string_view key, std::uint16_t port) {
  std::array<char, 8> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), port);
  w.member(key, std::string_view(buf.data(), static_cast<std::size_t>(r.ptr - buf.data())));
}

void geo_member(JsonWriter& w, std::string_view key, const std::optional<std::vector<std::string>>& codes) {
  w.key(key);
  if (codes) {
    w.string_array(*codes);
  } else {
    w.null();
  }
}

// "start": RFC 3339 in UTC, empty when the year cannot be written.
std::string start_text(std::int64_t unix_seconds) {
  return format_rfc3339(utc_from_unix(unix_seconds)).value_or(std::string());
}

void write_connection(JsonWriter& w, const statistic::TrackerInfo& info) {
  w.begin_object().member("id", info.id()).key("metadata");
  write_metadata_json(w, info.metadata);
  w.member("upload", static_cast<std::int64_t>(info.upload.load(std::memory_order_relaxed)))
      .member("download", static_cast<std::int64_t>(info.download.load(std::memory_order_relaxed)))
      .member("start", start_text(info.start))
      .key("chains")
      .string_array(info.chains)
      .key("providerChains")
      .string_array(info.provider_chains)
      .member("rule", info.rule)
      .member("rulePayload", info.rule_payload)
      .end_object();
}

}  // namespace

void write_metadata_json(JsonWriter& w, const statistic::TrackedMetadata& md) {
  using constant::Metadata;
  const statistic::TrackedMetadata::Rare& rare = md.rare();
  w.begin_object()
      .member("network", constant::to_string(md.network))
      .member("type", constant::to_string(md.type))
      .member("sourceIP", Metadata::ip_text(md.source_ip))
      .member("destinationIP", Metadata::ip_text(md.destination_ip));
  geo_member(w, "sourceGeoIP", rare.source_geo_ip);
  geo_member(w, "destinationGeoIP", rare.destination_geo_ip);
  w.member("sourceIPASN", rare.source_ip_asn).member("destinationIPASN", rare.destination_ip_asn);
  port_member(w, "sourcePort", md.source_port);
  port_member(w, "destinationPort", md.destination_port);
  w.member("inboundIP", Metadata::ip_text(md.inbound_ip));
  port_member(w, "inboundPort", md.inbound_port);
  w.member("inboundName", md.inbound_name)
      .member("inboundUser", rare.inbound_user)
      .member("host", md.host)
      .member("dnsMode", constant::to_string(md.dns_mode))
      .member("uid", static_cast<std::uint64_t>(md.uid))
      .member("process", rare.process)
      .member("processPath", rare.process_path)
      .member("specialProxy", rare.special_proxy)
      .member("specialRules", rare.special_rules)
      .member("remoteDestination", md.remote_destination)
      .member("dscp", static_cast<std::uint64_t>(md.dscp))
      .member("sniffHost", rare.sniff_host)
      .end_object();
}

std::string write_connections_json(const statistic::TrackerSnapshot& snapshot) {
  std::string out;
  out.reserve(96 + snapshot.connections.size() * kRecordEstimate);
  JsonWriter w(out);
  w.begin_object()
      .member("downloadTotal", static_cast<std::int64_t>(snapshot.download_total))
      .member("uploadTotal", static_cast<std::int64_t>(snapshot.upload_total))
      .key("connections");
  if (snapshot.connections.empty()) {
    w.null();
  } else {
    w.begin_array();
    for (const auto& info : snapshot.connections) write_connection(w, *info);
    w.end_array();
  }
  w.member("memory", snapshot.memory).end_object();
  out.push_back('\n');
  return out;
}

std::string connections_json(const statistic::TrackerManager& tracker) {
  return write_connections_json(tracker.snapshot());
}

void close_all_connections(statistic::TrackerManager& tracker) { tracker.close_all(); }

void close_connection(statistic::TrackerManager& tracker, std::string_view id) { (void)tracker.close_by_id(id); }

}  // namespace vexa::controller
