// One A question over UDP to a DNS listener on 127.0.0.1, as a stub
// resolver asks it. Binaries that include this link the DNS library.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "dns/message.hpp"

namespace vexa::testing {

// The first A record's address in the server's answer, or "no answer"
// (none within `wait_ms`, or one without an address).
inline std::string ask_a(std::uint16_t port, const std::string& name, int wait_ms = 5000) {
  dns::Message q;
  q.header.id = 0x2468;
  q.header.rd = true;
  q.questions.push_back({name + ".", dns::rr::kA, dns::rr::kClassIN});
  const auto wire = *dns::encode_message(q);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  std::uint8_t buf[1500];
  pollfd p{fd, POLLIN, 0};
  const auto n = ::poll(&p, 1, wait_ms) == 1 ? ::recv(fd, buf, sizeof buf, 0) : -1;
  ::close(fd);
  if (n <= 0) return "no answer";
  auto m = dns::decode_message(dns::ConstBytes(buf, static_cast<std::size_t>(n)));
  if (!m || m->answers.empty()) return "no answer";
  const auto ip = dns::record_ip(m->answers[0]);
  return ip ? ip->to_string() : "no answer";
}

}  // namespace vexa::testing
