/*
 * Builds the one-line display and debug texts of the TUN and QUIC error records from their fields,
 * with the message of a wrapped source error at the end where the record has one.
 */
#include "base/error_records.hpp"

namespace vexa::base {
namespace {

// A null source adds nothing, so the caller's text then ends at its colon and space.
std::string text_of(const ErrorPtr& e) { return e ? e->message() : std::string(); }

}  // namespace

std::string_view tun_stage_name(TunStage stage) {
  switch (stage) {
    case TunStage::Backend: return "Backend";
    case TunStage::Device: return "Device";
    case TunStage::Route: return "Route";
    case TunStage::Netstack: return "Netstack";
  }
  // A value with no case above still gets a printable name.
  return "Unknown";
}

std::string TunStartError::message() const {
  return "TUN " + std::string(tun_stage_name(stage_)) + " startup failed: " + text_of(source_);
}

std::string TunRuntimeFailure::message() const {
  // A missing number prints as "none", so the errno= field is present either way.
  return "TUN runtime failure component=" + component_ + " kind=" + std::string(io_error_kind_name(kind_)) +
         " errno=" + (raw_os_error_ ? std::to_string(*raw_os_error_) : std::string("none"));
}

std::string TunRuntimeFailure::debug() const {
  const std::string code = raw_os_error_ ? "Some(" + std::to_string(*raw_os_error_) + ")" : std::string("None");
  return "TunRuntimeFailure { raw_os_error: " + code + ", component: " + debug_quote(component_) +
         ", kind: " + std::string(io_error_kind_name(kind_)) + " }";
}

std::string TunCloseError::message() const {
  // The counts are printed even when zero, so the text has the same fields each time.
  const TunUnowned& u = unowned_;
  return "tun close failed: " + message_ + " (unowned: tasks=" + std::to_string(u.tasks) +
         " device_handles=" + std::to_string(u.device_handles) + " listeners=" + std::to_string(u.listeners) +
         " nat_sessions=" + std::to_string(u.nat_sessions) + " icmp_sessions=" + std::to_string(u.icmp_sessions) +
         " writer_queued=" + std::to_string(u.writer_queued) + ")";
}

std::string QuicRetryError::message() const {
  // The leading std::string is needed because two plain C strings cannot be joined with +.
  return std::string("quic retry error (zero_rtt_rejected=") + (zero_rtt_rejected_ ? "true" : "false") +
         "): " + text_of(source_);
}

}  // namespace vexa::base
