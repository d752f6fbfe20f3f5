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
// The descriptor is in the set only while a wait of this loop is pending
// (and, as below, for a turn or two of the loop's thread after one):
// a loop whose reactor holds the registration but that does not wait (its
// accept runs on another thread and is between attempts, it pauses after
// an error, its accept loop is gone) would take wake-ups meant for the
// others and drop them, and a connection would stay queued until the next
// one came. Adding it once the wait is queued also stands in for Asio's
// re-arm before each wait, a modification that the kernel refuses for an
// exclusive registration: the add looks at the socket and reports a
// connection already queued.
//
// The kernel wakes the loops in the order their registrations were made,
// skipping a loop whose thread is not asleep in the set. A loop that took
// a connection and added itself again would queue behind the others: each
// connection would then go to the loop that has slept longest, and nearly
// every event of light traffic would wake a sleeping thread. So a lightly
// loaded loop keeps its registration, and its place at the front, from one
// wait to the next, as long as the next wait starts before its thread
// could sleep again (a turn or two of the loop, which the accept loop
// takes between connections); light traffic then stays on the few loops
// that are awake anyway. A loaded loop leaves at once and queues behind
// the others on its next wait, so heavy traffic still spreads over all of
// them. A registration kept while the thread runs other work is harmless:
// the kernel passes a wake-up on past a loop that does not sleep, and the
// report it leaves there only costs that loop a look at an empty queue.
// Only the loop's own thread keeps it, since another thread cannot tell
// whether the loop sleeps meanwhile.
//
// Asio takes the descriptor out of the set as it always does, through the
// same descriptor number; an owner that replaces that number first (to let
// the port go while an accept may still hold the socket) withdraws it
// before: otherwise the set would keep an entry for the socket, which stays
// open in the other loops, and that stale entry could take every wake-up.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "net/edge_reactor.hpp"
#include "net/socket_wait.hpp"

namespace vexa::net {

class WakeOneRegistration : public std::enable_shared_from_this<WakeOneRegistration> {
 public:
  // A loop serving fewer stream sockets than this (a connection and its
  // dial are two) keeps its front place between waits.
  static constexpr std::size_t kLightLoad = 4;

  // Takes over the registration of `acceptor`'s descriptor (a listening
  // socket its loop has just registered, with no wait started yet) so that
  // the kernel wakes one waiting loop per connection. Null, and the
  // registration left as Asio made it, where the kernel or the loop cannot.
  static std::shared_ptr<WakeOneRegistration> take(boost::asio::ip::tcp::acceptor& acceptor);

  WakeOneRegistration(const WakeOneRegistration&) = delete;
  WakeOneRegistration& operator=(const WakeOneRegistration&) = delete;

  // acceptor.async_wait(wait_read) bound to `slot`, for the acceptor this
  // registration was taken from; several may be pending.
  WaitTask wait(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::cancellation_slot slot);

  // Takes the descriptor out of the loop's set for good; any thread. Pending
  // waits stay pending until their owner ends them.
  void withdraw();

 private:
  WakeOneRegistration(int set, int fd, void* state, boost::asio::io_context* loop, EdgeReactor* sockets)
      : set_(set), fd_(fd), state_(state), loop_(loop), sockets_(sockets) {}
  // Around each wait: the first adds the descriptor unless it is still in
  // the set, the last takes it out or, with `keep`, leaves that to drop_idle.
  void enter();
  void leave(bool keep);
  // Whether the thread that ends a wait keeps the place: the loop's own,
  // lightly loaded.
  bool keeps_place();
  // Takes the descriptor out once `turns` more turns of the loop went by
  // without a new wait, unless a later leave (`kept_` moved on) watches.
  void drop_idle(std::uint64_t kept, int turns);
  void remove_locked();

  const int set_;
  const int fd_;
  void* const state_;                    // Asio's reactor state of the descriptor, which its events carry
  boost::asio::io_context* const loop_;  // the loop whose set holds it; null: never kept
  EdgeReactor* const sockets_;
  std::mutex mutex_;
  int waits_ = 0;
  bool in_set_ = false;
  bool withdrawn_ = false;
  std::uint64_t kept_ = 0;  // counts the leaves that kept the place
};

}  // namespace vexa::net
