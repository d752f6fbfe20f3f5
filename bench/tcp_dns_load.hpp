// A TCP load generator for DNS servers, for a server that closes a
// connection after a number of queries as much as for one that keeps it:
// each connection keeps `window` queries in flight, sends at most
// `per_connection` of them and, once all are answered (or the server has
// closed it), connects again. The same client runs against every server.
// (dnsperf's num-queries-per-conn does the same in principle, but now and
// then lost its socket with "Bad file descriptor" when the server closed
// first.)
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "dns/message.hpp"
#include "loopback_sockets.hpp"

namespace vexa::bench::dns {

struct TcpLoad {
  unsigned threads = 1;
  unsigned connections = 1;  // in all, spread over the threads
  unsigned window = 25;      // queries in flight per connection
  unsigned per_connection = 128;
  std::chrono::seconds duration{10};
};

struct TcpLoadRun {
  double qps = 0;
  double mean_latency_s = 0;
  double answered = 0;
  double lost = 0;  // sent on a connection that ended before answering them
  double connects = 0;
  bool ok = false;
};

namespace detail {

struct TcpTally {
  double answered = 0, lost = 0, connects = 0, latency_s = 0;
};

// The framed query for `name` with the given ID.
inline void append_query(std::vector<std::uint8_t>& out, const std::string& name, std::uint16_t id) {
  vexa::dns::Message m;
  m.header.id = id;
  m.header.rd = true;
  m.questions.push_back(vexa::dns::Question{name, vexa::dns::rr::kA, vexa::dns::rr::kClassIN});
  const auto wire = vexa::dns::encode_message(m);
  if (!wire) return;
  out.push_back(static_cast<std::uint8_t>(wire->size() >> 8));
  out.push_back(static_cast<std::uint8_t>(wire->size() & 0xFF));
  out.insert(out.end(), wire->begin(), wire->end());
}

inline void tcp_load_thread(std::uint16_t port, const std::vector<std::vector<std::uint8_t>>& frames, unsigned first,
                            unsigned count, const TcpLoad& o, std::chrono::steady_clock::time_point until,
                            TcpTally& tally) {
  using Clock = std::chrono::steady_clock;
  struct Conn {
    int fd = -1;
    unsigned sent = 0, answered = 0;
    std::vector<std::uint8_t> in;
    std::vector<Clock::time_point> at;
  };
  std::vector<Conn> conns(count);
  std::vector<pollfd> polled;
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  std::size_t next = first;
  const auto drop = [&](Conn& c, bool lost) {
    if (lost) tally.lost += c.sent - c.answered;
    ::close(c.fd);
    c.fd = -1;
  };
  while (Clock::now() < until) {
    polled.clear();
    for (unsigned i = 0; i < count; ++i) {
      Conn& c = conns[i];
      if (c.fd < 0) {
        c.fd = connect_from(2 + static_cast<int>((first + i) % 250), port);
        tally.connects += 1;
        c.sent = c.answered = 0;
        c.in.clear();
        c.at.assign(o.per_connection, {});
        if (c.fd < 0) continue;
      }
      out.clear();
      const auto now = Clock::now();
      while (c.sent - c.answered < o.window && c.sent < o.per_connection) {
        const auto& frame = frames[next++ % frames.size()];
        out.insert(out.end(), frame.begin(), frame.end());
        // The ID is the query's place on its connection.
        out[out.size() - frame.size() + 2] = static_cast<std::uint8_t>(c.sent >> 8);
        out[out.size() - frame.size() + 3] = static_cast<std::uint8_t>(c.sent & 0xFF);
        c.at[c.sent++] = now;
      }
      if (!out.empty() && !write_all(c.fd, out.data(), out.size())) {
        drop(c, true);
        continue;
      }
      polled.push_back(pollfd{c.fd, POLLIN, 0});
    }
    if (polled.empty() || ::poll(polled.data(), polled.size(), 50) <= 0) continue;
    for (const pollfd& p : polled) {
      if (p.revents == 0) continue;
      Conn* c = nullptr;
      for (Conn& k : conns)
        if (k.fd == p.fd) c = &k;
      if (!c) continue;
      const ssize_t n = ::recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) {
        drop(*c, true);
        continue;
      }
      c->in.insert(c->in.end(), buf, buf + n);
      const auto now = Clock::now();
      std::size_t at = 0;
      while (c->in.size() - at >= 2) {
        const std::size_t len = (static_cast<std::size_t>(c->in[at]) << 8) | c->in[at + 1];
        if (c->in.size() - at < 2 + len) break;
        if (len >= 2) {
          const unsigned id = (static_cast<unsigned>(c->in[at + 2]) << 8) | c->in[at + 3];
          if (id < c->sent) tally.latency_s += std::chrono::duration<double>(now - c->at[id]).count();
        }
        c->answered += 1;
        tally.answered += 1;
        at += 2 + len;
      }
      c->in.erase(c->in.begin(), c->in.begin() + static_cast<std::ptrdiff_t>(at));
      if (c->answered >= o.per_connection) drop(*c, false);
    }
  }
  for (Conn& c : conns)
    if (c.fd >= 0) ::close(c.fd);
}

}  // namespace detail

inline TcpLoadRun tcp_dns_load(std::uint16_t port, const std::vector<std::string>& names, const TcpLoad& o) {
  std::vector<std::vector<std::uint8_t>> frames;
  for (const auto& n : names) {
    frames.emplace_back();
    detail::append_query(frames.back(), n, 0);
  }
  TcpLoadRun run;
  if (frames.empty() || o.threads == 0 || o.connections == 0) return run;
  std::vector<detail::TcpTally> tallies(o.threads);
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + o.duration;
  for (unsigned t = 0; t < o.threads; ++t) {
    const unsigned first = t * o.connections / o.threads;
    const unsigned count = (t + 1) * o.connections / o.threads - first;
    threads.emplace_back(
        [&, t, first, count] { detail::tcp_load_thread(port, frames, first, count, o, until, tallies[t]); });
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  detail::TcpTally all;
  for (const auto& t : tallies) {
    all.answered += t.answered;
    all.lost += t.lost;
    all.connects += t.connects;
    all.latency_s += t.latency_s;
  }
  run.answered = all.answered;
  run.lost = all.lost;
  run.connects = all.connects;
  run.qps = elapsed > 0 ? all.answered / elapsed : 0;
  run.mean_latency_s = all.answered > 0 ? all.latency_s / all.answered : 0;
  run.ok = all.answered > 0;
  return run;
}

}  // namespace vexa::bench::dns
