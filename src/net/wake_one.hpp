// A listening socket shared by several event loops wakes one of them per
// incoming connection instead of all.
//
// Each loop holds a descriptor of the one socket in its own epoll set. Asio
// adds descriptors with EPOLLPRI, which the kernel refuses together with
// EPOLLEXCLUSIVE, and keeps no way to add one otherwise; without it every
// connection wakes every idle loop, all but one of which then find the
// queue empty. Here the descriptor is added again, exclusively, to the very
// set the loop's thread sleeps in (the flag does nothing for a set nested
// in another one: the kernel then wakes every nested set), with Asio's own
// reactor state as its event data. Both are reached through the private
// members that hold them (see asio_reactor.hpp).
//
// The descriptor is in the set only while a wait of this loop is pending:
// a loop whose reactor holds the registration but that does not wait (its
// accept runs on another thread and is between attempts, it pauses after
// an error, its accept loop is gone) would take wake-ups meant for the
// others and drop them, and a connection would stay queued until the next
// one came. Adding it once the wait is queued also stands in for Asio's
// re-arm before each wait, a modification that the kernel refuses for an
// exclusive registration: the add looks at the socket and reports a
// connection already queued. And since the kernel wakes the loops in the
// order their registrations were made, the loop that has waited longest
// takes the next connection, so a run of connections spreads over every
// loop instead of piling up on the first idle one.
//
// Asio takes the descriptor out of the set as it always does, through the
// same descriptor number; an owner that replaces that number first (to let
// the port go while an accept may still hold the socket) withdraws it
// before: otherwise the set would keep an entry for the socket, which stays
// open in the other loops, and that stale entry could take every wake-up.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <mutex>

#include "net/socket_wait.hpp"

namespace vexa::net {

class WakeOneRegistration {
 public:
  // Takes over the registration of `acceptor`'s descriptor (a listening
  // socket its loop has just registered, with no wait started yet) so that
  // the kernel wakes one waiting loop per connection. Null, and the
  // registration left as Asio made it, where the kernel or the loop cannot.
  static std::unique_ptr<WakeOneRegistration> take(boost::asio::ip::tcp::acceptor& acceptor);

  WakeOneRegistration(const WakeOneRegistration&) = delete;
  WakeOneRegistration& operator=(const WakeOneRegistration&) = delete;

  // acceptor.async_wait(wait_read) bound to `slot`, for the acceptor this
  // registration was taken from; several may be pending.
  WaitTask wait(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::cancellation_slot slot);

  // Takes the descriptor out of the loop's set for good; any thread. Pending
  // waits stay pending until their owner ends them.
  void withdraw();

 private:
  WakeOneRegistration(int set, int fd, void* state) : set_(set), fd_(fd), state_(state) {}
  // Around each wait: the first adds the descriptor, the last takes it out.
  void enter();
  void leave();

  const int set_;
  const int fd_;
  void* const state_;  // Asio's reactor state of the descriptor, which its events carry
  std::mutex mutex_;
  int waits_ = 0;
  bool withdrawn_ = false;
};

}  // namespace vexa::net
