/*
 * Turns a snapshot of tracked connections into one JSON text that can be measured first and then
 * written in pieces. Each record is split into two unchanging stretches of text, kept with the
 * record for reuse, and a counters part formatted anew for each document. The constructor copies
 * the counters and prepares the text around the list; measuring and writing then work from those
 * same copies, so their byte counts agree. Writing moves a cursor forward through the records,
 * while measuring leaves that cursor alone.
 */
#include "controller/connections_json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

namespace vexa::controller {
namespace {

// Ports travel as decimal strings.
void port_member(JsonWriter& w, std::string_view key, std::uint16_t port) {
  // A 16-bit port has at most five digits (65535), so the conversion always fits in eight
  // characters.
  std::array<char, 8> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), port);
  // to_chars adds no terminating zero, so the length comes from the end pointer it returns.
  w.member(key, std::string_view(buf.data(), static_cast<std::size_t>(r.ptr - buf.data())));
}

// An absent list is written as null, which keeps it distinct from a list that is present but
// empty.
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

// A record is its fixed head, the counters, then its fixed tail:
// {"id":…,"metadata":{…} ,"upload":u,"download":d ,"start":…}
void write_head(std::string& out, const statistic::TrackerInfo& info) {
  // Leaves the record's object open after the metadata: the counters are appended as raw text, and
  // write_tail supplies the closing brace.
  JsonWriter w(out);
  w.begin_object().member("id", info.id()).key("metadata");
  write_metadata_json(w, info.metadata);
}

void write_tail(std::string& out, const statistic::TrackerInfo& info) {
  // A writer of its own that starts after the counters.
  out.push_back(',');
  JsonWriter w(out);
  w.member("start", start_text(info.start))
      .key("chains")
      .string_array(info.chains)
      .key("providerChains")
      .string_array(info.provider_chains)
      .member("rule", info.rule)
      .member("rulePayload", info.rule_payload)
      .end_object();
}

// The record's fixed text, made and kept on the first call; null only when
// the allocation failed, and the caller then writes the record itself.
const statistic::RenderedText* fixed_text(const statistic::TrackerInfo& info) {
  if (const auto* kept = info.rendered.get()) return kept;
  std::string text;
  text.reserve(1024);
  write_head(text, info);
  // The length at this point marks the split: what comes before it goes ahead of the counters, the
  // rest after them.
  const std::size_t head = text.size();
  write_tail(text, info);
  const std::string_view all(text);
  return info.rendered.keep(statistic::RenderedText::create(all.substr(0, head), all.substr(head)));
}

// The counters between head and tail, into `buf`; returns the length.
constexpr std::string_view kUploadKey = ",\"upload\":";
constexpr std::string_view kDownloadKey = ",\"download\":";
// A signed 64-bit number takes at most 20 characters, as in -9223372036854775808. With keys of 10
// and 12 characters the limit is 10 + 12 + 40 = 62.
constexpr std::size_t kCountersMax = kUploadKey.size() + kDownloadKey.size() + 2 * 20;

// Counters of 5 and 7 give ,"upload":5,"download":7 and a length of 24. The buffer holds the
// longest possible result, so the conversions' error codes are not consulted. A change to the keys
// must keep kCountersMax in step.
std::size_t write_counters(std::array<char, kCountersMax>& buf, std::uint64_t upload, std::uint64_t download) {
  char* p = buf.data();
  char* const end = buf.data() + buf.size();
  p = std::copy(kUploadKey.begin(), kUploadKey.end(), p);
  // Shown as signed 64-bit integers.
  p = std::to_chars(p, end, static_cast<std::int64_t>(upload)).ptr;
  p = std::copy(kDownloadKey.begin(), kDownloadKey.end(), p);
  p = std::to_chars(p, end, static_cast<std::int64_t>(download)).ptr;
  return static_cast<std::size_t>(p - buf.data());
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
  // Ports go out as strings, whereas uid and dscp below are written as numbers.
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
  // Entry i here belongs to connection i of the snapshot; later code relies on that shared index.
  // Relaxed loads make each counter whole by itself but do not tie the two together, so a pair may
  // mix slightly different moments.
  for (const auto& info : snapshot_.connections)
    counters_.push_back({info->upload.load(std::memory_order_relaxed), info->download.load(std::memory_order_relaxed),
                         info->rendered.get()});

  JsonWriter head(head_);
  head.begin_object()
      .member("downloadTotal", static_cast<std::int64_t>(snapshot_.download_total))
      .member("uploadTotal", static_cast<std::int64_t>(snapshot_.upload_total))
      .key("connections");
  if (snapshot_.connections.empty()) {
    head.null();
  } else {
    // The opening bracket ends up in head_ and the closing one in tail_, so both must depend on
    // the same emptiness test.
    head.begin_array();
    tail_.push_back(']');
  }
  // The tail is a writer of its own: its member follows the list.
  tail_.push_back(',');
  JsonWriter tail(tail_);
  tail.member("memory", snapshot_.memory).end_object();
  tail_.push_back('\n');
}

const statistic::RenderedText* ConnectionsDocument::fixed(std::size_t i) {
  Counters& c = counters_[i];
  // A null result is stored as null, so a later call for the same record tries again.
  if (!c.fixed) c.fixed = fixed_text(*snapshot_.connections[i]);
  return c.fixed;
}

void ConnectionsDocument::write_record(std::string& out, std::size_t i) {
  // The comma goes before every record but the first, which lets a part end after any record
  // without knowing whether another follows.
  if (i > 0) out.push_back(',');
  const statistic::TrackerInfo& info = *snapshot_.connections[i];
  const statistic::RenderedText* kept = fixed(i);
  if (kept) {
    out.append(kept->head());
  } else {
    write_head(out, info);
  }
  std::array<char, kCountersMax> counters;
  // Both arguments are evaluated before append runs, so the buffer is filled by the time it is
  // read, whichever argument comes first.
  out.append(counters.data(), write_counters(counters, counters_[i].upload, counters_[i].download));
  if (kept) {
    out.append(kept->tail());
  } else {
    write_tail(out, info);
  }
}

std::size_t ConnectionsDocument::measure() {
  if (size_) return *size_;
  // Three records need two separating commas. The empty case is handled apart because 0 - 1 would
  // wrap around to a huge unsigned value.
  std::size_t total = head_.size() + tail_.size() + (counters_.empty() ? 0 : counters_.size() - 1);
  std::string scratch;
  std::array<char, kCountersMax> counters;
  for (std::size_t i = 0; i < counters_.size(); ++i) {
    total += write_counters(counters, counters_[i].upload, counters_[i].download);
    if (const auto* kept = fixed(i)) {
      total += kept->head().size() + kept->tail().size();
    } else {
      const statistic::TrackerInfo& info = *snapshot_.connections[i];
      // Only the combined length matters here, so head and tail share one buffer, emptied for each
      // record because both functions append.
      scratch.clear();
      write_head(scratch, info);
      write_tail(scratch, info);
      total += scratch.size();
    }
  }
  size_ = total;
  return total;
}

// Callers check done() first: a call made after the end would append the tail again.
void ConnectionsDocument::write_next(std::string& out, std::size_t want) {
  // The goal is capped at the largest size_t instead of wrapping. With 10 bytes already in `out`
  // and the maximum wanted, the sum is exactly that maximum.
  const std::size_t goal = out.size() + std::min(want, std::numeric_limits<std::size_t>::max() - out.size());
  if (!head_written_) {
    out.append(head_);
    head_written_ = true;
  }
  while (next_ < counters_.size() && out.size() < goal) write_record(out, next_++);
  // If the last record already reaches the goal, the tail waits for the next call. With 100 bytes
  // wanted and 120 written, done_ stays false although no record is left.
  if (next_ == counters_.size() && out.size() < goal) {
    out.append(tail_);
    done_ = true;
  }
}

std::string ConnectionsDocument::whole() {
  std::string out;
  // Exact: measuring costs little once the records' texts are kept.
  out.reserve(measure());
  // No string reaches this goal, so a single call runs through the remaining records and the tail.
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
