/*
 * Holds process-wide settings and the reload seam. The two settings are independent relaxed
 * atomics, so a reader may see one changed before the other; the seam is guarded by a mutex and
 * handed out as a copy.
 */
#include "hub/running_settings.hpp"

#include <atomic>
#include <mutex>

namespace vexa::hub {

namespace {

std::atomic<bool> ipv6_off{false};
std::atomic<std::uint8_t> process_mode{static_cast<std::uint8_t>(constant::FindProcessMode::Strict)};

std::mutex& seam_mutex() {
  static std::mutex m;
  return m;
}
std::optional<ReloadSeam>& seam_slot() {
  static std::optional<ReloadSeam> s;
  return s;
}

}  // namespace

void set_ipv6_disabled(bool disabled) { ipv6_off.store(disabled, std::memory_order_relaxed); }
bool ipv6_disabled() { return ipv6_off.load(std::memory_order_relaxed); }

void set_find_process_mode(constant::FindProcessMode mode) {
  process_mode.store(static_cast<std::uint8_t>(mode), std::memory_order_relaxed);
}
constant::FindProcessMode find_process_mode() {
  return static_cast<constant::FindProcessMode>(process_mode.load(std::memory_order_relaxed));
}

void apply_running_settings(const config::RawConfig& raw) {
  set_ipv6_disabled(!raw.ipv6);
  set_find_process_mode(raw.find_process_mode);
}

void install_reload_seam(ReloadSeam seam) {
  std::lock_guard lock(seam_mutex());
  seam_slot() = std::move(seam);
}

void remove_reload_seam() {
  // Declared before the lock, so it is destroyed after the mutex is released and the seam's
  // services are not torn down under it.
  std::optional<ReloadSeam> taken;
  std::lock_guard lock(seam_mutex());
  taken.swap(seam_slot());
}

std::optional<ReloadSeam> reload_seam() {
  std::lock_guard lock(seam_mutex());
  return seam_slot();
}

bool record_reloaded_document(const config::RawConfig& document) {
  std::lock_guard lock(seam_mutex());
  // Test and write share one lock, so a seam removed meanwhile is not brought back.
  if (!seam_slot()) return false;
  seam_slot()->global_client_fingerprint = document.global_client_fingerprint;
  return true;
}

}  // namespace vexa::hub
