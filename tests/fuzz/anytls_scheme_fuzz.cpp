// Fuzz target of the AnyTLS padding scheme: any text either parses or not,
// every drawn size is a check mark or within 1..65535, and the records of
// a packet hold its data in order, each followed at most by one all-zero
// Waste frame, with no more padding than one packet may spend.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "proto/anytls/anytls.hpp"

namespace anytls = vexa::proto::anytls;
using vexa::base::Bytes;
using vexa::base::ConstByteSpan;
using vexa::fuzz::check;

namespace {

class StepRand final : public vexa::rt::RuntimeRand {
 public:
  explicit StepRand(std::uint64_t seed) : next_(seed) {}
  std::string debug() const override { return "StepRand"; }
  void fill_bytes(vexa::base::ByteSpan out) override {
    for (auto& b : out) b = static_cast<std::uint8_t>(next_++);
  }
  std::int64_t intn(std::int64_t n) override {
    check(n > 0);
    next_ = next_ * 6364136223846793005u + 1442695040888963407u;
    return static_cast<std::int64_t>((next_ >> 11) % static_cast<std::uint64_t>(n));
  }
  std::uint64_t next_u64() override { return next_++; }
  double next_f64() override { return 0; }

 private:
  std::uint64_t next_;
};

// One record: its data prefix matches, and anything after it is a Waste frame.
std::size_t check_record(const Bytes& rec, ConstByteSpan data, std::size_t at, std::size_t& padding) {
  const std::size_t take = std::min(rec.size(), data.size() - at);
  check(std::equal(rec.begin(), rec.begin() + static_cast<std::ptrdiff_t>(take), data.begin() + at));
  const ConstByteSpan tail = ConstByteSpan(rec).subspan(take);
  if (!tail.empty()) {
    const auto h = anytls::parse_frame_header(tail);
    check(h && h->command == 0 && h->stream_id == 0 && tail.size() == anytls::kFrameHeaderSize + h->length);
    for (const auto b : tail.subspan(anytls::kFrameHeaderSize)) check(b == 0);
    padding += tail.size();
  }
  return take;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t data_len = std::size_t{data[0]} * 8;
  const auto scheme = anytls::PaddingScheme::parse(ConstByteSpan(data + 1, size - 1));
  if (!scheme) return 0;
  check(scheme->md5_hex.size() == 32);
  StepRand rand(size);
  Bytes payload(data_len);
  for (std::size_t i = 0; i < data_len; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (std::uint32_t packet = 0; packet < 10; ++packet) {
    const auto sizes = anytls::record_sizes(*scheme, packet, rand);
    for (const auto s : sizes) check(s == anytls::kCheckMark || (s >= 1 && s <= anytls::kMaxRecordSize));
    const auto records = anytls::build_padded_records(payload, sizes);
    std::size_t at = 0;
    std::size_t padding = 0;
    for (const auto& rec : records) {
      check(!rec.empty());
      at += check_record(rec, payload, at, padding);
    }
    check(at == payload.size());
    check(padding <= anytls::kMaxPacketPadding);
  }
  return 0;
}
