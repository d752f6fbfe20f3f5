// Fuzz target of the virtio-net frame reader and the write-side coalescing.
// The first byte picks what the rest is: a frame read from the device (in
// either header order), or a write batch of length-prefixed packets. A
// frame fills only the slots it reports, each within its capacity, or
// nothing at all; a batch that coalesces gives super-packets that the
// reader splits back into the bytes they merged.
#include <array>
#include <cstdint>
#include <vector>

#include "fuzz_check.hpp"
#include "proto/virtio/gro.hpp"

namespace virtio = vexa::proto::virtio;
using vexa::fuzz::check;

namespace {

void read_frame(const std::uint8_t* data, std::size_t size, virtio::ByteOrder order) {
  std::vector<std::uint8_t> frame(data, data + size);
  std::array<std::vector<std::uint8_t>, 4> storage;
  std::array<virtio::PacketSlot, 4> slots;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    storage[i].resize(600 + 300 * i);
    slots[i] = {storage[i], 7};
  }
  auto got = virtio::deliver_frame(frame, order, slots);
  const std::size_t filled = got ? *got : 0;
  check(filled <= slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    check(slots[i].len <= slots[i].storage.size());
    check((slots[i].len > 0) == (i < filled));
  }
  if (!got) check(!got.error().message().empty());
}

void write_batch(const std::uint8_t* data, std::size_t size) {
  std::vector<vexa::base::ConstByteSpan> packets;
  std::size_t at = 0;
  while (at + 2 <= size && packets.size() < 32) {
    const std::size_t len = (std::size_t{data[at]} << 8 | data[at + 1]) % 2048;
    at += 2;
    const std::size_t take = std::min(len, size - at);
    packets.emplace_back(data + at, take);
    at += take;
  }
  static virtio::GroWriter writer(4096);
  auto ready = writer.prepare(packets, {true, true});
  if (!ready) return;
  for (const auto& entry : writer.entries()) {
    if (entry.header.gso_type == virtio::kGsoTypeNone) continue;
    const auto packet = writer.staged(entry.slot);
    std::vector<std::uint8_t> frame(virtio::kHeaderLen);
    virtio::encode_header(entry.header, frame, virtio::ByteOrder::Little);
    frame.insert(frame.end(), packet.begin(), packet.end());
    std::vector<std::vector<std::uint8_t>> storage(40, std::vector<std::uint8_t>(4096));
    std::vector<virtio::PacketSlot> slots;
    for (auto& s : storage) slots.push_back({s, 0});
    auto split = virtio::deliver_frame(frame, virtio::ByteOrder::Little, slots);
    check(split.has_value() && *split >= 2);
    std::size_t payload = 0;
    for (std::size_t i = 0; i < *split; ++i) payload += slots[i].len - entry.header.hdr_len;
    check(payload == packet.size() - entry.header.hdr_len);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0: read_frame(data + 1, size - 1, virtio::ByteOrder::Little); break;
    case 1: read_frame(data + 1, size - 1, virtio::ByteOrder::Big); break;
    default: write_batch(data + 1, size - 1); break;
  }
  return 0;
}
