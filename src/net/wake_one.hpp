// A listening socket shared by several event loops wakes one of them per
// incoming connection instead of all.
//
// Each loop holds a descriptor of the one socket in its own epoll set. Asio
// adds descriptors with EPOLLPRI, which the kernel refuses together with
// EPOLLEXCLUSIVE, and keeps no way to add one otherwise; without it every
// connection wakes every idle loop, all but one of which then find the
// queue empty. Here the descriptor is added again, exclusively, to the very
// set the loop's thread sleeps in: the flag does nothing for a set nested
// in another one (the kernel then wakes every nested set), so our own
// EdgeReactor cannot carry it. Asio's set and the descriptor's reactor
// state are reached through the two private members that hold them.
//
// The kernel wakes the loops in the order their registrations were made,
// so the first idle one would take nearly every connection, and the long
// ones (downloads) would pile up on a few loops while others stay idle. A
// loop that has just taken a connection therefore re-registers, which puts
// it behind every other.
//
// Asio takes the descriptor out of the set as it always does, through the
// same descriptor number; an owner that replaces that number first (to let
// the port go while an accept may still hold the socket) withdraws it
// before: otherwise the set would keep an entry for the socket, which stays
// open in the other loops, and that stale entry could take every wake-up.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <optional>

namespace vexa::net {

class WakeOneRegistration {
 public:
  // Re-registers `acceptor`'s descriptor (a listening socket its loop has
  // just registered, with no wait started yet) so that the kernel wakes one
  // loop per connection. Empty, and the registration left as Asio made it,
  // where the kernel or the loop cannot.
  static std::optional<WakeOneRegistration> take(boost::asio::ip::tcp::acceptor& acceptor);

  // Registers again, behind the other loops' registrations. Any thread,
  // but never together with withdraw(), nor after it.
  void requeue() const;

  // Takes the descriptor out of the loop's set; any thread. Pending waits
  // stay pending until their owner ends them.
  void withdraw() const;

 private:
  WakeOneRegistration(int set, int fd, void* state) : set_(set), fd_(fd), state_(state) {}
  // Deletes and adds the descriptor, exclusively; false (and registered as
  // Asio made it) where the kernel refuses the flag.
  bool add_again() const;
  int set_;
  int fd_;
  void* state_;  // Asio's reactor state of the descriptor, which its events carry
};

}  // namespace vexa::net
