// The byte streams the in-test protocol servers read and write on their
// connection threads: a plain socket or TLS over it (OpenSSL's server side),
// blocking, with reads that give up when the server stops.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace vexa::testing {

// One layer of a server's stack: reads give some bytes (0 at the end or
// after a failure, whose text a layer that judged the bytes leaves in
// `error`), writes send all or fail.
class BlockingCarrier {
 public:
  explicit BlockingCarrier(int fd) : fd_(fd) {}
  virtual ~BlockingCarrier() = default;
  BlockingCarrier(const BlockingCarrier&) = delete;
  BlockingCarrier& operator=(const BlockingCarrier&) = delete;

  virtual std::size_t read_some(std::uint8_t* out, std::size_t n) = 0;
  virtual bool write(const std::uint8_t* data, std::size_t n) = 0;
  // Bytes taken off the socket already, which a poll on it would not show.
  virtual bool buffered() const = 0;
  virtual std::string error() const { return {}; }

  int fd() const { return fd_; }
  bool read_exact(std::uint8_t* out, std::size_t n);

 private:
  int fd_;
};

// Which of the carrier (when given) and the socket `other` (when not -1)
// have bytes to read, after a wait of up to 100 ms (so that a relay looks
// at its stop flag now and then). A carrier that holds bytes taken off its
// socket already answers at once.
struct Readable {
  bool carrier = false;
  bool other = false;
};
Readable wait_readable(const BlockingCarrier* c, int other);

// A server's TLS settings: the certificate chain and key of PEM files.
// Throws when they do not load.
std::shared_ptr<void> tls_server_context(const std::string& cert, const std::string& key);

// Over the accepted socket `fd` (its reads time out now and then, so that
// `stop` is looked at): TLS when `tls_context` is set, whose handshake
// must succeed (none otherwise), else the socket itself.
std::unique_ptr<BlockingCarrier> accept_carrier(int fd, const std::shared_ptr<void>& tls_context,
                                                const std::atomic<bool>& stop);

}  // namespace vexa::testing
