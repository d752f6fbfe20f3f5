#include "controller/connections_json.hpp"

#include <charconv>

#include "controller/stream_json.hpp"

namespace vexa::controller {
namespace {

// Bytes of one record without its variable texts, so that one reservation
// usually covers the whole document.
constexpr std::size_t kRecordEstimate = 640;

void key(std::string& out, std::string_view name, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out.append(name);  // keys are fixed ASCII words: nothing to escape
  out.append("\":");
}

void text_entry(std::string& out, std::string_view name, std::string_view value) {
  key(out, name);
  append_json_string(out, value);
}

void port_entry(std::string& out, std::string_view name, std::uint16_t port) {
  key(out, name);
  out.push_back('"');
  append_json_uint(out, port);
  out.push_back('"');
}

void geo_entry(std::string& out, std::string_view name, const std::optional<std::vector<std::string>>& codes) {
  key(out, name);
  if (codes) {
    append_json_string_array(out, *codes);
  } else {
    out.append("null");
  }
}

void append_connection(std::string& out, const statistic::TrackerInfo& info) {
  out.push_back('{');
  key(out, "id", true);
  append_json_string(out, info.id());
  key(out, "metadata");
  append_metadata_json(out, info.metadata);
  key(out, "upload");
  append_json_int(out, static_cast<std::int64_t>(info.upload.load(std::memory_order_relaxed)));
  key(out, "download");
  append_json_int(out, static_cast<std::int64_t>(info.download.load(std::memory_order_relaxed)));
  text_entry(out, "start", utc_rfc3339_seconds(info.start));
  key(out, "chains");
  append_json_string_array(out, info.chains);
  key(out, "providerChains");
  append_json_string_array(out, info.provider_chains);
  text_entry(out, "rule", info.rule);
  text_entry(out, "rulePayload", info.rule_payload);
  out.push_back('}');
}

}  // namespace

void append_metadata_json(std::string& out, const constant::Metadata& md) {
  using constant::Metadata;
  out.push_back('{');
  key(out, "network", true);
  append_json_string(out, constant::to_string(md.network));
  text_entry(out, "type", constant::to_string(md.type));
  text_entry(out, "sourceIP", Metadata::ip_text(md.source_ip));
  text_entry(out, "destinationIP", Metadata::ip_text(md.destination_ip));
  geo_entry(out, "sourceGeoIP", md.source_geo_ip);
  geo_entry(out, "destinationGeoIP", md.destination_geo_ip);
  text_entry(out, "sourceIPASN", md.source_ip_asn);
  text_entry(out, "destinationIPASN", md.destination_ip_asn);
  port_entry(out, "sourcePort", md.source_port);
  port_entry(out, "destinationPort", md.destination_port);
  text_entry(out, "inboundIP", Metadata::ip_text(md.inbound_ip));
  port_entry(out, "inboundPort", md.inbound_port);
  text_entry(out, "inboundName", md.inbound_name);
  text_entry(out, "inboundUser", md.inbound_user);
  text_entry(out, "host", md.host);
  text_entry(out, "dnsMode", constant::to_string(md.dns_mode));
  key(out, "uid");
  append_json_uint(out, md.uid);
  text_entry(out, "process", md.process);
  text_entry(out, "processPath", md.process_path);
  text_entry(out, "specialProxy", md.special_proxy);
  text_entry(out, "specialRules", md.special_rules);
  text_entry(out, "remoteDestination", md.remote_destination);
  key(out, "dscp");
  append_json_uint(out, md.dscp);
  text_entry(out, "sniffHost", md.sniff_host);
  out.push_back('}');
}

std::string write_connections_json(const statistic::TrackerSnapshot& snapshot) {
  std::string out;
  out.reserve(96 + snapshot.connections.size() * kRecordEstimate);
  out.push_back('{');
  key(out, "downloadTotal", true);
  append_json_int(out, static_cast<std::int64_t>(snapshot.download_total));
  key(out, "uploadTotal");
  append_json_int(out, static_cast<std::int64_t>(snapshot.upload_total));
  key(out, "connections");
  if (snapshot.connections.empty()) {
    out.append("null");
  } else {
    out.push_back('[');
    bool first = true;
    for (const auto& info : snapshot.connections) {
      if (!first) out.push_back(',');
      first = false;
      append_connection(out, *info);
    }
    out.push_back(']');
  }
  key(out, "memory");
  append_json_uint(out, snapshot.memory);
  out.append("}\n");
  return out;
}

std::string connections_json(const statistic::TrackerManager& tracker) {
  return write_connections_json(tracker.snapshot());
}

void close_all_connections(statistic::TrackerManager& tracker) { tracker.close_all(); }

void close_connection(statistic::TrackerManager& tracker, std::string_view id) { (void)tracker.close_by_id(id); }

}  // namespace vexa::controller
