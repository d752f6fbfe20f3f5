// The XHTTP carrier's dial: the requests each mode opens on its HTTP/2
// connection(s), and the connection that carries the stream over them,
// either on connections of its own or on leases from the reuse pools.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "h2/xhttp/h2_conn.hpp"
#include "h2/xhttp/reuse.hpp"
#include "rt/rand.hpp"

namespace vexa::h2::xhttp {

// How one side's requests are shaped.
struct Side {
  std::string mode = {};  // upload side: "stream-one", "stream-up" or "packet-up"
  std::string host = {};
  std::string path = {};  // as configured; normalised here
  std::vector<Field> headers = {};
  std::string x_padding_bytes = {};
  bool no_grpc_header = false;
  std::int64_t sc_max_each_post_bytes = 0;  // packet-up's upload side
};

// The connection a side's requests go on. `hold` is what keeps it for this
// stream: a pool's lease, or none when the connection is this stream's
// alone (it then ends with the stream).
struct Leg {
  H2Conn conn = {};
  LeasePtr hold = {};
};

// The requests of the upload side's mode on the two legs (one connection
// twice without a download side of its own), their answers awaited where
// the mode wants them; the stream connection over them, reporting the
// upload leg's addresses.
io::Task<Result<io::StreamConnPtr>> open_stream(const Side& upload, Leg up, const Side& download, Leg down,
                                                rt::RuntimeRandPtr rand);

// A TCP (and TLS, when configured) stream to one server; its failure text
// starts with the server's address.
using Connect = std::function<io::Task<Result<io::StreamConnPtr>>()>;

// The download side apart from the upload one: its own requests and server.
struct DownloadSide {
  Side side;
  Connect connect;
};

// Without pools: HTTP/2 on `main` (already connected), and on a new
// connection to the download server when there is one.
io::Task<Result<io::StreamConnPtr>> dial_direct(io::StreamConnPtr main, const Side& upload,
                                                const DownloadSide* download, rt::RuntimeRandPtr rand);

// The pool's way to a new connection: `connect`, then the handshake; a
// failed connect reads "xhttp reuse dial: <its text>".
H2Dial pooled_dial(Connect connect);

// With pools: leases from the upload pool (and the download one, when the
// download side has its own); a stream that fails to open takes its
// connections out of their pools and is tried once more. An acquisition
// that fails ends it at once.
io::Task<Result<io::StreamConnPtr>> dial_pooled(ReuseManager& upload_pool, const Side& upload,
                                                ReuseManager* download_pool, const Side& download,
                                                rt::RuntimeRandPtr rand);

}  // namespace vexa::h2::xhttp
