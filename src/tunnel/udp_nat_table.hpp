// UdpNatTable: the engine's session table, client source text -> the
// session's packet sender and whether the session is protected (STUN).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "tunnel/sender.hpp"
#include "tunnel/udp_hash.hpp"

namespace vexa::tunnel {

struct NatLookup {
  PacketSenderPtr evicted;  // the replaced sender; the caller closes it
  PacketSenderPtr sender;   // the sender now in the table
  bool is_protected = false;
  bool existed = false;  // an existing entry was returned unchanged
};

class UdpNatTable {
 public:
  // The key's sender, creating it with `factory` (under the table's lock, so
  // one key never gets two senders) when absent, or when the entry is
  // unprotected and the request is protected (the old sender is evicted).
  // `factory` () -> PacketSenderPtr; a factory that makes none (no new
  // session may open) leaves the table as it was, and the result holds no
  // sender.
  template <class Factory>
  NatLookup get_or_create(std::string_view key, bool is_protected, Factory&& factory) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) {
      PacketSenderPtr sender = factory();
      if (!sender) return {};
      map_.emplace(std::string(key), Entry{sender, is_protected});
      return {nullptr, std::move(sender), is_protected, false};
    }
    if (!it->second.is_protected && is_protected) {
      PacketSenderPtr fresh = factory();
      if (!fresh) return {};
      PacketSenderPtr evicted = std::exchange(it->second.sender, std::move(fresh));
      it->second.is_protected = true;
      return {std::move(evicted), it->second.sender, true, false};
    }
    return {nullptr, it->second.sender, it->second.is_protected, true};
  }
  // Removes the key's entry only while it still holds this very sender.
  void remove_if_same(std::string_view key, const PacketSender* sender);
  std::size_t count() const;

 private:
  struct Entry {
    PacketSenderPtr sender;
    bool is_protected = false;
  };

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry, SipStringHash, std::equal_to<>> map_;
};

using UdpNatTablePtr = std::shared_ptr<UdpNatTable>;

}  // namespace vexa::tunnel
