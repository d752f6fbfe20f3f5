/*
 * Checks, without a socket, the exact option values and bytes behind the controller's streams:
 * query parsing, log lines, and the traffic, memory and connections documents. Table tests hand
 * query or statm text to a parser; other tests fill a log record, a tracker, a snapshot or a
 * temporary file and compare JSON text. For long listings, varied_record makes the records and
 * record_text renders one by itself, so a document written in parts can be compared with single
 * ones joined. Key order and escapes are part of the comparison.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "controller/connections_json.hpp"
#include "controller/logs_line.hpp"
#include "controller/stream_query.hpp"
#include "controller/traffic_json.hpp"

namespace vexa::controller {
namespace {

using std::chrono::milliseconds;
using Q = std::optional<std::string_view>;

// The first pair with exactly this name wins, and its value is what follows the first '=', so
// "level=a=b" gives "a=b". An absent name gives no value while a bare one gives an empty value;
// callers can tell the two apart. Case and percent escapes are left as sent.
TEST(StreamQuery, RawParamSplitsWithoutDecoding) {
  struct Case {
    Q query;
    std::string_view name;
    Q want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "level", std::nullopt},
      {"", "level", std::nullopt},
      {"level=info&level=debug", "level", "info"},
      {"a=1&&level", "level", ""},
      {"level=", "level", ""},
      {"level=a=b", "level", "a=b"},
      {"Level=info", "level", std::nullopt},
      {"lev%65l=info", "level", std::nullopt},
      {"level=info%20", "level", "info%20"},
  };
  for (const auto& c : cases) EXPECT_EQ(query_param(c.query, c.name), c.want) << c.query.value_or("<none>");
}

// A missing, bare or empty interval falls back to 1000 ms, and a name in other case or with an
// escape counts as missing. A value that is present must be one optional sign and digits, above
// zero and within 64 signed bits: 9223372036854775807 passes, one more is refused.
TEST(StreamQuery, IntervalOfConnectionsStream) {
  using P = std::optional<milliseconds>;
  struct Case {
    Q query;
    P want;
  };
  // Refusal is an empty optional, never the default, so a caller can't mistake "interval=abc" for
  // an interval left out.
  const P invalid = std::nullopt;
  const std::vector<Case> cases = {
      {std::nullopt, milliseconds{1000}},
      {"interval=250", milliseconds{250}},
      {"interval", milliseconds{1000}},
      {"interval=", milliseconds{1000}},
      {"Interval=5", milliseconds{1000}},
      {"interva%6c=5", milliseconds{1000}},
      {"interval=500&interval=abc", milliseconds{500}},
      {"interval=+300", milliseconds{300}},
      {"interval=0", invalid},
      {"interval=-5", invalid},
      {"interval=abc", invalid},
      {"interval=+", invalid},
      {"interval=-", invalid},
      {"interval=+-3", invalid},
      {"interval= 5", invalid},
      {"interval=9223372036854775808", invalid},
      {"interval=9223372036854775807", milliseconds{9223372036854775807LL}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_interval(c.query), c.want) << c.query.value_or("<none>");
}

// Unlike an empty interval, an empty level is refused; only a missing one means Info. The format
// is lenient instead: anything but the exact word "structured" falls back to Plain without an
// error.
TEST(LogsLine, LevelOptionIsExact) {
  struct Case {
    Q query;
    std::optional<log::LogLevel> want;  // none: Body invalid
    LogFormat format = LogFormat::Plain;
  };
  using L = log::LogLevel;
  const std::vector<Case> cases = {
      {std::nullopt, L::Info},
      {"level=debug", L::Debug},
      {"level=silent", L::Silent},
      {"level=Info", std::nullopt},
      {"level=", std::nullopt},
      {"level=verbose", std::nullopt},
      {"level=info%20", std::nullopt},
      {"level=info&level=debug", L::Info},
      {"level=warning&format=structured", L::Warning, LogFormat::Structured},
      {"format=Structured", L::Info, LogFormat::Plain},
      {"format=json", L::Info, LogFormat::Plain},
  };
  for (const auto& c : cases) {
    const auto o = parse_log_options(c.query);
    // Stops the test when the two sides disagree on presence, since the lines below dereference
    // both optionals. Refused rows leave the loop next, so their format is not compared.
    ASSERT_EQ(o.has_value(), c.want.has_value()) << c.query.value_or("<none>");
    if (!o) continue;
    EXPECT_EQ(o->min_level, *c.want);
    EXPECT_EQ(o->format, c.format);
  }
}

TEST(LogsLine, FiltersAndFormats) {
  const LogStreamOptions info{};
  const LogStreamOptions silent{log::LogLevel::Silent, LogFormat::Plain};
  const LogStreamOptions structured{log::LogLevel::Warning, LogFormat::Structured};
  const log::LogRecord warn{"[GEO] <x> & \"y\"\n", log::LogLevel::Warning};
  // 2024-05-01 08:09:10 UTC
  const std::int64_t t = 1714550950;

  EXPECT_EQ(format_log_line(warn, info, t),
            "{\"type\":\"warning\",\"payload\":\"[GEO] \\u003cx\\u003e \\u0026 \\\"y\\\"\\n\"}\n");
  // Only the time of day is written, in UTC: 1714550950 leaves 29350 s after whole days, which is
  // 8 h, 9 min and 10 s.
  EXPECT_EQ(format_log_line(warn, structured, t),
            "{\"time\":\"08:09:10\",\"level\":\"warn\",\"message\":\"[GEO] \\u003cx\\u003e \\u0026 \\\"y\\\"\\n\","
            "\"fields\":[]}\n");
  // A record below the minimum level gives an empty result, not an empty line. Silent ranks above
  // Warning: as a minimum it drops the warning, yet a record that is itself Silent still passes.
  EXPECT_FALSE(format_log_line({"d", log::LogLevel::Debug}, info, t));
  EXPECT_FALSE(format_log_line(warn, silent, t));
  EXPECT_EQ(format_log_line({"s", log::LogLevel::Silent}, silent, t), "{\"type\":\"silent\",\"payload\":\"s\"}\n");
  // One second before the epoch must wrap to the end of the previous day; a plain remainder of -1
  // would give a negative time. The 19 characters compared end just after the comma behind the
  // time.
  EXPECT_EQ(format_log_line({"e", log::LogLevel::Error}, structured, -1).value().substr(0, 19),
            "{\"time\":\"23:59:59\",");
}

TEST(StreamJson, StartTimes) {
  statistic::TrackerSnapshot snap;
  auto info = std::make_shared<statistic::TrackerInfo>();
  info->start = 253402300800;  // year 10000: "start" is empty
  snap.connections.push_back(info);
  // The usual form, as in 2024-05-01T08:09:10Z, has four digits for the year, so a later start is
  // written as an empty string and the key stays.
  EXPECT_NE(write_connections_json(snap).find("\"start\":\"\","), std::string::npos);
}

// "up" and "down" hold what the last tick collected, while the totals move at once. The upload of
// 1 after the tick therefore makes upTotal 8 and leaves up at 7.
TEST(TrafficJson, ReadsTheFourCells) {
  statistic::TrackerManager m;
  EXPECT_EQ(traffic_json(m), "{\"up\":0,\"down\":0,\"upTotal\":0,\"downTotal\":0}\n");
  m.add_upload(7);
  m.add_download(9);
  m.tick();
  m.add_upload(1);
  EXPECT_EQ(traffic_json(m), "{\"up\":7,\"down\":9,\"upTotal\":8,\"downTotal\":9}\n");
}

// The resident size is the second field, parted from the first by spaces or tabs. One plus sign is
// accepted; a minus, a trailing letter, a missing field or a value of 2^64 gives no figure instead
// of a partial one.
TEST(MemoryJson, StatmFields) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> pages;
  };
  const std::vector<Case> cases = {
      {"100 25 3 1 0 5 0\n", 25},
      {"  100\t+25 3", 25},
      {"100 -25", std::nullopt},
      {"100 ++25", std::nullopt},
      {"100 25x", std::nullopt},
      {"100", std::nullopt},
      {"100 18446744073709551616", std::nullopt},
      {"100 18446744073709551615", 18446744073709551615ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(statm_resident_pages(c.text), c.pages) << c.text;
}

TEST(MemoryJson, FirstDocumentZeroThenResidentSizeAndLastOnFailure) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("vexa-statm-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = (dir / "statm").string();
  // The unnamed stream closes at the end of the statement, so the text is in the file before
  // anything reads it. Its second field, 3 pages of 4096 bytes, makes the 12288 expected below.
  std::ofstream(path) << "900 3 1 1 0 1 0\n";

  statistic::TrackerManager m;
  MemorySource src{path, 4096};
  bool first = true;
  // The flag is both read and changed: while true it forces the zero document, then the call
  // clears it. The reading happens all the same, which the stored figure shows.
  EXPECT_EQ(memory_json(first, m, src), "{\"inuse\":0,\"oslimit\":0}\n");
  EXPECT_FALSE(first);
  EXPECT_EQ(m.memory(), 12288u);  // stored even for the first document
  EXPECT_EQ(memory_json(first, m, src), "{\"inuse\":12288,\"oslimit\":0}\n");

  // Opening the stream truncates the file, so the good line is gone. Text that can't be parsed,
  // and further down a missing file, must repeat the last stored figure and not drop to zero.
  std::ofstream(path) << "900 x\n";
  EXPECT_EQ(memory_json(first, m, src), "{\"inuse\":12288,\"oslimit\":0}\n");
  std::filesystem::remove_all(dir);
  EXPECT_EQ(memory_json(first, m, src), "{\"inuse\":12288,\"oslimit\":0}\n");

  // The flag is already false here, so this zero comes from a tracker that has never stored a
  // reading, not from the rule for the first document.
  statistic::TrackerManager fresh;
  EXPECT_EQ(memory_json(first, fresh, {"/nonexistent/statm", 4096}), "{\"inuse\":0,\"oslimit\":0}\n");

  // The real file of this process gives a figure above zero.
  statistic::TrackerManager real;
  // Starts as false, or the zero of the first document would hide the real reading.
  bool f = false;
  EXPECT_NE(memory_json(f, real), "{\"inuse\":0,\"oslimit\":0}\n");
  EXPECT_GT(real.memory(), 0u);
}

TEST(MemoryJson, StreamsTickingCloseTogetherShareOneReading) {
  const auto dir = std::filesystem::temp_directory_path() / ("vexa-statm-shared-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = (dir / "statm").string();
  std::ofstream(path) << "900 3 1\n";
  SharedResidentReading shared({path, 4096}, std::chrono::milliseconds(200));
  EXPECT_EQ(shared.bytes(), 12288u);
  // The file now says 5 pages; getting 12288 again shows that it was not read a second time. After
  // the sleep, 50 ms longer than the window, the new 5 * 4096 = 20480 must appear.
  std::ofstream(path) << "900 5 1\n";
  EXPECT_EQ(shared.bytes(), 12288u) << "within the reuse window the reading is shared";
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(shared.bytes(), 20480u);
  // A failed reading is not kept: the file comes back, so does the figure.
  SharedResidentReading none({path, 4096}, std::chrono::hours(1));
  std::filesystem::remove_all(dir);
  EXPECT_EQ(none.bytes(), std::nullopt);
  std::filesystem::create_directories(dir);
  std::ofstream(path) << "900 1 1\n";
  // With a window of one hour, expiry can't explain the new figure: had the failure been stored,
  // this call would still return nothing.
  EXPECT_EQ(none.bytes(), 4096u);
  std::filesystem::remove_all(dir);
}

// With no connections the list is null, not []. Totals and memory show up without a tick, as this
// document reads the running values.
TEST(ConnectionsJson, IdleDocument) {
  statistic::TrackerManager m;
  EXPECT_EQ(connections_json(m), "{\"downloadTotal\":0,\"uploadTotal\":0,\"connections\":null,\"memory\":0}\n");
  m.store_memory(5);
  m.add_download(3);
  EXPECT_EQ(connections_json(m), "{\"downloadTotal\":3,\"uploadTotal\":0,\"connections\":null,\"memory\":5}\n");
}

TEST(ConnectionsJson, OneRecordInKeyOrder) {
  statistic::TrackerSnapshot snap;
  constant::Metadata md;
  md.network = constant::NetworkKind::Tcp;
  md.type = constant::InboundType::Socks5;
  md.destination_ip = base::IpAddr::parse("93.184.216.34").value();
  // An empty list is not the same as an unset one: this gives [] in the document, while the source
  // list, left alone, gives null.
  md.destination_geo_ip = std::vector<std::string>{};
  md.destination_port = 443;
  md.host = "a<b.example";
  md.dns_mode = constant::DnsMode::FakeIp;
  md.dscp = 46;
  auto info = std::make_shared<statistic::TrackerInfo>(std::move(md));
  const std::string id = "0b3c1a52-7f7e-4d5e-9f3a-1c2d3e4f5a6b";
  // std::copy checks no bounds, so id_chars must have room for the 36 characters of the id.
  std::copy(id.begin(), id.end(), info->id_chars.begin());
  info->upload = 10;
  info->download = 20;
  info->start = 1714550950;
  info->chains = {"DIRECT", "G"};
  info->rule = "Match";
  snap.connections.push_back(info);
  snap.upload_total = 10;
  snap.download_total = 20;
  // Ports are written as strings, even when zero, while uid and dscp are numbers. Unset addresses
  // become empty strings, and the empty provider chain is [] where an empty connection list would
  // be null.
  EXPECT_EQ(write_connections_json(snap),
            "{\"downloadTotal\":20,\"uploadTotal\":10,\"connections\":[{\"id\":\"" + id +
                "\",\"metadata\":{\"network\":\"tcp\",\"type\":\"Socks5\",\"sourceIP\":\"\","
                "\"destinationIP\":\"93.184.216.34\",\"sourceGeoIP\":null,\"destinationGeoIP\":[],"
                "\"sourceIPASN\":\"\",\"destinationIPASN\":\"\",\"sourcePort\":\"0\",\"destinationPort\":\"443\","
                "\"inboundIP\":\"\",\"inboundPort\":\"0\",\"inboundName\":\"\",\"inboundUser\":\"\","
                "\"host\":\"a\\u003cb.example\",\"dnsMode\":\"fake-ip\",\"uid\":0,\"process\":\"\","
                "\"processPath\":\"\",\"specialProxy\":\"\",\"specialRules\":\"\",\"remoteDestination\":\"\","
                "\"dscp\":46,\"sniffHost\":\"\"},\"upload\":10,\"download\":20,\"start\":\"2024-05-01T08:09:10Z\","
                "\"chains\":[\"DIRECT\",\"G\"],\"providerChains\":[],\"rule\":\"Match\",\"rulePayload\":\"\"}],"
                "\"memory\":0}\n");
}

// Records of differing lengths, some with escapes in their texts.
statistic::TrackerInfoPtr varied_record(std::size_t i) {
  auto info = std::make_shared<statistic::TrackerInfo>();
  // The id is new on each call, so two records made from the same i differ; expected text has to
  // come from the same object.
  info->id_chars = statistic::new_uuid_v4();
  auto& md = info->metadata;
  md.network = i % 2 ? constant::NetworkKind::Udp : constant::NetworkKind::Tcp;
  // The index fills the two low bytes, so addresses stay distinct past 255: record 699 gets
  // 10.0.2.187.
  md.source_ip = base::IpAddr::v4(10, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i));
  md.source_port = static_cast<std::uint16_t>(i * 7);
  md.host = std::string(i % 37, 'h') + (i % 3 ? "<&>" : "\xE2\x80\xA8\"");
  info->upload = i * 1'000'003;
  info->download = i;
  info->start = 1714550950 + static_cast<std::int64_t>(i);
  // Repeats one name i % 4 times, so chains run from empty to three entries; record 7 gets "G7"
  // three times.
  info->chains.assign(i % 4, "G" + std::to_string(i));
  info->rule_payload = std::string(i % 11, 'p');
  return info;
}

// The "connections" array element of a one-record document.
std::string record_text(const statistic::TrackerInfoPtr& info) {
  statistic::TrackerSnapshot one;
  one.connections.push_back(info);
  const std::string doc = write_connections_json(one);
  const std::string open = "\"connections\":[", close = "],\"memory\":";
  // Searching for the end from the back keeps brackets inside the record, such as those of its
  // chains, from cutting it short. The list must hold a record, because null has no opening
  // bracket to find.
  const auto from = doc.find(open) + open.size();
  return doc.substr(from, doc.rfind(close) - from);
}

// However the document is cut into parts, the parts make the document a
// single writer gives (one-record documents joined under the totals), and
// the length measured first is its length even when the counters move
// after the snapshot: a Content-Length sent ahead must hold.
TEST(ConnectionsJson, PartsMakeTheWholeDocumentAndItsMeasure) {
  // Covers the null list, a record without a comma, one comma, and a listing long enough to be cut
  // many times.
  for (const std::size_t count : {0u, 1u, 2u, 700u}) {
    statistic::TrackerSnapshot snap;
    snap.download_total = 77;
    snap.upload_total = count;
    snap.memory = 4096;
    std::string records;
    for (std::size_t i = 0; i < count; ++i) {
      snap.connections.push_back(varied_record(i));
      records += (i ? "," : "") + record_text(snap.connections.back());
    }
    const std::string want = "{\"downloadTotal\":77,\"uploadTotal\":" + std::to_string(count) +
                             ",\"connections\":" + (count ? "[" + records + "]" : "null") + ",\"memory\":4096}\n";
    for (const std::size_t part : {std::size_t{1}, std::size_t{333}, std::size_t{64 * 1024}, SIZE_MAX}) {
      ConnectionsDocument doc(snap);
      // Raised after the document took its snapshot, so a live read would change the length:
      // record 1 would go from 1000003 to 10001000002, four digits longer than measured.
      for (const auto& info : snap.connections) info->upload += 9'999'999'999;
      const std::size_t measured = doc.measure();
      std::string got, chunk;
      int parts = 0;
      // The cap ends the loop should write_next stop making progress, so that a broken writer
      // fails the comparison and does not hang.
      while (!doc.done() && parts <= 100'000) {
        chunk.clear();
        doc.write_next(chunk, part);
        if (!doc.done()) {
          // Each part but the last must reach the size asked for; the last one may be shorter.
          EXPECT_GE(chunk.size(), part) << count << " records, part " << part;
        }
        got += chunk;
        ++parts;
      }
      // The records are shared with the next part size, and the expected text was made from the
      // original counters, so these are put back.
      for (const auto& info : snap.connections) info->upload -= 9'999'999'999;
      EXPECT_EQ(got, want) << count << " records, part " << part;
      EXPECT_EQ(measured, want.size()) << count << " records, part " << part;
    }
  }
}

// Listings on several threads may meet on records whose text nobody made
// yet: each makes it, one is kept, and every document reads the same.
TEST(ConnectionsJson, ListingsAtOnceAgreeOnFreshRecords) {
  statistic::TrackerSnapshot snap;
  for (std::size_t i = 0; i < 300; ++i) snap.connections.push_back(varied_record(i));
  // Sized before the threads start, so that no string moves while a thread holds a reference to
  // it.
  std::vector<std::string> docs(6);
  std::vector<std::thread> threads;
  for (auto& doc : docs) threads.emplace_back([&snap, &doc] { doc = write_connections_json(snap); });
  for (auto& t : threads) t.join();
  for (const auto& doc : docs) EXPECT_EQ(doc, docs.front());
  // The text must now be stored in each record, and the listing below, made on one thread with
  // that text in place, has to match those made while it was missing.
  for (const auto& info : snap.connections) ASSERT_NE(info->rendered.get(), nullptr);
  EXPECT_EQ(write_connections_json(snap), docs.front());
}

// The record keeps the fields most connections leave empty apart from the
// others: each one set still shows under its own key, in the key order.
TEST(ConnectionsJson, RarelySetFieldsKeepTheirPlaces) {
  constant::Metadata md;
  md.source_ip = base::IpAddr::v4(10, 0, 0, 2);
  md.source_geo_ip = std::vector<std::string>{"LAN"};
  md.destination_geo_ip = std::vector<std::string>{"US", "CA"};
  md.source_ip_asn = "AS1";
  md.destination_ip_asn = "AS2 Name";
  md.source_port = 40000;
  md.inbound_ip = base::IpAddr::v4(127, 0, 0, 1);
  md.inbound_port = 7891;
  md.inbound_name = "s1";
  md.inbound_user = "alice";
  md.uid = 1000;
  md.process = "curl";
  md.process_path = "/usr/bin/curl";
  md.special_proxy = "P";
  md.special_rules = "R";
  md.remote_destination = "192.0.2.1";
  md.sniff_host = "sniffed.example";
  statistic::TrackerSnapshot snap;
  snap.connections.push_back(std::make_shared<statistic::TrackerInfo>(std::move(md)));
  const std::string doc = write_connections_json(snap);
  // Nearly each field set has a value of its own, so two swapped fields would show. Those left
  // alone, such as the host and the destination address, must keep their keys too.
  const std::string metadata =
      "\"metadata\":{\"network\":\"tcp\",\"type\":\"HTTP\",\"sourceIP\":\"10.0.0.2\",\"destinationIP\":\"\","
      "\"sourceGeoIP\":[\"LAN\"],\"destinationGeoIP\":[\"US\",\"CA\"],\"sourceIPASN\":\"AS1\","
      "\"destinationIPASN\":\"AS2 Name\",\"sourcePort\":\"40000\",\"destinationPort\":\"0\","
      "\"inboundIP\":\"127.0.0.1\",\"inboundPort\":\"7891\",\"inboundName\":\"s1\",\"inboundUser\":\"alice\","
      "\"host\":\"\",\"dnsMode\":\"normal\",\"uid\":1000,\"process\":\"curl\",\"processPath\":\"/usr/bin/curl\","
      "\"specialProxy\":\"P\",\"specialRules\":\"R\",\"remoteDestination\":\"192.0.2.1\",\"dscp\":0,"
      "\"sniffHost\":\"sniffed.example\"}";
  EXPECT_NE(doc.find(metadata), std::string::npos) << doc;
}

}  // namespace
}  // namespace vexa::controller
