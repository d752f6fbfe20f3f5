// A listening socket shared by several event loops wakes one of them per
// incoming connection instead of all.
//
// Each loop holds a descriptor of the one socket in its own epoll set. Asio
// adds descriptors with EPOLLPRI, which the kernel refuses together with
// EPOLLEXCLUSIVE, and keeps no way to add one otherwise; without it every
// connection wakes every idle loop, all but one of which then find the
// queue empty. Here the descriptor is added again, exclusively, to the very
// set the loop's thread sleeps in (the flag does nothing for a set nested
// in another one: the kernel then wakes every nested set; see
// asio_reactor.hpp for how the set is reached), and its readiness is kept
// by the loop's EdgeReactor, as a socket's is. Asio's own wait would
// re-arm the descriptor before each wait with a modification that the
// kernel refuses for an exclusive registration: one failing system call
// per connection.
//
// The descriptor is in the set only while a wait of this loop is pending
// (and, as below, for a turn or two of the loop's thread after one):
// a loop whose reactor holds the registration but that does not wait (its
// accept runs on another thread and is between attempts, it pauses after
// an error, its accept loop is gone) would take wake-ups meant for the
// others and drop them, and a connection would stay queued until the next
// one came. The add looks at the socket and reports a connection already
// queued; one reported while no wait was pending is kept as the
// readiness of the registration, which the next wait finds.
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
#include <utility>

#include "net/direction.hpp"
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
  // Takes the descriptor out of the set, which would otherwise keep it
  // after its event data is gone.
  ~WakeOneRegistration();

  // Waits, bound to `slot`, until the socket may have a connection queued;
  // several may be pending. Ends at once while the last report stands:
  // every accept goes through step(), which clears it when the accept
  // would block.
  WaitTask wait(boost::asio::cancellation_slot slot);
  // One non-blocking accept (nullopt when it would block); see
  // EdgeRegistration::step.
  template <class Step>
  auto step(Step&& accept) {
    return readiness_.step(Direction::Read, std::forward<Step>(accept));
  }

  // Takes the descriptor out of the loop's set for good; any thread. Pending
  // waits stay pending until their owner ends them.
  void withdraw();

 private:
  WakeOneRegistration(int set, int fd, EdgeRegistration readiness, boost::asio::io_context* loop, EdgeReactor* sockets)
      : set_(set), fd_(fd), readiness_(std::move(readiness)), loop_(loop), sockets_(sockets) {}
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
  // The descriptor's readiness and event data in the loop's set; its
  // pending waits end with it.
  EdgeRegistration readiness_;
  boost::asio::io_context* const loop_;  // the loop whose set holds it
  EdgeReactor* const sockets_;
  std::mutex mutex_;
  int waits_ = 0;
  bool in_set_ = false;
  bool withdrawn_ = false;
  std::uint64_t kept_ = 0;  // counts the leaves that kept the place
};

}  // namespace vexa::net
