#include "controller/connections_json.hpp"

#include <array>
#include <charconv>
#include <limits>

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

void write_connection(JsonWriter& w, const statistic::TrackerInfo& info, std::uint64_t upload,
                      std::uint64_t download) {
  w.begin_object().member("id", info.id()).key("metadata");
  write_metadata_json(w, info.metadata);
  w.member("upload", static_cast<std::int64_t>(upload))
      .member("download", static_cast<std::int64_t>(download))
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

ConnectionsDocument::ConnectionsDocument(statistic::TrackerSnapshot snapshot) : snapshot_(std::move(snapshot)) {
  counters_.reserve(snapshot_.connections.size());
  for (const auto& info : snapshot_.connections)
    counters_.push_back({info->upload.load(std::memory_order_relaxed), info->download.load(std::memory_order_relaxed)});

  JsonWriter head(head_);
  head.begin_object()
      .member("downloadTotal", static_cast<std::int64_t>(snapshot_.download_total))
      .member("uploadTotal", static_cast<std::int64_t>(snapshot_.upload_total))
      .key("connections");
  if (snapshot_.connections.empty()) {
    head.null();
  } else {
    head.begin_array();
    tail_.push_back(']');
  }
  // The tail is a writer of its own: its member follows the list.
  tail_.push_back(',');
  JsonWriter tail(tail_);
  tail.member("memory", snapshot_.memory).end_object();
  tail_.push_back('\n');
}

void ConnectionsDocument::write_record(std::string& out, std::size_t i) const {
  if (i > 0) out.push_back(',');
  JsonWriter w(out);
  write_connection(w, *snapshot_.connections[i], counters_[i].upload, counters_[i].download);
}

std::size_t ConnectionsDocument::measure() {
  if (size_) return *size_;
  // Each record is written into one small string and only counted: the
  // document itself is never held.
  std::string scratch;
  std::size_t total = head_.size() + tail_.size();
  for (std::size_t i = 0; i < counters_.size(); ++i) {
    scratch.clear();
    write_record(scratch, i);
    total += scratch.size();
  }
  size_ = total;
  return total;
}

void ConnectionsDocument::write_next(std::string& out, std::size_t want) {
  const std::size_t goal = out.size() + std::min(want, std::numeric_limits<std::size_t>::max() - out.size());
  if (!head_written_) {
    out.append(head_);
    head_written_ = true;
  }
  while (next_ < counters_.size() && out.size() < goal) write_record(out, next_++);
  if (next_ == counters_.size() && out.size() < goal) {
    out.append(tail_);
    done_ = true;
  }
}

std::string ConnectionsDocument::whole() {
  std::string out;
  out.reserve(96 + counters_.size() * kRecordEstimate);
  write_next(out, std::numeric_limits<std::size_t>::max());
  return out;
}

std::string write_connections_json(const statistic::TrackerSnapshot& snapshot) {
  return ConnectionsDocument(snapshot).whole();
}

std::string connections_json(const statistic::TrackerManager& tracker) {
  return ConnectionsDocument(tracker.snapshot()).whole();
}

void close_all_connections(statistic::TrackerManager& tracker) { tracker.close_all(); }

void close_connection(statistic::TrackerManager& tracker, std::string_view id) { (void)tracker.close_by_id(id); }

}  // namespace vexa::controller
