// A ShadowsocksR server on 127.0.0.1 for tests, TCP and UDP on one port
// number, written from the wire description alone (it shares only the
// primitives of src/crypto with the client it tests). TCP layers, from the
// socket up: the obfs plugin's server half ("plain"; "http_simple" and
// "http_post": the request head read and its path bytes taken as the first
// stream bytes, an answer head in front of the first reply; "random_head":
// the client's checksummed head checked and answered with one of its own;
// "tls1.2_ticket_auth" and "tls1.2_ticket_fastauth": the ClientHello's tag
// checked, a ServerHello with both tags, the client's finish checked, then
// application-data records), the stream cipher (an IV each way), the
// protocol's server half ("origin", "auth_sha1_v4", "auth_aes128_md5",
// "auth_aes128_sha1", "auth_chain_a", "auth_chain_b": the client's
// authentication header decoded and checked, frames both ways, auth_chain's
// first reply packet with its two extra bytes), then the SOCKS5 address of
// the destination, which must be on loopback; the stream is relayed to it.
// UDP: per datagram an IV and the cipher, the protocol's datagram form, the
// SOCKS5 address; sent to the loopback destination, answers sent back with
// their source. A fault option makes the server answer wrongly in one
// way. What the server saw is kept for the client's checks; what it found
// out of the format is kept as text.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vexa::testing {

class BlockingCarrier;
class Server;

// One way for the server to answer wrongly, for the client's checks.
enum class SsrFault : std::uint8_t {
  None,
  HttpHeadSplit,  // the http answer head in two sends, its empty line in the second
  TlsShortHello,  // 75 bytes instead of the ServerHello
  TlsHelloTag,    // the ServerHello's first tag with one bit flipped
  TlsRecordHead,  // the first reply record headed 17 03 01
  FrameCheck,     // the first reply frame's checksum or MAC with one bit flipped
  DatagramCheck,  // every reply datagram's MAC or check byte with one bit flipped
};

struct SsrServerOptions {
  std::string cipher = "none";  // "none" or a stream cipher name in any case
  std::string password{};
  std::string obfs = "plain";
  std::string protocol = "origin";
  // "<user id>:<key>" for the auth_aes128 and auth_chain plugins: a header
  // naming that user id is checked with that key's user key; any other
  // user id with the password's key (a client without a parameter).
  std::string protocol_param{};
  SsrFault fault = SsrFault::None;
};

// One TCP connection as the server saw it; published when the destination
// address has been read and again when the connection ends.
struct SsrTcpSession {
  std::vector<std::uint8_t> client_iv;
  // http_simple / http_post: the request up to and with its empty line, and
  // how many stream bytes its path carried.
  std::string http_request;
  std::size_t http_path_bytes = 0;
  // random_head: the length of the client's head packet.
  std::size_t random_head_len = 0;
  // tls1.2: the server name (empty for none), the ticket's length, and the
  // longest application-data record the client sent.
  std::string tls_server_name;
  std::size_t tls_ticket_len = 0;
  std::size_t tls_max_record = 0;
  std::size_t tls_records = 0;
  // The authentication header of the framed protocols.
  std::uint32_t user_id = 0;
  std::array<std::uint8_t, 4> client_id{};
  std::uint32_t connection_id = 0;
  std::uint32_t timestamp = 0;
  std::uint16_t overhead = 0;      // auth_chain's header field
  std::size_t header_payload = 0;  // data bytes the header's packet carried
  // The destination and the bytes relayed each way.
  std::string host;
  std::uint16_t port = 0;
  std::uint64_t upstream = 0;
  std::uint64_t downstream = 0;
  bool ended = false;
};

struct SsrDatagram {
  std::string host;
  std::uint16_t port = 0;
  std::size_t payload = 0;
  std::uint32_t user_id = 0;  // auth_aes128, auth_chain
};

class SsrServer {
 public:
  // Throws for an unknown cipher, obfs or protocol name.
  explicit SsrServer(SsrServerOptions options);
  ~SsrServer();
  SsrServer(const SsrServer&) = delete;
  SsrServer& operator=(const SsrServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The cipher key the server derived from the password.
  const std::vector<std::uint8_t>& key() const { return key_; }
  std::vector<SsrTcpSession> sessions() const;
  std::vector<SsrDatagram> datagrams() const;
  // Every connection or datagram the server refused or found out of the
  // format ("auth_chain header check failed", ...): empty for a correct
  // client.
  std::vector<std::string> problems() const;

  struct Config;
  struct UdpPeer;

 private:
  void serve(int fd);
  void serve_stack(int fd);
  void relay(BlockingCarrier& c, const std::vector<std::uint8_t>& early, SsrTcpSession& seen);
  // The target's bytes on their way down, as pieces handed from each
  // thread to the next in order through one queue between each two; a
  // piece carries the payload count it was read with.
  class DownLine {
   public:
    // Sized like the room a busy reader takes, so the server's own reads
    // and sends are not what a fast client waits on.
    static constexpr std::size_t kRead = 262144;
    // At most this many pieces are read and not yet sent.
    static constexpr std::size_t kPieces = 6;
    using Piece = std::pair<std::vector<std::uint8_t>, std::size_t>;

    explicit DownLine(std::size_t queues) : queues_(queues) {}
    // An empty buffer to read into, once fewer than kPieces are on their
    // way; none once the line has failed.
    std::optional<std::vector<std::uint8_t>> room();
    void put(std::size_t queue, Piece piece);
    // The next piece of `queue`, waiting for one; false once none will
    // come (its feeder done, or the line failed).
    bool take(std::size_t queue, Piece& piece);
    // `queue`'s feeder puts no more.
    void done(std::size_t queue);
    // A piece is sent; its buffer is for a later read.
    void sent(std::vector<std::uint8_t> buffer);
    void fail();
    bool failed();

   private:
    struct Queue {
      std::deque<Piece> pieces;
      bool done = false;
      std::condition_variable changed;
    };
    std::mutex mutex_;
    std::vector<Queue> queues_;
    std::condition_variable room_changed_;
    std::vector<std::vector<std::uint8_t>> spare_;
    std::size_t on_the_way_ = 0;
    bool failed_ = false;
  };
  // Reads `target` into the line's first queue until it ends, the server
  // stops or the line fails.
  void read_down(int target, DownLine& line);
  void udp_loop();
  void udp_from_client();
  void udp_from_target(UdpPeer& peer);
  std::size_t publish(const SsrTcpSession& seen, std::size_t index);
  void problem(std::string text);

  std::shared_ptr<const Config> config_;
  std::vector<std::uint8_t> key_;
  std::uint16_t port_ = 0;
  int udp_fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<SsrTcpSession> sessions_;
  std::vector<SsrDatagram> datagrams_;
  std::vector<std::string> problems_;
  std::set<int> open_fds_;  // shut down when the server stops, so no connection outlives it
  std::map<std::string, std::unique_ptr<UdpPeer>> udp_peers_;  // by the client's address
  std::unique_ptr<Server> server_;
  std::thread udp_thread_;
};

}  // namespace vexa::testing
