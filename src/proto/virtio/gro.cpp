/*
 * Merges neighbouring TCP segments or UDP datagrams of one flow into super-packets that the kernel
 * segments again, so that a batch needs fewer writes. GroWriter::prepare copies the batch into
 * staging slots, offers each eligible packet to coalesce_tcp or coalesce_udp, and then finalizes
 * the headers of the items that grew. Items in the flow tables refer to packets by slot number,
 * and the write entries use the same numbers, so a merged packet must stay in the slot its item
 * names. The tables live for one batch: they are emptied when prepare returns, and their lists are
 * kept for reuse.
 */
#include "proto/virtio/gro.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/wire.hpp"

namespace vexa::proto::virtio {

namespace wire = base::wire;

// One block holds all slots, and buffers_ points into it, so the slots can trade places without
// moving bytes.
GroStaging::GroStaging(std::size_t slots, std::size_t slot_size)
    // Default-initialised on purpose: zeroing would write every page.
    : slot_size_(slot_size), block_(new std::uint8_t[slots * slot_size]), buffers_(slots), lens_(slots, 0) {
  for (std::size_t i = 0; i < slots; ++i) buffers_[i] = block_.get() + i * slot_size;
}

// Pointer and length must move together. Spans taken before the swap still show the same bytes,
// which now belong to the other slot.
void GroStaging::swap(std::size_t a, std::size_t b) {
  std::swap(buffers_[a], buffers_[b]);
  std::swap(lens_[a], lens_[b]);
}

namespace {

constexpr std::size_t kPooledLists = kBatchCapacity;

std::size_t mix_bytes(std::size_t h, const std::uint8_t* p, std::size_t n) {
  // FNV-1a: keys differ in few bytes, and only equality matters.
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * static_cast<std::size_t>(16777619u);
  return h;
}

// Reads all 16 bytes of both addresses, although an IPv4 address fills only the first 4; the other
// 12 must therefore agree for two keys of one flow to hash alike.
std::size_t hash_addresses(const std::array<std::uint8_t, 16>& src, const std::array<std::uint8_t, 16>& dst,
                           std::uint32_t tail) {
  std::size_t h = static_cast<std::size_t>(2166136261u);
  h = mix_bytes(h, src.data(), src.size());
  h = mix_bytes(h, dst.data(), dst.size());
  const std::uint8_t t[4] = {static_cast<std::uint8_t>(tail >> 24), static_cast<std::uint8_t>(tail >> 16),
                             static_cast<std::uint8_t>(tail >> 8), static_cast<std::uint8_t>(tail)};
  return mix_bytes(h, t, 4);
}

struct IpShape {
  std::size_t ip_len = 0;
  std::size_t addr_at = 0;  // the source; the destination follows
  std::size_t addr_len = 0;
};

// The IP header fields that must agree for two packets to share one
// super-packet (the kernel copies the first header onto every segment).
bool ip_headers_coalesce(ConstByteSpan a, ConstByteSpan b, bool v6) {
  if (a.size() < 9 || b.size() < 9) return false;
  if (v6) return a[0] == b[0] && (a[1] >> 4) == (b[1] >> 4) && a[7] == b[7];
  return a[1] == b[1] && (a[6] & 0xE0) == (b[6] & 0xE0) && a[8] == b[8];
}

// Relies on candidate_ip having checked that the packet is long enough for both addresses.
void copy_addresses(ConstByteSpan pkt, const IpShape& ip, std::array<std::uint8_t, 16>& src,
                    std::array<std::uint8_t, 16>& dst) {
  std::memcpy(src.data(), pkt.data() + ip.addr_at, ip.addr_len);
  std::memcpy(dst.data(), pkt.data() + ip.addr_at + ip.addr_len, ip.addr_len);
}

// The IP header of a coalescing candidate: its length must agree with the
// packet's own length field, and an IPv4 packet must not be a fragment
// (MF and the fragment offset clear).
std::optional<IpShape> candidate_ip(ConstByteSpan pkt, bool v6) {
  const std::size_t len = pkt.size();
  if (len > 65535) return std::nullopt;
  if (v6) {
    // The IPv6 length field leaves out the 40-byte header, while the IPv4 one below counts the
    // whole packet.
    if (len < 40 || wire::load_be16(pkt.subspan(4)) != len - 40) return std::nullopt;
    return IpShape{40, 8, 16};
  }
  if (len < 20 || wire::load_be16(pkt.subspan(2)) != len) return std::nullopt;
  // The header length comes in 4-byte words: 5 means 20 bytes. It is not checked against the
  // packet size here; the callers do that when they test for room for the transport header.
  const std::size_t ihl = std::size_t{static_cast<std::uint8_t>(pkt[0] & 0x0F)} * 4;
  if (ihl < 20 || (pkt[6] & 0x3F) != 0 || pkt[7] != 0) return std::nullopt;
  return IpShape{ihl, 12, 4};
}

}  // namespace

// The acknowledgment number is part of the key because a super-packet has a single TCP header:
// segments that acknowledge different points must not meet in one list.
std::size_t FlowKeyHash::operator()(const TcpFlowKey& key) const {
  const std::uint32_t ports = (std::uint32_t{key.src_port} << 16) | key.dst_port;
  const std::uint8_t tail[5] = {static_cast<std::uint8_t>(key.ack >> 24), static_cast<std::uint8_t>(key.ack >> 16),
                                static_cast<std::uint8_t>(key.ack >> 8), static_cast<std::uint8_t>(key.ack),
                                static_cast<std::uint8_t>(key.ipv6)};
  return mix_bytes(hash_addresses(key.src, key.dst, ports), tail, sizeof tail);
}

std::size_t FlowKeyHash::operator()(const UdpFlowKey& key) const {
  const std::uint32_t ports = (std::uint32_t{key.src_port} << 16) | key.dst_port;
  // Flipping the lowest port bit can make an IPv6 key collide with an IPv4 one; that costs a
  // comparison, as the key's ipv6 field still differs.
  return hash_addresses(key.src, key.dst, ports ^ (key.ipv6 ? 1u : 0u));
}

template <class Key, class Item>
GroTable<Key, Item>::GroTable() {
  flows_.reserve(kTableBuckets);
  // The lists grow to what the traffic needs and keep it: reserving room
  // for 128 items in each of them up front would commit memory an idle
  // device never uses.
  pool_.resize(kPooledLists);
}

// Finds or creates the list of a flow. A new flow takes a pooled list with the capacity it grew
// earlier; once the pool is empty, it starts with a fresh one.
template <class Key, class Item>
std::vector<Item>& GroTable<Key, Item>::flow(const Key& key) {
  auto [at, fresh] = flows_.try_emplace(key);
  if (fresh) {
    if (!pool_.empty()) {
      at->second = std::move(pool_.back());
      pool_.pop_back();
    }
  }
  return at->second;
}

template <class Key, class Item>
std::vector<Item>* GroTable<Key, Item>::find(const Key& key) {
  auto at = flows_.find(key);
  return at == flows_.end() ? nullptr : &at->second;
}

// Lists are cleared before they return to the pool, so flow() hands out empty ones. Pointers from
// find() or flow() must not be used after this.
template <class Key, class Item>
void GroTable<Key, Item>::reset() {
  for (auto& [key, items] : flows_) {
    items.clear();
    pool_.push_back(std::move(items));
  }
  flows_.clear();  // keeps the buckets
}

template class GroTable<TcpFlowKey, TcpGroItem>;
template class GroTable<UdpFlowKey, UdpGroItem>;

// Sums the transport header and payload, stored checksum included, on top of the pseudo-header.
// The stored value is the complement of the rest, so an intact packet adds up to 0xFFFF.
bool checksum_valid(ConstByteSpan packet, std::size_t iph_len, std::uint8_t protocol, bool ipv6) {
  const std::size_t min = ipv6 ? 40 : 20;
  if (packet.size() < min || packet.size() < iph_len) return false;
  const std::size_t addr_at = ipv6 ? 8 : 12;
  const std::size_t addr_len = ipv6 ? 16 : 4;
  const auto pseudo =
      pseudo_header_sum(protocol, packet.subspan(addr_at, addr_len), packet.subspan(addr_at + addr_len, addr_len),
                        static_cast<std::uint32_t>(packet.size() - iph_len));
  return internet_checksum(packet.subspan(iph_len), pseudo) == 0xFFFF;
}

// Tries to join packet i to an item of its flow. Noop leaves it out of the table, Inserted makes
// it an item that later packets may join, and Coalesced means that its bytes now lie in another
// item's slot and slot i must not be written.
GroResult coalesce_tcp(GroStaging& staging, std::size_t batch_size, std::size_t i, TcpGroTable& table, bool ipv6) {
  const ConstByteSpan pkt = staging.packet(i);
  const std::size_t len = pkt.size();
  const auto ip = candidate_ip(pkt, ipv6);
  if (!ip) return GroResult::Noop;
  const std::size_t iph = ip->ip_len;
  // Makes sure that the flags byte at iph + 13 can be read.
  if (iph + 13 >= len) return GroResult::Noop;
  const std::uint8_t offset = pkt[iph + 12];
  // The upper four bits count 4-byte words: 0x50 is the minimum header of 20 bytes, 0x80 means 32.
  if (offset < 0x50) return GroResult::Noop;
  const std::size_t tcph = std::size_t{static_cast<std::uint8_t>(offset >> 4)} * 4;
  if (len < iph + tcph) return GroResult::Noop;
  const std::uint8_t flags = pkt[iph + 13];
  // Only plain ACK or PSH with ACK may merge. Any other flag, such as SYN, FIN or RST, belongs to
  // its own segment and would be lost or repeated in a merge.
  if (flags != 0x10 && flags != 0x18) return GroResult::Noop;
  const bool psh = flags == 0x18;
  const std::size_t payload = len - iph - tcph;
  if (payload < 1) return GroResult::Noop;

  TcpFlowKey key;
  copy_addresses(pkt, *ip, key.src, key.dst);
  key.ack = wire::load_be32(pkt.subspan(iph + 8));
  key.src_port = wire::load_be16(pkt.subspan(iph));
  key.dst_port = wire::load_be16(pkt.subspan(iph + 2));
  key.ipv6 = ipv6;
  const std::uint32_t seq = wire::load_be32(pkt.subspan(iph + 4));
  const TcpGroItem fresh{seq,
                         static_cast<std::uint32_t>(i),
                         key,
                         0,
                         static_cast<std::uint16_t>(payload),
                         static_cast<std::uint8_t>(iph),
                         static_cast<std::uint8_t>(tcph),
                         psh};
  std::vector<TcpGroItem>* items = table.find(key);
  if (!items || items->empty()) {
    table.flow(key).push_back(fresh);
    return GroResult::Inserted;
  }

  // Newest first, so a flow that arrives in order meets its match at once. Walking backwards also
  // lets the erase below drop item j without skipping one still to be visited.
  for (std::size_t j = items->size(); j-- > 0;) {
    TcpGroItem& item = (*items)[j];
    const ConstByteSpan held = staging.packet(item.slot);
    if (item.tcph_len != tcph) continue;
    // TCP options are shared by the whole super-packet, so they must be identical byte for byte,
    // timestamps included.
    if (tcph > 20 && (item.iph_len != iph ||
                      !std::equal(pkt.begin() + iph + 20, pkt.begin() + iph + tcph, held.begin() + item.iph_len + 20)))
      continue;
    if (!ip_headers_coalesce(held, pkt, ipv6)) continue;
    const std::size_t held_payload = held.size() - item.iph_len - item.tcph_len;
    // With item.seq 1000, gso_size 1400 and one merge, the next segment must start at 1000 + 2 *
    // 1400 = 3800; the cast lets the sequence number wrap. After a shorter segment, say 500 bytes,
    // the payload is 3300, no multiple of 1400, and nothing more is appended: only the last
    // segment may be short.
    const bool appends = seq == static_cast<std::uint32_t>(item.seq + (item.num_merged + 1u) * item.gso_size) &&
                         !item.psh_set && item.gso_size != 0 && held_payload % item.gso_size == 0 &&
                         payload <= item.gso_size && staging.slot_size() >= held.size() + payload;
    // A segment at 1000 with 1400 bytes goes in front of an item at 2400. It may be larger than
    // gso_size only if the item is still a single packet, which then becomes the short tail. A PSH
    // on the new packet rules this out, as it would end up behind later data.
    const bool prepends = !appends && static_cast<std::uint32_t>(seq + payload) == item.seq &&
                          payload >= item.gso_size && !psh && (payload == item.gso_size || item.num_merged == 0) &&
                          staging.slot_size() >= len + held_payload;
    if (!appends && !prepends) continue;
    // Checksums are verified only once a merge is otherwise possible, and an item that has merged
    // was verified then. A corrupt item leaves the table but keeps its write entry, so it goes out
    // unchanged. Merging it would hide the damage, because finalize_item replaces the checksum.
    if (item.num_merged == 0 && !checksum_valid(held, item.iph_len, 6, ipv6)) {
      items->erase(items->begin() + static_cast<std::ptrdiff_t>(j));
      continue;
    }
    if (!checksum_valid(pkt, iph, 6, ipv6)) return GroResult::Noop;
    if (appends) {
      // The buffer spans the slot's full capacity, beyond the current packet length; the slot_size
      // test above guarantees room for the payload.
      const ByteSpan out = staging.buffer(item.slot);
      std::memcpy(out.data() + held.size(), pkt.data() + iph + tcph, payload);
      staging.len(item.slot) = held.size() + payload;
      if (psh) {
        out[item.iph_len + 13] |= 0x08;
        item.psh_set = true;
      }
    } else {
      // The merged packet is built in slot i, behind the new packet's own headers, so the held
      // bytes need not be shifted.
      const ByteSpan out = staging.buffer(i);
      std::memcpy(out.data() + len, held.data() + item.iph_len + item.tcph_len, held_payload);
      staging.len(i) = len + held_payload;
      // The earlier segment's headers lead now; a PSH the item carried
      // still belongs on its last byte.
      if (item.psh_set) out[iph + 13] |= 0x08;
      // Gives the merged bytes to the item's slot, which already has a write entry. Slot i gets
      // none, since the result is Coalesced.
      staging.swap(i, item.slot);
      item.seq = seq;
      item.iph_len = static_cast<std::uint8_t>(iph);
    }
    item.num_merged = static_cast<std::uint16_t>(item.num_merged + 1);
    // Changes only when a larger segment was put before a single packet; an appended payload is
    // never larger than gso_size.
    item.gso_size = static_cast<std::uint16_t>(std::max<std::size_t>(item.gso_size, payload));
    return GroResult::Coalesced;
  }
  items->push_back(fresh);
  (void)batch_size;
  return GroResult::Inserted;
}

// Works like coalesce_tcp but only ever appends, since UDP has no sequence number to show where a
// datagram belongs.
GroResult coalesce_udp(GroStaging& staging, std::size_t batch_size, std::size_t i, UdpGroTable& table, bool ipv6) {
  const ConstByteSpan pkt = staging.packet(i);
  const std::size_t len = pkt.size();
  const auto ip = candidate_ip(pkt, ipv6);
  if (!ip || len < ip->ip_len + 8) return GroResult::Noop;
  const std::size_t iph = ip->ip_len;
  const std::size_t payload = len - iph - 8;
  if (payload < 1) return GroResult::Noop;

  UdpFlowKey key;
  copy_addresses(pkt, *ip, key.src, key.dst);
  key.src_port = wire::load_be16(pkt.subspan(iph));
  key.dst_port = wire::load_be16(pkt.subspan(iph + 2));
  key.ipv6 = ipv6;
  UdpGroItem fresh{static_cast<std::uint32_t>(i),  0,    static_cast<std::uint16_t>(payload), key,
                   static_cast<std::uint8_t>(iph), false};
  // Creates the list if the flow is new. The reference taken from it below is invalid after the
  // final push_back, which may reallocate.
  std::vector<UdpGroItem>& items = table.flow(key);
  if (items.empty()) {
    items.push_back(fresh);
    return GroResult::Inserted;
  }
  // Only the newest item: datagrams are never reordered.
  UdpGroItem& item = items.back();
  const ConstByteSpan held = staging.packet(item.slot);
  const std::size_t held_payload = held.size() - item.iph_len - 8;
  // Datagrams of 1200, 1200 and 700 bytes merge to 3100; since 3100 is no multiple of 1200, the
  // next one starts a new item.
  const bool fits = held.size() > 8 && len > 8 && ip_headers_coalesce(held, pkt, ipv6) && item.gso_size != 0 &&
                    held_payload % item.gso_size == 0 && payload <= item.gso_size;
  if (fits && staging.slot_size() >= held.size() + payload) {
    bool held_ok = true;
    // The flag spares a second checksum over a packet already found corrupt. Such an item stays as
    // it is, and the new datagram is added behind it.
    if (item.num_merged == 0 && (item.csum_known_invalid || !checksum_valid(held, item.iph_len, 17, ipv6))) {
      item.csum_known_invalid = true;
      held_ok = false;
    }
    if (held_ok) {
      if (!checksum_valid(pkt, iph, 17, ipv6)) {
        // The corrupt datagram is still inserted. As the newest item it stops later datagrams from
        // joining the one before it, which would send them ahead of it.
        fresh.csum_known_invalid = true;
      } else {
        // Only the payload is taken; the first datagram's 8-byte UDP header serves for all, with
        // its length corrected in finalize_item.
        std::memcpy(staging.buffer(item.slot).data() + held.size(), pkt.data() + iph + 8, payload);
        staging.len(item.slot) = held.size() + payload;
        item.num_merged = static_cast<std::uint16_t>(item.num_merged + 1);
        return GroResult::Coalesced;
      }
    }
  }
  items.push_back(fresh);
  (void)batch_size;
  return GroResult::Inserted;
}

// The slot size is also the limit for a merged packet, as both merge functions test against it.
// More slots than kBatchCapacity would have no place in prepare's slot map.
GroWriter::GroWriter(std::size_t gso_max_size, std::size_t slots)
    : staging_(std::min(slots, kBatchCapacity), gso_max_size) {
  entries_.reserve(staging_.slots());
}

namespace {

// Turns a merged item's staged packet into a super-packet the kernel
// segments: its lengths as merged, the IPv4 header checksum anew, and the
// pseudo-header sum in the transport checksum field (the kernel completes
// it). Returns the header of its frame.
VirtioNetHeader finalize_item(ByteSpan pkt, bool v6, std::size_t iph, std::size_t l4_len, std::uint8_t protocol,
                              std::size_t csum_offset, std::uint16_t gso_size) {
  VirtioNetHeader h;
  h.flags = kNeedsCsum;
  h.gso_type = protocol == 17 ? kGsoTypeUdpL4 : (v6 ? kGsoTypeTcpV6 : kGsoTypeTcpV4);
  // For IPv4 with a 20-byte TCP header this is 40, csum_start is 20 and csum_offset 16, so the
  // checksum sits at byte 36 of the packet.
  h.hdr_len = static_cast<std::uint16_t>(iph + l4_len);
  h.gso_size = gso_size;
  h.csum_start = static_cast<std::uint16_t>(iph);
  h.csum_offset = static_cast<std::uint16_t>(csum_offset);
  const auto transport = static_cast<std::uint16_t>(pkt.size() - iph);
  if (v6) {
    wire::store_be16(pkt.subspan(4), transport);
  } else {
    wire::store_be16(pkt.subspan(2), static_cast<std::uint16_t>(pkt.size()));
    // The old checksum has to be zero while the header is summed, or it would count towards the
    // new one.
    pkt[10] = 0;
    pkt[11] = 0;
    wire::store_be16(pkt.subspan(10), static_cast<std::uint16_t>(~internet_checksum(pkt.first(iph))));
  }
  // TCP has no length field of its own, so only UDP needs this. It must cover the merged payload
  // plus the 8 header bytes.
  if (protocol == 17) wire::store_be16(pkt.subspan(iph + 4), transport);
  const std::size_t addr_at = v6 ? 8 : 12;
  const std::size_t addr_len = v6 ? 16 : 4;
  wire::store_be16(pkt.subspan(iph + csum_offset),
                   pseudo_header_sum(protocol, pkt.subspan(addr_at, addr_len),
                                     pkt.subspan(addr_at + addr_len, addr_len), transport));
  return h;
}

// Empties both tables on every way out of a batch, failures included.
template <class A, class B>
struct ResetOnExit {
  A& a;
  B& b;
  ~ResetOnExit() {
    a.reset();
    b.reset();
  }
};

}  // namespace

// Runs in three steps: copy all packets, merge them while listing the slots to write, then fill in
// the headers of merged items. Headers wait until the end because an item may grow up to the last
// packet.
std::expected<void, base::IoError> GroWriter::prepare(std::span<const ConstByteSpan> packets, GroSwitches switches) {
  using base::IoError;
  using base::IoErrorKind;
  entries_.clear();
  merged_ = 0;
  if (packets.size() > staging_.slots())
    return std::unexpected(
        IoError::with_message(IoErrorKind::InvalidInput, "GRO staging has fewer slots than the write batch"));
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const std::size_t len = packets[i].size();
    if (len == 0 || len > staging_.slot_size())
      return std::unexpected(
          IoError::with_message(IoErrorKind::InvalidData, "packet does not fit the configured GSO maximum"));
    if (staging_.buffer(i).size() < len)
      return std::unexpected(
          IoError::with_message(IoErrorKind::InvalidData, "GRO staging slot cannot hold the configured maximum"));
    // Merging appends to packets and rewrites headers, so it works on copies and leaves the
    // caller's buffers untouched.
    std::memcpy(staging_.buffer(i).data(), packets[i].data(), len);
    staging_.len(i) = len;
  }

  // Must stay in scope until the items have been walked below, as its destructor empties the
  // tables.
  ResetOnExit<TcpGroTable, UdpGroTable> reset{tcp_, udp_};
  const std::size_t n = packets.size();
  for (std::size_t i = 0; i < n; ++i) {
    const ConstByteSpan pkt = staging_.packet(i);
    GroResult result = GroResult::Noop;
    if (pkt.empty()) return std::unexpected(IoError::with_message(IoErrorKind::InvalidData, "empty slot in gro batch"));
    // 28 bytes are an IPv4 and a UDP header, which keeps the reads of bytes 6 and 9 in bounds. A
    // shorter packet gets version 0 and is written as it is.
    const std::uint8_t version = pkt.size() >= 28 ? pkt[0] >> 4 : 0;
    if (version == 6) {
      // 48 is 40 + 8 and 60 is 40 + 20. An IPv6 packet with an extension header shows another
      // protocol number here and is passed through unmerged.
      if (pkt[6] == 17 && pkt.size() >= 48 && switches.udp) result = coalesce_udp(staging_, n, i, udp_, true);
      else if (pkt[6] == 6 && pkt.size() >= 60 && switches.tcp) result = coalesce_tcp(staging_, n, i, tcp_, true);
    } else if (version == 4 && (pkt[0] & 0x0F) == 5) {
      // Reached only for a 20-byte IPv4 header; packets with options are passed through. UDP needs
      // no size test, as 28 bytes are already assured.
      if (pkt[9] == 17 && switches.udp) result = coalesce_udp(staging_, n, i, udp_, false);
      else if (pkt[9] == 6 && pkt.size() >= 40 && switches.tcp) result = coalesce_tcp(staging_, n, i, tcp_, false);
    }
    // Noop and Inserted packets both get an entry with a default header, in arrival order.
    if (result != GroResult::Coalesced) entries_.push_back({static_cast<std::uint32_t>(i), {}});
  }

  // Maps a slot to its entry, as the two drift apart after a merge: if packet 1 of three joins
  // packet 0, entries hold slots 0 and 2, and the map starts 0, -1, 1.
  std::array<std::int16_t, kBatchCapacity> entry_of{};
  entry_of.fill(-1);
  for (std::size_t e = 0; e < entries_.size(); ++e)
    if (entries_[e].slot < entry_of.size()) entry_of[entries_[e].slot] = static_cast<std::int16_t>(e);
  // The callbacks cannot return from prepare, so a missing entry is noted here and reported after
  // both walks.
  bool lost = false;
  auto header_for = [&](std::uint32_t slot) -> VirtioNetHeader* {
    const std::int16_t e = slot < entry_of.size() ? entry_of[slot] : -1;
    if (e < 0) {
      lost = true;
      return nullptr;
    }
    return &entries_[static_cast<std::size_t>(e)].header;
  };
  tcp_.for_each_item([&](TcpGroItem& item) {
    // An item that never merged keeps its original bytes, checksum and default header.
    if (item.num_merged == 0) return;
    VirtioNetHeader* h = header_for(item.slot);
    if (!h) return;
    *h = finalize_item(staging_.packet(item.slot), item.key.ipv6, item.iph_len, item.tcph_len, 6, 16, item.gso_size);
    // Counts the packets absorbed, not the super-packets: three segments in one item add 2.
    merged_ += item.num_merged;
  });
  udp_.for_each_item([&](UdpGroItem& item) {
    if (item.num_merged == 0) return;
    VirtioNetHeader* h = header_for(item.slot);
    if (!h) return;
    *h = finalize_item(staging_.packet(item.slot), item.key.ipv6, item.iph_len, 8, 17, 6, item.gso_size);
    merged_ += item.num_merged;
  });
  if (lost) return std::unexpected(IoError::with_message(IoErrorKind::InvalidData, "merged item lost its write slot"));
  return {};
}

}  // namespace vexa::proto::virtio
