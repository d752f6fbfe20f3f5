// How a relayed connection ends: whichever way the connection's task
// finishes, both of its sides are closed and its record leaves the tracker.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "net/tcp_conn.hpp"
#include "tunnel/tcp_path.hpp"
#include "tunnel_fixture.hpp"

namespace vexa::tunnel {
namespace {

using namespace test;
using Tcp = boost::asio::ip::tcp;

class RelayEndTest : public TunnelTest {};

// The task is aborted in the middle of its relay.
TEST_F(RelayEndTest, AbortedConnectionTaskClosesBothSidesAndLeavesTheTracker) {
  std::atomic<bool> server_saw_end{false};
  Server server([&](int fd) {
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    server_saw_end = true;
  });
  EnginePtr engine = make_engine({match_to("DIRECT")});
  const std::shared_ptr<const EngineParts> parts(engine, &engine->parts());
  // The inbound only lends its metadata; the task serves a connection of
  // the test's own.
  auto& in = inbound(engine, to_loopback(server.port()));
  const constant::Metadata md =
      in.metadata_for(constant::NetworkKind::Tcp, {base::IpAddr::v4(127, 0, 0, 1), 40000}, in.tcp_port());
  Tcp::acceptor acceptor(t.context(), Tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  Client client(acceptor.local_endpoint().port());
  io::StreamConnPtr accepted = net::RuntimeTcpConn::create(acceptor.accept(), false);

  io::TaskHandle task = t.runtime().spawn(tcp_connection_task(std::move(accepted), md, parts, nullptr));
  ASSERT_TRUE(eventually([&] { return tracked_from(in.tcp_port()).size() == 1; }, 10s));
  client.send("relayed");
  ASSERT_TRUE(eventually([&] { return tracked_from(in.tcp_port())[0]->upload.load() == 7; }, 10s));

  task.abort();
  EXPECT_TRUE(eventually([&] { return task.finished(); }, 10s));
  EXPECT_TRUE(eventually([&] { return tracked_from(in.tcp_port()).empty(); }, 10s));
  EXPECT_TRUE(client.closed_by_peer());
  EXPECT_TRUE(eventually([&] { return server_saw_end.load(); }, 10s));
}

// The relay ends by an exception (the outbound's write throws): the record
// and both sockets still go.
TEST_F(RelayEndTest, RelayEndedByAnExceptionClosesBothSidesAndLeavesTheTracker) {
  std::atomic<bool> server_saw_end{false};
  Server server([&](int fd) {
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    server_saw_end = true;
  });
  dialer->throw_on_write();
  EnginePtr engine = make_engine({match_to("DIRECT")});
  auto& in = inbound(engine, to_loopback(server.port()));
  Client client(in.tcp_port());
  ASSERT_TRUE(eventually([&] { return tracked_from(in.tcp_port()).size() == 1; }, 10s));
  client.send("relayed");
  EXPECT_TRUE(eventually([&] { return tracked_from(in.tcp_port()).empty(); }, 10s));
  EXPECT_TRUE(client.closed_by_peer());
  EXPECT_TRUE(eventually([&] { return server_saw_end.load(); }, 10s));
}

}  // namespace
}  // namespace vexa::tunnel
