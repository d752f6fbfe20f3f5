// The shared connection error and the error-object chain it lives in.
//
// Every connection operation reports failure as a BaseError value. Its texts
// ("EOF", "i/o timeout", "use of closed network connection", ...) are the ones
// dashboards and peers of this proxy family expect, so they are fixed here.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::base {

// Any error object: a display text and an optional source (the next error in
// its chain). BaseError, IoError and the small error records implement it.
class ErrorObject {
 public:
  virtual ~ErrorObject() = default;
  virtual std::string message() const = 0;
  virtual const ErrorObject* source() const { return nullptr; }
};

using ErrorPtr = std::shared_ptr<const ErrorObject>;

// A plain error object carrying only a text.
class TextError final : public ErrorObject {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};

// The platform's standard I/O error kinds (names print as listed).
enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  QuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  InProgress,
  Other,
  Uncategorized,
};

std::string_view io_error_kind_name(IoErrorKind kind);
// The platform's usual errno -> kind table.
IoErrorKind io_error_kind_from_errno(int code);

// A text in the quoted, escaped form debug texts use: "a\"b\n".
std::string debug_quote(std::string_view text);

// An operating-system I/O error: built from an error number, a bare kind, a
// kind with a static message, or a kind with an error object of its own.
class IoError final : public ErrorObject {
 public:
  static IoError from_errno(int code);
  static IoError from_kind(IoErrorKind kind);
  static IoError with_message(IoErrorKind kind, std::string message);
  static IoError with_object(IoErrorKind kind, ErrorPtr payload);
  // The current value of errno.
  static IoError last_os_error();

  IoErrorKind kind() const { return kind_; }
  std::optional<int> raw_os_error() const { return os_code_; }
  const ErrorPtr& payload() const { return payload_; }

  std::string message() const override;
  const ErrorObject* source() const override;
  std::string debug() const;

 private:
  IoErrorKind kind_ = IoErrorKind::Other;
  std::optional<int> os_code_;
  std::string text_;
  ErrorPtr payload_;
};

class BaseError final : public ErrorObject {
 public:
  enum class Kind : std::uint8_t {
    Message = 0,
    Extended = 1,
    NotSupport = 2,
    ShortBuffer = 3,
    Eof = 4,
    Closed = 5,
    Canceled = 6,
    Timeout = 7,
    Io = 8,
  };

  static BaseError message(std::string text);
  static BaseError extended(std::string message, ErrorPtr cause);
  static BaseError not_support() { return BaseError(Kind::NotSupport); }
  static BaseError short_buffer() { return BaseError(Kind::ShortBuffer); }
  static BaseError eof() { return BaseError(Kind::Eof); }
  static BaseError closed() { return BaseError(Kind::Closed); }
  static BaseError canceled() { return BaseError(Kind::Canceled); }
  static BaseError timeout() { return BaseError(Kind::Timeout); }
  static BaseError io(IoError error);

  // Connection reset / not connected / broken pipe -> Closed, timed out ->
  // Timeout, unexpected end of file -> Eof, anything else -> Io unchanged.
  static BaseError from_io(IoError error);
  static BaseError from_errno(int code) { return from_io(IoError::from_errno(code)); }

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  // Extended: its message; Message: the text; otherwise empty.
  const std::string& text() const;
  // Extended: its cause; otherwise null.
  const ErrorPtr& cause() const;
  // Io: the carried error; otherwise null.
  const IoError* io_error() const;

  bool is_closed() const;

  std::string message() const override;
  const ErrorObject* source() const override;
  std::string debug() const;

 private:
  struct Payload;
  explicit BaseError(Kind kind) : kind_(kind) {}
  BaseError(Kind kind, std::shared_ptr<const Payload> payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  std::shared_ptr<const Payload> payload_;  // null for the payload-less kinds
};

// Whether the error or anything in its chain is a timeout.
bool is_timeout_error(const ErrorObject& error);
// The first Canceled or Timeout kind found along the chain.
std::optional<BaseError::Kind> find_canceled_or_timeout(const ErrorObject& error);

template <class T = void>
using Result = std::expected<T, BaseError>;

inline std::unexpected<BaseError> fail(BaseError e) { return std::unexpected<BaseError>(std::move(e)); }

// BaseError::message for the checks that spell their refusal out:
// fail(message("...")).
inline BaseError message(std::string text) { return BaseError::message(std::move(text)); }

}  // namespace vexa::base
