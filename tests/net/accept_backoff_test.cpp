#include "net/accept_backoff.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace vexa::net {
namespace {

using base::BaseError;
using std::chrono::milliseconds;

// Failures an accept meets while the process or the kernel is short of
// something, or a client gave up before it was taken: the loop waits them
// out. The listener gone, or the wait cancelled: the loop ends.
TEST(AcceptBackoff, PassingFailuresPauseAndTheRestEndTheLoop) {
  struct Case {
    const char* what;
    BaseError error;
    bool stops;
  };
  const Case cases[] = {
      {"EMFILE", BaseError::from_errno(EMFILE), false},
      {"ENFILE", BaseError::from_errno(ENFILE), false},
      {"ENOBUFS", BaseError::from_errno(ENOBUFS), false},
      {"ENOMEM", BaseError::from_errno(ENOMEM), false},
      {"ECONNABORTED", BaseError::from_errno(ECONNABORTED), false},
      {"closed", BaseError::closed(), true},
      {"canceled", BaseError::canceled(), true},
      {"cancelled, wrapped", BaseError::extended("accept", std::make_shared<BaseError>(BaseError::canceled())), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(accept_error_stops(c.error), c.stops);
    AcceptBackoff backoff;
    EXPECT_EQ(backoff.after(c.error).has_value(), !c.stops);
  }
}

TEST(AcceptBackoff, PausesDoubleUpToTheLastAndASuccessStartsOver) {
  const BaseError full = BaseError::from_errno(EMFILE);
  AcceptBackoff backoff;
  milliseconds expected = kAcceptBackoffFirst;
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(backoff.after(full), expected) << "failure " << i;
    expected = std::min(expected * 2, kAcceptBackoffMax);
  }
  EXPECT_EQ(backoff.after(full), kAcceptBackoffMax);
  backoff.reset();
  EXPECT_EQ(backoff.after(full), kAcceptBackoffFirst);
}

}  // namespace
}  // namespace vexa::net
