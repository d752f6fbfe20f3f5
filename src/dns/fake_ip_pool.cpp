#include "dns/fake_ip_pool.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace vexa::dns {

namespace {

// An address as 16 bytes plus its width (4 or 16), so that both families
// share the prefix arithmetic.
struct WideBytes {
  std::array<std::uint8_t, 16> bytes{};
  unsigned width = 4;
};

WideBytes bytes_of(const base::IpAddr& ip) {
  WideBytes w;
  if (ip.is_v4()) {
    const auto b = ip.v4_bytes();
    std::copy(b.begin(), b.end(), w.bytes.begin());
  } else {
    w.bytes = ip.v6_bytes();
    w.width = 16;
  }
  return w;
}

base::IpAddr addr_of(const WideBytes& w) {
  if (w.width == 4) return base::IpAddr::v4({w.bytes[0], w.bytes[1], w.bytes[2], w.bytes[3]});
  return base::IpAddr::v6(w.bytes);
}

// The mask byte of byte `i` for a prefix of `len` bits.
std::uint8_t mask_byte(unsigned i, unsigned len) {
  if (len >= (i + 1) * 8) return 0xff;
  if (len <= i * 8) return 0;
  return static_cast<std::uint8_t>(0xff << (8 - (len - i * 8)));
}

}  // namespace

std::shared_ptr<MemoryFakeIpPool> MemoryFakeIpPool::parse(std::string_view cidr) {
  const auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return nullptr;
  const auto ip = base::IpAddr::parse(cidr.substr(0, slash));
  const std::string_view len_text = cidr.substr(slash + 1);
  unsigned len = 0;
  const auto [end, ec] = std::from_chars(len_text.data(), len_text.data() + len_text.size(), len);
  if (!ip || len_text.empty() || ec != std::errc{} || end != len_text.data() + len_text.size()) return nullptr;
  if (len > (ip->is_v4() ? 32u : 128u)) return nullptr;
  return std::make_shared<MemoryFakeIpPool>(*ip, len);
}

MemoryFakeIpPool::MemoryFakeIpPool(base::IpAddr network, unsigned prefix_len) : prefix_len_(prefix_len) {
  WideBytes net = bytes_of(network);
  WideBytes last = net;
  for (unsigned i = 0; i < net.width; ++i) {
    const std::uint8_t m = mask_byte(i, prefix_len);
    net.bytes[i] &= m;
    last.bytes[i] = static_cast<std::uint8_t>(net.bytes[i] | ~m);
  }
  network_ = addr_of(net);
  broadcast_ = addr_of(last);
}

bool MemoryFakeIpPool::contains(const base::IpAddr& ip) const {
  if (ip.is_v4() != network_.is_v4()) return false;
  const WideBytes a = bytes_of(ip);
  const WideBytes n = bytes_of(network_);
  for (unsigned i = 0; i < a.width; ++i) {
    if ((a.bytes[i] & mask_byte(i, prefix_len_)) != n.bytes[i]) return false;
  }
  return true;
}

void MemoryFakeIpPool::record(const base::IpAddr& ip, std::string host) {
  if (!contains(ip)) return;
  std::lock_guard lock(mutex_);
  hosts_[ip] = std::move(host);
}

std::optional<std::string> MemoryFakeIpPool::look_back(const base::IpAddr& ip) const {
  std::lock_guard lock(mutex_);
  auto it = hosts_.find(ip);
  if (it == hosts_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vexa::dns
