// A VLESS server on 127.0.0.1 for client tests, written from the wire
// tables alone: it shares only the TLS server engine, the wire layer and
// the socket helpers with the client it tests. Blocking sockets, a thread
// per direction.
//
// Over TLS 1.3 (the own engine, fed one record at a time so that a switch
// to raw copying leaves the following bytes on the socket) or plain TCP,
// it reads the request header and its addons, answers 00 00 (or what a
// fault option says) in front of its first bytes back, and relays:
// command 1 to a loopback TCP target, command 2 to a loopback UDP target
// as length-prefixed datagrams (plain, or each led by its port-first
// address when packetaddr is chosen), command 3 as XUDP frames (Mux.Cool
// frames of network UDP, each naming its loopback target; the replies Keep
// frames naming their source). With the flow "xtls-rprx-vision" it
// is the server half of Vision: it removes the client's frames (checking
// the user id of the first), pads its own first bytes back by the same
// sender rules, watches both directions with its own TLS traffic filter
// and follows End and Direct both ways; after a Direct that direction is
// spliced between the sockets. What it saw is kept per session.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/worker_threads.hpp"

namespace vexa::testing {

enum class VlessUdpEncoding : std::uint8_t {
  Plain,       // u16 length, payload
  PacketAddr,  // u16 length, port-first address, payload
};

struct VlessServerOptions {
  std::array<std::uint8_t, 16> user_id{};  // base::parse_uuid makes one of a UUID text
  bool tls = true;                         // TLS 1.3 only; false: VLESS straight on TCP
  std::string cert_file{}, key_file{};     // PEM files of the server's chain and key
  VlessUdpEncoding udp = VlessUdpEncoding::Plain;

  // Faults, for the client's checks.
  std::uint8_t response_version = 0;
  std::vector<std::uint8_t> response_addons{};  // sent behind their length byte
  // Vision: the id in the server's first frame instead of the user's.
  std::optional<std::array<std::uint8_t, 16>> reply_user_id{};
  // Vision: the command of the server's first frame instead of the chosen one.
  std::optional<std::uint8_t> reply_first_command{};
  // Command 3: the status of the reply frames instead of 2 (Keep).
  std::optional<std::uint8_t> xudp_reply_status{};
};

struct VisionFrameSeen {
  std::uint8_t command = 0;
  std::size_t content = 0;
  std::size_t padding = 0;
  bool user_id = false;  // the frame was led by the 16-byte id
};

struct VlessDatagramSeen {
  std::string host;
  std::uint16_t port = 0;
  std::size_t payload = 0;
};

// One accepted connection as the server saw it (a snapshot).
struct VlessSession {
  std::string flow;
  std::vector<std::uint8_t> seed;
  int command = 0;
  std::string host;  // dotted IPv4, bracketless IPv6 or the name
  std::uint16_t port = 0;
  // Plaintext that came with the request header before any read of the
  // server's (Vision: the first frame sat in the header's record).
  std::size_t bytes_with_header = 0;
  std::vector<VisionFrameSeen> client_frames;
  std::vector<VisionFrameSeen> server_frames;
  std::vector<std::uint8_t> first_client_content;  // content of the client's first frame
  // "end" or "direct" once that direction stopped framing, else empty.
  std::string client_switch;
  std::string server_switch;
  std::uint64_t raw_from_client = 0;  // bytes read from the socket after the client's Direct
  std::uint64_t raw_to_client = 0;    // bytes written raw after the server's Direct
  std::uint64_t to_target = 0;
  std::uint64_t from_target = 0;
  std::vector<VlessDatagramSeen> datagrams;  // client to target
  // Command 3: the status of every frame the client sent, and the global
  // id its New frame carried (none when it had none).
  std::vector<std::uint8_t> xudp_statuses;
  std::optional<std::uint64_t> xudp_global_id;
  // What the server's filter concluded over both directions.
  bool filter_tls = false;
  bool filter_tls12_plus = false;
  bool filter_direct_ok = false;
  std::uint16_t filter_cipher = 0;
  bool finished = false;
};

class VlessServer {
 public:
  explicit VlessServer(VlessServerOptions options);
  ~VlessServer();
  VlessServer(const VlessServer&) = delete;
  VlessServer& operator=(const VlessServer&) = delete;

  // False when the certificate or key could not be loaded.
  bool ok() const { return listen_fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  std::vector<VlessSession> sessions() const;
  // Every request or frame found out of the format, and every refusal, one
  // text each: empty for a correct client.
  std::vector<std::string> problems() const;

  struct Conn;
  struct Engine;

 private:
  void accept_loop();
  void serve(int fd);
  void problem(std::string text);

  VlessServerOptions options_;
  std::shared_ptr<Engine> engine_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<VlessSession>> sessions_;
  std::vector<std::string> problems_;
  std::vector<int> open_fds_;
  std::thread accept_thread_;
  WorkerThreads workers_;
};

}  // namespace vexa::testing
