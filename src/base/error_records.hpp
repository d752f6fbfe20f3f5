// Small error records raised by the TUN layer, the QUIC dialer, address
// parsing and the rule-provider loader. Their texts end up in log lines and
// controller replies, so each is fixed here once for all raisers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vexa::base {

// The part of the TUN layer that failed to start.
enum class TunStage : std::uint8_t { Backend = 0, Device = 1, Route = 2, Netstack = 3 };

std::string_view tun_stage_name(TunStage stage);

// "TUN <stage> startup failed: <source>"
class TunStartError final : public ErrorObject {
 public:
  TunStartError(ErrorPtr source, TunStage stage) : source_(std::move(source)), stage_(stage) {}
  TunStage stage() const { return stage_; }
  std::string message() const override;
  const ErrorObject* source() const override { return source_.get(); }

 private:
  ErrorPtr source_;
  TunStage stage_;
};

// "TUN runtime failure component=<c> kind=<kind> errno=<n|none>"
class TunRuntimeFailure final : public ErrorObject {
 public:
  TunRuntimeFailure(std::optional<std::int32_t> raw_os_error, std::string component, IoErrorKind kind)
      : raw_os_error_(raw_os_error), component_(std::move(component)), kind_(kind) {}
  std::optional<std::int32_t> raw_os_error() const { return raw_os_error_; }
  const std::string& component() const { return component_; }
  IoErrorKind kind() const { return kind_; }
  std::string message() const override;
  // TunRuntimeFailure { raw_os_error: Some(32), component: "reader", kind: BrokenPipe }
  std::string debug() const;

 private:
  std::optional<std::int32_t> raw_os_error_;
  std::string component_;
  IoErrorKind kind_;
};

// What a TUN stack holds, by kind of resource: taken at its start, and
// what a failed shutdown left behind.
struct TunUnowned {
  std::uint64_t tasks = 0;
  std::uint64_t device_handles = 0;
  std::uint64_t listeners = 0;
  std::uint64_t nat_sessions = 0;
  std::uint64_t icmp_sessions = 0;
  std::uint64_t writer_queued = 0;

  bool empty() const {
    return tasks == 0 && device_handles == 0 && listeners == 0 && nat_sessions == 0 && icmp_sessions == 0 &&
           writer_queued == 0;
  }
  friend bool operator==(const TunUnowned&, const TunUnowned&) = default;
};

// "tun close failed: <message> (unowned: tasks=.. ... writer_queued=..)"
class TunCloseError final : public ErrorObject {
 public:
  TunCloseError(std::string message, TunUnowned unowned) : message_(std::move(message)), unowned_(unowned) {}
  const std::string& text() const { return message_; }
  const TunUnowned& unowned() const { return unowned_; }
  std::string message() const override;

 private:
  std::string message_;
  TunUnowned unowned_;
};

// "quic retry error (zero_rtt_rejected=<bool>): <source>"
class QuicRetryError final : public ErrorObject {
 public:
  QuicRetryError(ErrorPtr source, bool zero_rtt_rejected)
      : source_(std::move(source)), zero_rtt_rejected_(zero_rtt_rejected) {}
  bool zero_rtt_rejected() const { return zero_rtt_rejected_; }
  std::string message() const override;
  const ErrorObject* source() const override { return source_.get(); }

 private:
  ErrorPtr source_;
  bool zero_rtt_rejected_;
};

// A record whose text is a fixed frame around one value.
class FramedTextError : public ErrorObject {
 public:
  const std::string& value() const { return value_; }
  std::string message() const override { return std::string(prefix_) + value_ + std::string(suffix_); }

 protected:
  FramedTextError(std::string_view prefix, std::string value, std::string_view suffix)
      : prefix_(prefix), value_(std::move(value)), suffix_(suffix) {}

 private:
  std::string_view prefix_;
  std::string value_;
  std::string_view suffix_;
};

// "address <address>: invalid host:port"
class InvalidHostPort final : public FramedTextError {
 public:
  explicit InvalidHostPort(std::string address)
      : FramedTextError("address ", std::move(address), ": invalid host:port") {}
};

// "unsupported behavior type: <behaviour>"
class UnsupportedBehaviorType final : public FramedTextError {
 public:
  explicit UnsupportedBehaviorType(std::string behaviour)
      : FramedTextError("unsupported behavior type: ", std::move(behaviour), "") {}
};

// "unsupported format type: <format>"
class UnsupportedFormatType final : public FramedTextError {
 public:
  explicit UnsupportedFormatType(std::string format)
      : FramedTextError("unsupported format type: ", std::move(format), "") {}
};

}  // namespace vexa::base
