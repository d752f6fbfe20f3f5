/*
 * Turns errno values, error kinds and wrapped error objects into a small set of connection errors
 * with fixed display and debug texts. An error number first becomes an IoError kind;
 * BaseError::from_io then folds the common disconnect, timeout and end-of-file kinds into plain
 * BaseError kinds and carries the rest along whole. Whether an error counts as closed, timed out
 * or canceled is decided from its kind and, where it has a cause, from the source() chain. An
 * IoError carried by a BaseError is not a link of that chain and has to be reached through
 * io_error().
 */
#include "base/error.hpp"

#include <cerrno>
#include <cstring>

namespace vexa::base {
namespace {

struct KindInfo {
  std::string_view name;
  std::string_view description;
};

// Indexed by the enum's numeric value, so the rows must stand in the order IoErrorKind declares
// them: NotFound is 0 and reads row 0. A row out of place would give one kind another kind's name
// and text.
constexpr KindInfo kKindInfo[] = {
    {"NotFound", "entity not found"},
    {"PermissionDenied", "permission denied"},
    {"ConnectionRefused", "connection refused"},
    {"ConnectionReset", "connection reset"},
    {"HostUnreachable", "host unreachable"},
    {"NetworkUnreachable", "network unreachable"},
    {"ConnectionAborted", "connection aborted"},
    {"NotConnected", "not connected"},
    {"AddrInUse", "address in use"},
    {"AddrNotAvailable", "address not available"},
    {"NetworkDown", "network down"},
    {"BrokenPipe", "broken pipe"},
    {"AlreadyExists", "entity already exists"},
    {"WouldBlock", "operation would block"},
    {"NotADirectory", "not a directory"},
    {"IsADirectory", "is a directory"},
    {"DirectoryNotEmpty", "directory not empty"},
    {"ReadOnlyFilesystem", "read-only filesystem or storage medium"},
    {"FilesystemLoop", "filesystem loop or indirection limit (e.g. symlink loop)"},
    {"StaleNetworkFileHandle", "stale network file handle"},
    {"InvalidInput", "invalid input parameter"},
    {"InvalidData", "invalid data"},
    {"TimedOut", "timed out"},
    {"WriteZero", "write zero"},
    {"StorageFull", "no storage space"},
    {"NotSeekable", "seek on unseekable file"},
    {"QuotaExceeded", "quota exceeded"},
    {"FileTooLarge", "file too large"},
    {"ResourceBusy", "resource busy"},
    {"ExecutableFileBusy", "executable file busy"},
    {"Deadlock", "deadlock"},
    {"CrossesDevices", "cross-device link or rename"},
    {"TooManyLinks", "too many links"},
    {"InvalidFilename", "invalid filename"},
    {"ArgumentListTooLong", "argument list too long"},
    {"Interrupted", "operation interrupted"},
    {"Unsupported", "unsupported"},
    {"UnexpectedEof", "unexpected end of file"},
    {"OutOfMemory", "out of memory"},
    {"InProgress", "in progress"},
    {"Other", "other error"},
    {"Uncategorized", "uncategorized error"},
};
// Catches a kind added without its row, or the reverse, as long as Uncategorized stays the last
// enumerator. It compares counts only, not the order of the rows.
static_assert(std::size(kKindInfo) == static_cast<size_t>(IoErrorKind::Uncategorized) + 1);

const KindInfo& info(IoErrorKind kind) { return kKindInfo[static_cast<size_t>(kind)]; }

std::string os_text(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return text ? std::string(text) : std::string("Unknown error");
}

}  // namespace

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default: {
        // Where char is signed, bytes from 0x80 up are negative and would pass the < 0x20 test; as
        // unsigned they are copied unchanged, which keeps UTF-8 text whole.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
          // Other control characters would garble a log line.
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (u >= 0x10) out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 0xF]);
          out.push_back('}');
        } else {
          out.push_back(c);
        }
      }
    }
  }
  out.push_back('"');
  return out;
}

std::string_view io_error_kind_name(IoErrorKind kind) { return info(kind).name; }

// A number with no case becomes Uncategorized, yet from_errno keeps the number itself, so the
// system's text for it still reaches the message.
IoErrorKind io_error_kind_from_errno(int code) {
  switch (code) {
    case E2BIG: return IoErrorKind::ArgumentListTooLong;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case EBUSY: return IoErrorKind::ResourceBusy;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case EDEADLK: return IoErrorKind::Deadlock;
    case EDQUOT: return IoErrorKind::QuotaExceeded;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EFBIG: return IoErrorKind::FileTooLarge;
    case EHOSTUNREACH: return IoErrorKind::HostUnreachable;
    case EINTR: return IoErrorKind::Interrupted;
    case EINVAL: return IoErrorKind::InvalidInput;
    case EISDIR: return IoErrorKind::IsADirectory;
    case ELOOP: return IoErrorKind::FilesystemLoop;
    case ENOENT: return IoErrorKind::NotFound;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case ENOSPC: return IoErrorKind::StorageFull;
    case ENOSYS: return IoErrorKind::Unsupported;
    case EMLINK: return IoErrorKind::TooManyLinks;
    case ENAMETOOLONG: return IoErrorKind::InvalidFilename;
    case ENETDOWN: return IoErrorKind::NetworkDown;
    case ENETUNREACH: return IoErrorKind::NetworkUnreachable;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EROFS: return IoErrorKind::ReadOnlyFilesystem;
    case ESPIPE: return IoErrorKind::NotSeekable;
    case ESTALE: return IoErrorKind::StaleNetworkFileHandle;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case ETXTBSY: return IoErrorKind::ExecutableFileBusy;
    case EXDEV: return IoErrorKind::CrossesDevices;
    case EINPROGRESS: return IoErrorKind::InProgress;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EAGAIN: return IoErrorKind::WouldBlock;
    default: return IoErrorKind::Uncategorized;
  }
}

IoError IoError::from_errno(int code) {
  IoError e;
  e.kind_ = io_error_kind_from_errno(code);
  e.os_code_ = code;
  return e;
}

IoError IoError::from_kind(IoErrorKind kind) {
  IoError e;
  e.kind_ = kind;
  return e;
}

// An empty message counts as none: message() then falls back to the kind's description.
IoError IoError::with_message(IoErrorKind kind, std::string message) {
  IoError e;
  e.kind_ = kind;
  e.text_ = std::move(message);
  return e;
}

// A null payload leaves an error that behaves like one from from_kind.
IoError IoError::with_object(IoErrorKind kind, ErrorPtr payload) {
  IoError e;
  e.kind_ = kind;
  e.payload_ = std::move(payload);
  return e;
}

// Call it right after the failing call, since later library calls may overwrite errno.
IoError IoError::last_os_error() { return from_errno(errno); }

// Takes the most specific text present. The factories set at most one of payload, text and number,
// so from_kind(TimedOut) falls through to the last line and gives "timed out".
std::string IoError::message() const {
  if (payload_) return payload_->message();
  if (!text_.empty()) return text_;
  if (os_code_) return os_text(*os_code_);
  return std::string(info(kind_).description);
}

// The payload's text already serves as this error's message, so the chain goes on with what lies
// behind the payload; the payload itself is not a link.
const ErrorObject* IoError::source() const { return payload_ ? payload_->source() : nullptr; }

std::string IoError::debug() const {
  std::string kind(info(kind_).name);
  if (os_code_) {
    return "Os { code: " + std::to_string(*os_code_) + ", kind: " + kind +
           ", message: " + debug_quote(os_text(*os_code_)) + " }";
  }
  if (payload_) return "Custom { kind: " + kind + ", error: " + debug_quote(payload_->message()) + " }";
  if (!text_.empty()) return "Error { kind: " + kind + ", message: " + debug_quote(text_) + " }";
  return "Kind(" + kind + ")";
}

// Held through a shared pointer to const, so copies of a BaseError share one record and cannot
// change it for each other. The kind says which fields count: text for Message, text and cause for
// Extended, io for Io.
struct BaseError::Payload {
  std::string text;
  ErrorPtr cause;
  std::optional<IoError> io;
};

BaseError BaseError::message(std::string text) {
  return BaseError(Kind::Message, std::make_shared<const Payload>(Payload{std::move(text), nullptr, std::nullopt}));
}

BaseError BaseError::extended(std::string message, ErrorPtr cause) {
  return BaseError(Kind::Extended,
                   std::make_shared<const Payload>(Payload{std::move(message), std::move(cause), std::nullopt}));
}

// Keeps the error whatever its kind, unlike from_io. Kind::Io is built only here, with the io
// field filled, and is_closed(), message(), source() and debug() rely on that when they use
// io_error() without a null check.
BaseError BaseError::io(IoError error) {
  return BaseError(Kind::Io, std::make_shared<const Payload>(Payload{{}, nullptr, std::move(error)}));
}

// Only the kind decides, and folding drops the rest: ECONNRESET maps to ConnectionReset and so to
// Closed, without its number. ConnectionAborted is not folded and stays an Io error.
BaseError BaseError::from_io(IoError error) {
  switch (error.kind()) {
    case IoErrorKind::ConnectionReset:
    case IoErrorKind::NotConnected:
    case IoErrorKind::BrokenPipe: return closed();
    case IoErrorKind::TimedOut: return timeout();
    case IoErrorKind::UnexpectedEof: return eof();
    default: return io(std::move(error));
  }
}

const std::string& BaseError::text() const {
  // The static empty string gives errors without a payload something lasting to return a reference
  // to.
  static const std::string empty;
  return payload_ ? payload_->text : empty;
}

const ErrorPtr& BaseError::cause() const {
  static const ErrorPtr none;
  return payload_ ? payload_->cause : none;
}

const IoError* BaseError::io_error() const { return payload_ && payload_->io ? &*payload_->io : nullptr; }

namespace {

// These are the kinds from_io turns into Closed or Eof, tested here for IoErrors that did not go
// through it.
bool is_closed_io_kind(IoErrorKind k) {
  return k == IoErrorKind::ConnectionReset || k == IoErrorKind::NotConnected || k == IoErrorKind::BrokenPipe ||
         k == IoErrorKind::UnexpectedEof;
}

bool chain_has_closed_io(const ErrorObject* e) {
  for (; e; e = e->source()) {
    if (auto io = dynamic_cast<const IoError*>(e); io && is_closed_io_kind(io->kind())) return true;
  }
  return false;
}

}  // namespace

bool BaseError::is_closed() const {
  switch (kind_) {
    case Kind::Eof:
    case Kind::Closed: return true;
    case Kind::Io: return is_closed_io_kind(io_error()->kind());
    case Kind::Extended: {
      const ErrorObject* c = cause().get();
      if (!c) return false;
      // A BaseError cause is asked in turn, so Extended around Extended around Eof is closed.
      // Another type of cause has its chain searched for an IoError instead.
      if (auto b = dynamic_cast<const BaseError*>(c)) return b->is_closed();
      return chain_has_closed_io(c);
    }
    default: return false;
  }
}

std::string BaseError::message() const {
  switch (kind_) {
    case Kind::Message: return text();
    // The cause comes first: text "dial" over a Timeout cause reads "i/o timeout: dial".
    case Kind::Extended: return (cause() ? cause()->message() : std::string()) + ": " + text();
    case Kind::NotSupport: return "no support";
    case Kind::ShortBuffer: return "short buffer";
    case Kind::Eof: return "EOF";
    case Kind::Closed: return "use of closed network connection";
    case Kind::Canceled: return "context canceled";
    case Kind::Timeout: return "i/o timeout";
    case Kind::Io: return io_error()->message();
  }
  return {};
}

const ErrorObject* BaseError::source() const {
  if (kind_ == Kind::Extended) return cause().get();
  if (kind_ == Kind::Io) return io_error()->source();
  return nullptr;
}

std::string BaseError::debug() const {
  switch (kind_) {
    case Kind::Message: return "Message(" + debug_quote(text()) + ")";
    case Kind::Extended: {
      std::string cause_debug;
      // ErrorObject has no debug(), so the cause's type is found by cast. A null cause fails both
      // casts and prints as an empty quoted string.
      if (auto b = dynamic_cast<const BaseError*>(cause().get())) {
        cause_debug = b->debug();
      } else if (auto io = dynamic_cast<const IoError*>(cause().get())) {
        cause_debug = io->debug();
      } else {
        cause_debug = debug_quote(cause() ? cause()->message() : std::string());
      }
      return "Extended { message: " + debug_quote(text()) + ", cause: " + cause_debug + " }";
    }
    case Kind::NotSupport: return "NotSupport";
    case Kind::ShortBuffer: return "ShortBuffer";
    case Kind::Eof: return "Eof";
    case Kind::Closed: return "Closed";
    case Kind::Canceled: return "Canceled";
    case Kind::Timeout: return "Timeout";
    case Kind::Io: return "Io(" + io_error()->debug() + ")";
  }
  return {};
}

// Goes along the chain twice: first for BaseErrors that are or carry a timeout, then for IoError
// links of kind TimedOut.
bool is_timeout_error(const ErrorObject& error) {
  for (const ErrorObject* e = &error; e; e = e->source()) {
    auto b = dynamic_cast<const BaseError*>(e);
    if (!b) continue;
    if (b->is(BaseError::Kind::Timeout)) return true;
    // from_io would have made this a Timeout, so the check serves errors built with io(). The
    // second loop cannot find them, because source() steps past the carried IoError.
    if (b->is(BaseError::Kind::Io) && b->io_error()->kind() == IoErrorKind::TimedOut) return true;
    if (b->is(BaseError::Kind::Extended) && b->cause() && is_timeout_error(*b->cause())) return true;
  }
  for (const ErrorObject* e = &error; e; e = e->source()) {
    if (auto io = dynamic_cast<const IoError*>(e); io && io->kind() == IoErrorKind::TimedOut) return true;
  }
  return false;
}

// Works from the outside in, so the outermost match wins: Extended over Canceled gives Canceled.
// Only the BaseError kind counts; an Io error carrying TimedOut gives no match here, though
// is_timeout_error accepts it.
std::optional<BaseError::Kind> find_canceled_or_timeout(const ErrorObject& error) {
  for (const ErrorObject* e = &error; e; e = e->source()) {
    auto b = dynamic_cast<const BaseError*>(e);
    if (!b) continue;
    if (b->is(BaseError::Kind::Canceled) || b->is(BaseError::Kind::Timeout)) return b->kind();
    if (b->is(BaseError::Kind::Extended) && b->cause()) {
      if (auto k = find_canceled_or_timeout(*b->cause())) return k;
    }
  }
  return std::nullopt;
}

}  // namespace vexa::base
