/*
 * Supplies the default TUN addresses and the gateway tests built on them, and turns route failures
 * into shared error objects with display and debug texts. An incomplete rollback holds two other
 * errors, so its debug text is put together by a helper that tests each for its concrete type.
 * Callers tell the special kinds apart by dynamic type, not by text.
 */
#include "route/entry.hpp"

#include <cstring>
#include <string>

namespace vexa::route {

const char* family_name(Family family) { return family == Family::V4 ? "V4" : "V6"; }

base::IpAddr default_tun_address(Family family) {
  if (family == Family::V4) return base::IpAddr::v4(198, 18, 0, 1);
  return base::IpAddr::v6({0xfd, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
}

base::IpAddr ipv6_tun_gateway(const base::IpAddr& address) {
  if (!address.is_v6()) return address;  // refused by the builder's family check
  auto bytes = address.v6_bytes();
  // Adds one to the address as a big-endian number: a byte that wraps to 0 carries into the one
  // before it, so ::ff becomes ::100, and an address of all ones wraps to ::.
  for (std::size_t i = bytes.size(); i-- > 0;) {
    if (++bytes[i] != 0) break;
  }
  return base::IpAddr::v6(bytes);
}

bool is_default_tun_gateway(const base::IpAddr& gateway) {
  const base::IpAddr v6 = default_tun_address(Family::V6);
  return gateway == default_tun_address(Family::V4) || gateway == v6 || gateway == ipv6_tun_gateway(v6);
}

base::ErrorPtr route_text_error(std::string text) { return std::make_shared<base::TextError>(std::move(text)); }

base::ErrorPtr route_os_error(int code) { return std::make_shared<base::IoError>(base::IoError::from_errno(code)); }

std::string NetlinkAckError::message() const {
  // The stored code keeps the sign it came with, so -17 becomes 17 before the errno lookup; a
  // positive code passes unchanged.
  const int positive = errno_ < 0 ? -errno_ : errno_;
  return "rtnetlink NACK: " + base::IoError::from_errno(positive).message() + " (os error " + std::to_string(positive) +
         ")";
}

std::string NetlinkAckError::debug() const { return ("NetlinkAckError { errno: " + std::to_string(errno_) + " }"); }

std::optional<std::int32_t> nack_code(const base::ErrorObject& error) {
  if (const auto* nack = dynamic_cast<const NetlinkAckError*>(&error)) return nack->error_code();
  return std::nullopt;
}

namespace {

std::string debug_of(const base::ErrorPtr& e) {
  if (!e) return "None";
  if (const auto* nack = dynamic_cast<const NetlinkAckError*>(e.get())) return nack->debug();
  if (const auto* io = dynamic_cast<const base::IoError*>(e.get())) return io->debug();
  if (const auto* inc = dynamic_cast<const IncompleteRouteRollback*>(e.get())) return inc->debug();
  // For other kinds no debug text is known here, so the message is quoted instead.
  return base::debug_quote(e->message());
}

}  // namespace

std::string IncompleteRouteRollback::message() const {
  return (cause_ ? cause_->message() : std::string()) +
         "; route rollback incomplete: " + (cleanup_ ? cleanup_->message() : std::string());
}

std::string IncompleteRouteRollback::debug() const {
  return "IncompleteRouteRollback { cause: " + debug_of(cause_) + ", cleanup: " + debug_of(cleanup_) + " }";
}

bool is_incomplete_rollback(const base::ErrorObject& error) {
  return dynamic_cast<const IncompleteRouteRollback*>(&error) != nullptr;
}

}  // namespace vexa::route
