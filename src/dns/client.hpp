// The interface every upstream nameserver implements: plain UDP/TCP, TLS,
// HTTPS, the system's resolvers, fixed response codes and the wrappers that
// filter or decorate another client.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "dns/message.hpp"
#include "io/conn.hpp"

namespace vexa::dns {

// A boxed error object: a base::BaseError for transport failures and this
// component's messages, a CodecError for encode and decode failures, or
// whatever a dialer reported, unchanged.
using Error = base::ErrorPtr;

template <class T>
using DnsResult = std::expected<T, Error>;

inline Error box_error(base::BaseError e) { return std::make_shared<base::BaseError>(std::move(e)); }
inline Error box_error(CodecError e) { return std::make_shared<CodecError>(e); }
inline std::unexpected<Error> fail_with(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail_with(base::BaseError e) { return fail_with(box_error(std::move(e))); }
inline std::unexpected<Error> fail_with(CodecError e) { return fail_with(box_error(e)); }

// Shared by many tasks at once; callers hold it by shared pointer.
class DnsClient {
 public:
  virtual ~DnsClient() = default;
  // Sends one query and yields the decoded answer. The query must outlive
  // the returned task.
  virtual io::Task<DnsResult<Message>> exchange(const Message& query) = 0;
  // The upstream as logs and the controller show it.
  virtual std::string address() const = 0;
  // Drops cached or pooled connections; never fails.
  virtual void reset_connection() = 0;
};

using DnsClientPtr = std::shared_ptr<DnsClient>;

}  // namespace vexa::dns
