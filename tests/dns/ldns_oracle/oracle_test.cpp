// The DNS codec compared with Debian's libldns on the same wire bytes: a
// corpus of well-formed messages both must read identically, and
// mutations of it, compared wherever both accept them. ldns is a test-only
// oracle; nothing of it reaches the daemon.
#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include <algorithm>
#include <random>
#include <set>

#include "dns/message.hpp"

namespace vexa::dns {
namespace {

// The types whose rdata names this codec expands; ldns expands names in
// more types, whose rdata is compared only when no pointer can be inside.
const std::set<std::uint16_t> kExpanded = {2, 3, 4, 5, 6, 7, 8, 9, 12, 14, 15, 17, 18, 21, 26, 33, 35, 39};

// Copies the bytes, so the result outlives the packet. Null gives an empty string of bytes, which
// lets a missing EDNS data field compare equal to an OPT with no options.
Bytes rdf_bytes(const ldns_rdf* rdf) {
  if (rdf == nullptr) return {};
  const auto* d = ldns_rdf_data(rdf);
  return Bytes(d, d + ldns_rdf_size(rdf));
}

// Tells whether ldns lists a domain name among the fields of this type, in which case the rdata
// may hold a compression pointer.
bool ldns_has_name_field(std::uint16_t type) {
  const ldns_rr_descriptor* desc = ldns_rr_descript(type);
  if (desc == nullptr) return false;
  const std::size_t fields = ldns_rr_descriptor_maximum(desc);
  // The cap of 32 is needed because ldns reports a huge maximum for types whose last field may
  // repeat.
  for (std::size_t i = 0; i < fields && i < 32; ++i) {
    if (ldns_rr_descriptor_field_type(desc, i) == LDNS_RDF_TYPE_DNAME) return true;
  }
  return false;
}

// Writes the parsed fields back to wire form. 65536 bytes are enough for the longest rdata, 65535.
// On failure the result is empty, which the caller normally sees as a length mismatch and counts
// as skipped.
Bytes ldns_rdata(const ldns_rr* rr) {
  ldns_buffer* b = ldns_buffer_new(65536);
  Bytes out;
  if (ldns_rr_rdata2buffer_wire(b, rr) == LDNS_STATUS_OK) {
    out.assign(ldns_buffer_begin(b), ldns_buffer_begin(b) + ldns_buffer_position(b));
  }
  ldns_buffer_free(b);
  return out;
}

// Records whose rdata ldns did not keep whole (so were not compared).
int rdata_skipped = 0;

// Empty when the two readings agree, else what differs.
std::string compare(const Message& m, const ldns_pkt* p) {
  const Header& h = m.header;
  // The header has room for four bits of rcode, hence the mask. The upper bits travel in the OPT
  // record and are compared with the other EDNS fields.
  if (h.id != ldns_pkt_id(p) || h.qr != ldns_pkt_qr(p) || h.aa != ldns_pkt_aa(p) || h.tc != ldns_pkt_tc(p) ||
      h.rd != ldns_pkt_rd(p) || h.ra != ldns_pkt_ra(p) || h.ad != ldns_pkt_ad(p) || h.cd != ldns_pkt_cd(p) ||
      h.opcode != ldns_pkt_get_opcode(p) || h.rcode != (ldns_pkt_get_rcode(p) & 0x0F)) {
    return "header";
  }
  const ldns_rr_list* q = ldns_pkt_question(p);
  if (m.questions.size() != ldns_rr_list_rr_count(q)) return "question count";
  for (std::size_t i = 0; i < m.questions.size(); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(q, i);
    // Names are compared as wire bytes, so differences in how the two libraries escape text do not
    // matter. The dereference relies on a decoded name being encodable again.
    if (*name_to_wire(m.questions[i].name) != rdf_bytes(ldns_rr_owner(rr))) return "question name";
    if (m.questions[i].qtype != ldns_rr_get_type(rr) || m.questions[i].qclass != ldns_rr_get_class(rr)) {
      return "question type";
    }
  }
  // ldns takes the OPT record out of the additional section and keeps it as packet fields. It has
  // to be left out here too, or the record counts would differ by one.
  std::vector<Record> additional;
  for (const auto& r : m.additional) {
    if (r.type != rr::kOPT) additional.push_back(r);
  }
  const std::pair<const std::vector<Record>*, const ldns_rr_list*> sections[] = {
      {&m.answers, ldns_pkt_answer(p)}, {&m.authority, ldns_pkt_authority(p)}, {&additional, ldns_pkt_additional(p)}};
  for (const auto& [ours, theirs] : sections) {
    if (ours->size() != ldns_rr_list_rr_count(theirs)) return "record count";
    for (std::size_t i = 0; i < ours->size(); ++i) {
      const Record& r = (*ours)[i];
      const ldns_rr* rr = ldns_rr_list_rr(theirs, i);
      if (*name_to_wire(r.name) != rdf_bytes(ldns_rr_owner(rr))) return "owner";
      if (r.type != ldns_rr_get_type(rr) || r.rclass != ldns_rr_get_class(rr) || r.ttl != ldns_rr_ttl(rr)) {
        return "record fields";
      }
      // Our rdata is raw for such a type, and a pointer inside it would differ from the name ldns
      // expanded. NSEC (47) is skipped this way; TXT (16) has no name field and is compared.
      if (!kExpanded.contains(r.type) && ldns_has_name_field(r.type)) continue;
      // ldns drops rdata bytes past the fields it knows for a type; only
      // what it kept whole can be compared.
      const Bytes theirs_rdata = ldns_rdata(rr);
      // A length mismatch is counted, not reported as a difference. The well-formed test then
      // requires the count to be zero.
      if (theirs_rdata.size() != r.rdata.size()) {
        ++rdata_skipped;
        continue;
      }
      if (r.rdata != theirs_rdata) return "rdata of type " + std::to_string(r.type);
    }
  }
  const auto edns = find_edns(m);
  // ldns reports no EDNS for an OPT whose every field is zero.
  if (edns && !ldns_pkt_edns(p) && (edns->udp_size != 0 || !edns->options.empty())) return "edns presence";
  // find_edns gives none for an OPT whose options do not parse; ldns keeps
  // such an OPT's bytes whole.
  const bool has_opt = std::ranges::any_of(m.additional, [](const Record& r) { return r.type == rr::kOPT; });
  // Checked only when there is no OPT at all, since an OPT with broken options also leaves edns
  // empty.
  if (!has_opt && ldns_pkt_edns(p)) return "edns presence";
  if (edns && ldns_pkt_edns(p)) {
    if (edns->udp_size != ldns_pkt_edns_udp_size(p) || edns->version != ldns_pkt_edns_version(p) ||
        edns->dnssec_ok != ldns_pkt_edns_do(p) || edns->extended_rcode != ldns_pkt_edns_extended_rcode(p)) {
      return "edns fields";
    }
    const auto opt = std::ranges::find_if(m.additional, [](const Record& r) { return r.type == rr::kOPT; });
    // The search cannot come up empty, because edns was read from an OPT. Comparing raw bytes
    // covers option order and lengths as well.
    if (opt->rdata != rdf_bytes(ldns_pkt_edns_data(p))) return "edns options";
  }
  return "";
}

// Builds 1 to 12 units, each one byte on the wire, so a label stays well below the limit of 63.
// About one unit in 50 is an escaped dot and one in 50 a decimal escape.
std::string random_label(std::mt19937& rng) {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyzABC0123456789-_";
  std::string l;
  const int len = 1 + static_cast<int>(rng() % 12);
  for (int i = 0; i < len; ++i) {
    const unsigned pick = rng() % 50;
    if (pick == 0) {
      l += "\\.";
    } else if (pick == 1) {
      // The sum runs from 100 to 255, so it has the three digits that the escape needs.
      l += "\\" + std::to_string(100 + rng() % 156);  // a byte outside printable ASCII or not
    } else {
      l += kChars[rng() % kChars.size()];
    }
  }
  return l;
}

// About one time in three, once there are earlier names, puts a new label in front of one of them.
// Otherwise it makes up to three fresh labels, and zero labels give the root name.
std::string random_name(std::mt19937& rng, const std::vector<std::string>& earlier) {
  if (!earlier.empty() && rng() % 3 == 0) {
    // Share a suffix with an earlier name, so compression has work to do.
    std::string longer = random_label(rng) + "." + earlier[rng() % earlier.size()];
    // Suffixes that keep growing can pass the 255-byte limit for names. One that does not encode
    // is dropped in favour of a fresh name, so callers may dereference name_to_wire on the result.
    if (name_to_wire(longer)) return longer;
  }
  std::string n;
  const int labels = static_cast<int>(rng() % 4);
  for (int i = 0; i < labels; ++i) n += random_label(rng) + ".";
  return n.empty() ? "." : n;
}

// The owner joins the shared list, so later names can end in it and be compressed. Names inside
// rdata draw on the list but are not added.
Record random_record(std::mt19937& rng, std::vector<std::string>& names) {
  Record r;
  r.name = random_name(rng, names);
  names.push_back(r.name);
  r.ttl = static_cast<std::uint32_t>(rng());
  const auto name = [&] { return *name_to_wire(random_name(rng, names)); };
  const auto append = [](Bytes& to, const Bytes& b) { to.insert(to.end(), b.begin(), b.end()); };
  switch (rng() % 8) {
    case 0:
      r.type = rr::kA;
      r.rdata = {static_cast<std::uint8_t>(rng()), 2, 3, 4};
      break;
    case 1:
      r.type = rr::kAAAA;
      r.rdata.assign(16, static_cast<std::uint8_t>(rng()));
      break;
    case 2:
      r.type = rr::kCNAME;
      r.rdata = name();
      break;
    case 3:
      r.type = rr::kMX;
      r.rdata = {0, static_cast<std::uint8_t>(rng())};
      append(r.rdata, name());
      break;
    case 4:
      r.type = rr::kSOA;
      r.rdata = name();
      append(r.rdata, name());
      // Five 32-bit numbers follow the two names of an SOA, which makes 20 bytes.
      append(r.rdata, Bytes(20, 7));
      break;
    case 5:
      r.type = rr::kSRV;
      // Priority 1, weight 2 and port 53, as 16-bit numbers in network order.
      r.rdata = {0, 1, 0, 2, 0, 53};
      append(r.rdata, name());
      break;
    case 6:
      r.type = rr::kTXT;
      // Two character strings: a length of 3 with "abc", then one of length zero.
      r.rdata = {3, 'a', 'b', 'c', 0};
      break;
    default:
      r.type = static_cast<std::uint16_t>(65280 + rng() % 200);  // private use: raw rdata
      r.rdata.assign(rng() % 40, static_cast<std::uint8_t>(rng()));
      break;
  }
  return r;
}

// The fixed seed gives both tests the same messages on each run, so a reported message number can
// be found again.
std::vector<Bytes> well_formed_corpus() {
  std::mt19937 rng(20261216);
  std::vector<Bytes> out;
  for (int n = 0; n < 400; ++n) {
    Message m;
    // The ranges keep to the field widths: opcode 0 to 2 and rcode 0 to 5, both within four bits.
    m.header = {.id = static_cast<std::uint16_t>(rng()),
                .qr = rng() % 2 == 0,
                .opcode = static_cast<std::uint8_t>(rng() % 3),
                .aa = rng() % 2 == 0,
                .tc = rng() % 5 == 0,
                .rd = rng() % 2 == 0,
                .ra = rng() % 2 == 0,
                .ad = rng() % 2 == 0,
                .cd = rng() % 2 == 0,
                .rcode = static_cast<std::uint8_t>(rng() % 6)};
    std::vector<std::string> names;
    const int questions = rng() % 4 == 0 ? 0 : 1;
    for (int i = 0; i < questions; ++i) {
      m.questions.push_back({random_name(rng, names), static_cast<std::uint16_t>(1 + rng() % 40), rr::kClassIN});
      names.push_back(m.questions.back().name);
    }
    // Up to three records per section. The name list spans the sections, so a name in one can
    // point back into another.
    for (auto* section : {&m.answers, &m.authority, &m.additional}) {
      const int count = static_cast<int>(rng() % 4);
      for (int i = 0; i < count; ++i) section->push_back(random_record(rng, names));
    }
    if (rng() % 2 == 0) {
      Edns e;
      e.udp_size = static_cast<std::uint16_t>(512 + rng() % 4000);
      e.dnssec_ok = rng() % 2 == 0;
      if (rng() % 2 == 0) e.options.push_back(encode_client_subnet({base::IpAddr::v4(10, 1, 2, 3), 24, 0}));
      if (rng() % 2 == 0) e.options.push_back({10, Bytes(8, 0xAB)});
      set_edns(m, e);
    }
    auto wire = encode_message(m);
    // A message that does not encode is left out, so the corpus may hold fewer than 400.
    if (wire) out.push_back(std::move(*wire));
  }
  return out;
}

TEST(LdnsOracle, WellFormedMessagesReadTheSame) {
  int compared = 0;
  for (const auto& wire : well_formed_corpus()) {
    const auto ours = decode_message(wire);
    ASSERT_TRUE(ours) << ours.error().message();
    ldns_pkt* theirs = nullptr;
    ASSERT_EQ(ldns_wire2pkt(&theirs, wire.data(), wire.size()), LDNS_STATUS_OK);
    EXPECT_EQ(compare(*ours, theirs), "") << "message " << compared;
    ldns_pkt_free(theirs);
    ++compared;
  }
  // Keeps the test from passing on a corpus that has mostly failed to encode.
  EXPECT_GE(compared, 390);
  // The mutation test adds to the same counter, so zero here rests on this test running first, as
  // it does in definition order.
  EXPECT_EQ(rdata_skipped, 0);
}

TEST(LdnsOracle, MutatedMessagesAgreeWhereBothAccept) {
  std::mt19937 rng(7);
  int both = 0;
  for (const auto& base_wire : well_formed_corpus()) {
    for (int round = 0; round < 20; ++round) {
      Bytes wire = base_wire;
      // Overwrites one to three bytes with random values. A new value may equal the old one, so
      // some rounds leave the message as it was.
      const int flips = 1 + static_cast<int>(rng() % 3);
      for (int i = 0; i < flips && !wire.empty(); ++i) wire[rng() % wire.size()] = static_cast<std::uint8_t>(rng());
      // One time in four the message is also cut to a shorter length, possibly to nothing.
      if (rng() % 4 == 0 && !wire.empty()) wire.resize(rng() % wire.size());
      const auto ours = decode_message(wire);
      ldns_pkt* theirs = nullptr;
      const bool ldns_ok = ldns_wire2pkt(&theirs, wire.data(), wire.size()) == LDNS_STATUS_OK;
      // A message that one side accepts and the other refuses is not a failure; the two may differ
      // in strictness.
      if (ours && ldns_ok) {
        const auto opt_count =
            std::ranges::count_if(ours->additional, [](const Record& r) { return r.type == rr::kOPT; });
        // With two or more OPT records there is no single EDNS reading to hold the two sides to.
        if (opt_count <= 1) {
          ++both;
          EXPECT_EQ(compare(*ours, theirs), "");
        }
      }
      // Freed outside the comparison, so packets that were parsed but not compared are released as
      // well.
      if (theirs != nullptr) ldns_pkt_free(theirs);
    }
  }
  // Most damage makes a message unreadable to one side or both. This makes sure that enough
  // mutants were really compared.
  EXPECT_GT(both, 100);
}

}  // namespace
}  // namespace vexa::dns
