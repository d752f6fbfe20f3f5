/*
 * Keeps one record per NAT port and judges from it when the mapping may go. Packets, holds and
 * releases update the records under one mutex; both take methods sweep them through take_if, which
 * removes a record in the same step that reports its port.
 */
#include "tun_system/kernel_accept_ledger.hpp"

namespace vexa::tun_system {

void FlowLedger::saw_packet(std::uint16_t port, bool from_client, std::uint8_t flags) {
  const Duration now = clock_();
  std::lock_guard lock(mutex_);
  Flow& flow = flows_[port];
  flow.last_packet = now;
  // Only a bare SYN matches: 0x02 passes, a SYN with ACK (0x12) does not. The holds stay
  // untouched, since an older connection may still have to let go.
  if (from_client && (flags & (kTcpSyn | kTcpAck)) == kTcpSyn) {
    flow.fin_from_client = flow.fin_from_kernel = flow.reset = false;
  }
  if (flags & kTcpRst) flow.reset = true;
  if (flags & kTcpFin) (from_client ? flow.fin_from_client : flow.fin_from_kernel) = true;
}

void FlowLedger::hold(std::uint16_t port) {
  const Duration now = clock_();
  std::lock_guard lock(mutex_);
  auto [it, fresh] = flows_.try_emplace(port);
  if (fresh) it->second.last_packet = now;
  ++it->second.holds;
}

void FlowLedger::let_go(std::uint16_t port) {
  const Duration now = clock_();
  std::lock_guard lock(mutex_);
  auto it = flows_.find(port);
  // The record may be gone after clear(), and a count of 0 must not be decremented, as the
  // unsigned value would wrap.
  if (it == flows_.end() || it->second.holds == 0) return;
  --it->second.holds;
  // The flow is judged from its last sign of life: the tunnel letting go
  // counts as one, so a quiet connection is not swept the moment it closes.
  if (it->second.holds == 0 && it->second.last_packet < now) it->second.last_packet = now;
}

bool FlowLedger::expired(const Flow& flow, Duration now) const {
  if (flow.holds > 0) return false;
  const Duration quiet = now - flow.last_packet;
  const bool over = flow.reset || (flow.fin_from_client && flow.fin_from_kernel);
  // With the default limits, a reset flow quiet for 6 s goes, while one with a single FIN stays
  // until 75 s.
  return quiet >= idle_limit_ || (over && quiet >= close_linger_);
}

template <class Pred>
std::vector<std::uint16_t> FlowLedger::take_if(Pred pred) {
  const Duration now = clock_();
  std::vector<std::uint16_t> ports;
  std::lock_guard lock(mutex_);
  for (auto it = flows_.begin(); it != flows_.end();) {
    if (pred(it->second, now)) {
      ports.push_back(it->first);
      // erase returns the next element, so only the other branch advances.
      it = flows_.erase(it);
    } else {
      ++it;
    }
  }
  return ports;
}

std::vector<std::uint16_t> FlowLedger::take_expired() {
  return take_if([this](const Flow& flow, Duration now) { return expired(flow, now); });
}

std::vector<std::uint16_t> FlowLedger::take_idle_unheld() {
  return take_if(
      [this](const Flow& flow, Duration now) { return flow.holds == 0 && now - flow.last_packet >= close_linger_; });
}

void FlowLedger::clear() {
  std::lock_guard lock(mutex_);
  flows_.clear();
}

std::size_t FlowLedger::size() const {
  std::lock_guard lock(mutex_);
  return flows_.size();
}

}  // namespace vexa::tun_system
