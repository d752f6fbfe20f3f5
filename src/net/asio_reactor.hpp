// What the event loops' own reactor keeps private and our socket
// registrations need: the epoll set a loop's thread sleeps in.
//
// Asio offers no way to add a descriptor to that set with flags or event
// data of our choosing (an exclusive listener, an edge-triggered socket
// that is never re-armed). Its private members are named through an
// explicit instantiation, where access is not checked.
#pragma once

#include <boost/asio/execution_context.hpp>

namespace vexa::net {

// Reaches a private member: `member(Tag{})` gives the pointer to it once
// one translation unit instantiates PrivateMember<Tag, &Class::member>.
template <class Tag, typename Tag::type kMember>
struct PrivateMember {
  friend typename Tag::type member(Tag) { return kMember; }
};

// The epoll descriptor of `context`'s reactor, made and started (the loop
// then runs it) on first use; -1 where
// Asio is built on another reactor than epoll.
int asio_epoll_set(boost::asio::execution_context& context);

}  // namespace vexa::net
