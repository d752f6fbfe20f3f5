// Mieru links, one proxy per port.
#include "convert/scheme_mieru.hpp"

#include <gtest/gtest.h>

#include "scheme_links.hpp"

namespace vexa::convert {
namespace {

using testing::check_link_cases;
using testing::convert_link_list;

TEST(SchemeMieru, PortsAndProtocols) {
  // Ports and protocols pair up by position: 2000-2010 goes with TCP and 3000 with UDP, giving two
  // proxies. A range is stored as port-range text, a single port as port. Two ports with one
  // protocol give nothing at all, and neither does a link without ports or one with the mieru
  // scheme. A missing password becomes an empty one.
  check_link_cases({
      {"mierus://u:p@h?port=2000-2010&protocol=TCP&port=3000&protocol=UDP&multiplexing=MULTIPLEXING_HIGH#m",
       "{multiplexing: \"MULTIPLEXING_HIGH\", name: m:2000-2010/TCP, password: p, port-range: \"2000-2010\", "
       "server: \"h\", transport: \"TCP\", type: \"mieru\", udp: true, username: u}\n{multiplexing: "
       "\"MULTIPLEXING_HIGH\", name: m:3000/UDP, password: p, port: 3000, server: \"h\", transport: "
       "\"UDP\", type: \"mieru\", udp: true, username: u}"},
      // the profile names links without a fragment, else the host; a port
      // that is no number drops that one proxy
      {"mierus://u@h?profile=default&port=x&protocol=TCP&port=1&protocol=TCP",
       "{name: default:1/TCP, password: , port: 1, server: \"h\", transport: \"TCP\", type: \"mieru\", "
       "udp: true, username: u}"},
      {"mierus://u@h?port=1&protocol=TCP",
       "{name: h:1/TCP, password: , port: 1, server: \"h\", transport: \"TCP\", type: \"mieru\", udp: "
       "true, username: u}"},
      {"mierus://u@h?port=1&port=2&protocol=TCP#m", ""},
      {"mierus://u@h#m", ""},
      {"mieru://u@h?port=1&protocol=TCP#m", ""},
  });
  const auto ints = convert_link_list({"mierus://u@h?port=3000&protocol=UDP"});
  // Stops the test before front() could run on an empty list.
  ASSERT_EQ(ints.size(), 1u);
  // describe() prints an integer and a number kept as text alike, so the tables above cannot tell
  // them apart; the kind is checked directly.
  EXPECT_EQ(find(ints.front(), "port")->kind(), ConvKind::Int);
}

}  // namespace
}  // namespace vexa::convert
