/*
 * Removal compares the sender's identity under the lock, so a session that ends after its sender
 * was replaced leaves its successor's entry in place.
 */
#include "tunnel/udp_nat_table.hpp"

namespace vexa::tunnel {

void UdpNatTable::remove_if_same(std::string_view key, const PacketSender* sender) {
  PacketSenderPtr removed;  // released after unlocking
  std::lock_guard lock(mutex_);
  auto it = map_.find(key);
  if (it == map_.end() || it->second.sender.get() != sender) return;
  removed = std::move(it->second.sender);
  map_.erase(it);
}

std::size_t UdpNatTable::count() const {
  std::lock_guard lock(mutex_);
  return map_.size();
}

}  // namespace vexa::tunnel
