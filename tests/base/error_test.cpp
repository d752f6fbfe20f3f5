/*
 * Checks how BaseError describes, classifies and chains failures. Errno values and I/O kinds map
 * to BaseError kinds, extended errors hold a shared cause, and the chain walkers look through
 * source() for a timeout or cancellation. debug_quote is checked separately for its escapes.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace vexa::base {
namespace {

TEST(BaseError, Texts) {
  EXPECT_EQ(BaseError::not_support().message(), "no support");
  EXPECT_EQ(BaseError::short_buffer().message(), "short buffer");
  EXPECT_EQ(BaseError::eof().message(), "EOF");
  EXPECT_EQ(BaseError::closed().message(), "use of closed network connection");
  EXPECT_EQ(BaseError::canceled().message(), "context canceled");
  EXPECT_EQ(BaseError::timeout().message(), "i/o timeout");
  EXPECT_EQ(BaseError::message("x").message(), "x");
  // The display text puts the cause before the message, giving "EOF: M", while the debug form
  // lists the message first.
  auto ext = BaseError::extended("M", std::make_shared<BaseError>(BaseError::eof()));
  EXPECT_EQ(ext.message(), "EOF: M");
  EXPECT_EQ(ext.debug(), "Extended { message: \"M\", cause: Eof }");
  EXPECT_EQ(BaseError::message("a\"b").debug(), "Message(\"a\\\"b\")");
}

TEST(BaseError, FromIoMapsKinds) {
  struct Case {
    int code;
    BaseError::Kind kind;
  } cases[] = {{ECONNRESET, BaseError::Kind::Closed}, {ENOTCONN, BaseError::Kind::Closed},
               {EPIPE, BaseError::Kind::Closed},      {ETIMEDOUT, BaseError::Kind::Timeout},
               {ECONNREFUSED, BaseError::Kind::Io},   {ECONNABORTED, BaseError::Kind::Io}};
  // A reset or broken pipe counts as Closed, but ECONNABORTED stays a plain Io error.
  for (auto c : cases) EXPECT_EQ(BaseError::from_errno(c.code).kind(), c.kind) << c.code;
  EXPECT_EQ(BaseError::from_io(IoError::from_kind(IoErrorKind::UnexpectedEof)).kind(), BaseError::Kind::Eof);
  EXPECT_EQ(BaseError::from_errno(ETIMEDOUT).message(), "i/o timeout");
  // An unmapped errno keeps the system's own text, which varies by platform, so the expected value
  // is fetched at run time.
  EXPECT_EQ(BaseError::from_errno(ECONNREFUSED).message(), std::strerror(ECONNREFUSED));
}

TEST(BaseError, ChainWalkers) {
  auto inner = std::make_shared<BaseError>(BaseError::timeout());
  auto mid = std::make_shared<BaseError>(BaseError::extended("a", inner));
  auto outer = BaseError::extended("b", mid);
  // The timeout lies two links down, so checking only the outermost error or its direct cause
  // would miss it.
  EXPECT_TRUE(is_timeout_error(outer));
  EXPECT_FALSE(is_timeout_error(BaseError::canceled()));

  // An unrelated object whose source is an I/O timeout.
  struct Wrapper : ErrorObject {
    IoError io = IoError::from_errno(ETIMEDOUT);
    std::string message() const override { return "w"; }
    // The source is an IoError rather than a BaseError, so the walker has to recognise both. It
    // points to a member and is valid only while the wrapper lives.
    const ErrorObject* source() const override { return &io; }
  } wrapper;
  EXPECT_TRUE(is_timeout_error(wrapper));

  auto canceled = BaseError::extended("c", std::make_shared<BaseError>(BaseError::canceled()));
  EXPECT_EQ(find_canceled_or_timeout(canceled), BaseError::Kind::Canceled);
  // BaseError::io wraps the errno without the mapping from_errno applies, so this search finds no
  // Timeout kind, although is_timeout_error accepts an I/O timeout as a source.
  EXPECT_EQ(find_canceled_or_timeout(BaseError::io(IoError::from_errno(ETIMEDOUT))), std::nullopt);
}

TEST(BaseError, IsClosed) {
  EXPECT_TRUE(BaseError::eof().is_closed());
  EXPECT_TRUE(BaseError::closed().is_closed());
  EXPECT_TRUE(BaseError::io(IoError::from_errno(EPIPE)).is_closed());
  EXPECT_FALSE(BaseError::timeout().is_closed());
  EXPECT_FALSE(BaseError::io(IoError::from_errno(ECONNREFUSED)).is_closed());
  auto io_cause = std::make_shared<IoError>(IoError::from_kind(IoErrorKind::ConnectionReset));
  // is_closed also looks into an extended error's cause, even when that is a plain IoError.
  EXPECT_TRUE(BaseError::extended("x", io_cause).is_closed());
}

TEST(BaseError, DebugQuoteEscapes) {
  struct Case {
    // A std::string with an explicit length keeps the input that starts with a NUL whole; a C
    // string would end there.
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
      {std::string("\0\x01\x1b\x7f", 4), "\"\\0\\u{1}\\u{1b}\\u{7f}\""},
      {"\xE4\xB8\xAD", "\"\xE4\xB8\xAD\""},  // printable non-ASCII stays
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out);
}

}  // namespace
}  // namespace vexa::base
