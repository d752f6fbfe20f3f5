// A Snell server on 127.0.0.1 for tests, written from the wire tables alone
// (it shares only the ciphers of src/crypto, and the chunk carrier of the
// other in-test servers, with the client it tests). Each direction is
// the Shadowsocks AEAD chunk stream under a 16-byte salt, keyed by
// Argon2id of the pre-shared key and the salt: version 1 ChaCha20-Poly1305
// under all 32 bytes, versions 2 and 3 AES-128-GCM under the first 16.
//
// A request header is one chunk: 01, the command, a client id (length and
// bytes), then for the TCP commands the host (length and text) and the
// big-endian port. The server answers 00 and relays to the target, which
// must be on loopback ("localhost" or a loopback address):
// - command 01 (versions 1 and 3): one request per connection; either
//   side's end is passed on as a half-close;
// - command 05 (version 2): the client's empty chunk ends its data, and the
//   server ends the response with an empty chunk of its own once the target
//   has closed; the next request header may then follow on the connection;
// - command 06 (version 3): UDP frames, one a chunk (01, the host as a
//   length and a name, or 00 04 and four address bytes, or 00 06 and
//   sixteen, the port, the payload), each sent from a socket of the
//   conversation's own; every answer comes back as chunks of 04, the
//   source address and port and at most 16376 payload bytes (a longer
//   datagram is cut into several). A frame has no length of its own: one
//   longer than a chunk holds arrives cut in two, and the second piece is
//   noted as a frame out of the format.
// A command the server's version does not carry is noted as a problem;
// 06 on a version other than 3 and unknown commands get the
// unsupported-command reply.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/buffer.hpp"
#include "support/record_log.hpp"

namespace vexa::testing {

class AeadCarrier;
class Server;

// How the server answers a request header.
enum class SnellAnswer : std::uint8_t {
  Ok,           // 00, then the relay
  Error,        // 02, the code, the message's length and the message; then the server closes
  Unsupported,  // the single byte 01, which is no reply a client knows; then the server closes
};

struct SnellServerOptions {
  int version = 2;  // 1 to 3: picks the cipher and the commands expected
  std::string psk{};
  SnellAnswer answer = SnellAnswer::Ok;
  std::uint8_t error_code = 0;  // for SnellAnswer::Error
  std::string error_message{};  // for SnellAnswer::Error, at most 255 bytes
  // The reply byte goes in front of the first chunk of response data (TCP)
  // or of the first answer (UDP) instead of in a chunk of its own.
  bool reply_with_data = false;
};

struct SnellRequest {
  std::size_t connection = 0;  // the TCP connection's place in accept order, 0 first
  std::size_t index = 0;       // the request's place on its connection, 0 first
  std::string header;          // the header's bytes, request data after it in its chunk left out
  std::uint8_t command = 0;
  std::string client_id;
  std::string host;  // the header's text as sent
  std::uint16_t port = 0;
  bool header_alone = true;      // the header filled its chunk; request data came in later chunks
  std::size_t bytes_in = 0;      // request data passed to the target
  std::size_t bytes_out = 0;     // response data passed back
  bool client_end_mark = false;  // the client ended its data with an empty chunk
  bool done = false;             // the server has finished with the request
};

struct SnellUdpFrame {
  std::size_t connection = 0;
  std::uint8_t host_kind = 0;  // 3 for a name, 4 for IPv4, 6 for IPv6
  std::string host;            // the name, or the address as text
  std::uint16_t port = 0;
  std::size_t payload = 0;
};

// The direction key for `salt` (Argon2id, t 3, m 8 KiB, p 1, 32 bytes):
// the whole tag for version 1, its first 16 bytes otherwise.
std::vector<std::uint8_t> snell_key(std::string_view psk, base::ConstByteSpan salt, int version);

class SnellServer {
 public:
  explicit SnellServer(SnellServerOptions options);
  ~SnellServer();
  SnellServer(const SnellServer&) = delete;
  SnellServer& operator=(const SnellServer&) = delete;

  std::uint16_t port() const;
  std::size_t connections() const { return connections_.load(); }
  std::vector<SnellRequest> requests() const { return requests_.entries(); }
  // How many request headers the connection of that place has carried.
  std::size_t requests_on(std::size_t connection) const;
  std::vector<SnellUdpFrame> udp_frames() const { return udp_frames_.entries(); }
  // Every request the server found out of the format, one text each
  // ("request: first byte 2", ...): empty for a correct client.
  std::vector<std::string> problems() const { return problems_.entries(); }

 private:
  void serve(int fd);
  // One request header off `c` (request data in its chunk into `early`);
  // false at the end of the connection or a fault.
  bool read_request(AeadCarrier& c, std::size_t connection, std::size_t index, SnellRequest& req,
                    std::vector<std::uint8_t>& early);
  // The configured error, or the unsupported-command reply, then the end.
  void answer_refusal(AeadCarrier& c, bool unsupported);
  // False when the connection cannot carry another request.
  bool relay_tcp(AeadCarrier& c, std::size_t slot, SnellRequest req, std::vector<std::uint8_t> early);
  void relay_udp(AeadCarrier& c, std::size_t connection);
  void problem(std::string text) { problems_.add(std::move(text)); }

  SnellServerOptions options_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  RecordLog<SnellRequest> requests_;
  RecordLog<SnellUdpFrame> udp_frames_;
  RecordLog<std::string> problems_;
  std::unique_ptr<Server> server_;
};

}  // namespace vexa::testing
