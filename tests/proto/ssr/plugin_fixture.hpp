// What the plugin tests share: the connection the vectors were made for
// (tests/data/ssr_protocol/make_vectors.py), the vectors by name, and a
// plugin made by name and put in that connection.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>

#include "proto/ssr/protocol.hpp"
#include "support/counting_rand.hpp"
#include "support/hex.hpp"
#include "support/manual_clock.hpp"

namespace vexa::build_paths {
extern const char ssr_protocol_data_dir[];
}

namespace vexa::proto::ssr::test {

inline base::Bytes counting_bytes(std::uint8_t first, std::size_t n) {
  base::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

inline base::Bytes text(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

inline const base::Bytes kKey = counting_bytes(0x10, 16);
// SOCKS5 127.0.0.1:80, then "GET /".
inline const base::Bytes kFirstWrite = {1, 127, 0, 0, 1, 0, 80, 'G', 'E', 'T', ' ', '/'};

// Draws `value` (within the bound) for every number, zeros for bytes.
class FixedRand final : public rt::RuntimeRand {
 public:
  explicit FixedRand(std::int64_t value) : value_(value) {}
  std::string debug() const override { return "FixedRand"; }
  void fill_bytes(base::ByteSpan out) override { std::fill(out.begin(), out.end(), 0); }
  std::int64_t intn(std::int64_t n) override { return std::min(value_, n - 1); }
  std::uint64_t next_u64() override { return 0; }
  double next_f64() override { return 0; }

 private:
  std::int64_t value_;
};

inline ConnectionIds vector_ids() { return ConnectionIds{counting_bytes(0xA0, 16), {1, 2, 3, 4}, 7}; }

inline base::Bytes vector(const std::string& name) {
  static const std::map<std::string, base::Bytes> all = [] {
    std::map<std::string, base::Bytes> m;
    std::ifstream in(std::string(build_paths::ssr_protocol_data_dir) + "/vectors.txt");
    for (std::string k, v; in >> k >> v;) m[k] = vexa::testing::hex(v);
    return m;
  }();
  auto it = all.find(name);
  EXPECT_NE(it, all.end()) << name;
  return it == all.end() ? base::Bytes{} : it->second;
}

// A plugin as the outbound makes it (the random source counting from 0),
// in the vectors' connection unless `attach` is false.
struct Made {
  vexa::testing::CountingRand rand;
  vexa::testing::ManualWallClock clock{1'700'000'000};
  ProtocolBase base;
  ProtocolPtr plugin;

  Made(std::string_view name, std::string param = "1234:x", bool attach = true)
      : base{.key = kKey, .param = std::move(param), .overhead = 0} {
    auto made = new_protocol(name, base, rand);
    EXPECT_TRUE(made) << name;
    if (made) plugin = std::move(*made);
    if (plugin && attach) plugin->attach(vector_ids());
  }
  base::Bytes write(base::ConstByteSpan data) { return plugin->encode_stream(data, rand, clock); }
};

// Every payload decoded from `wire` when it arrives cut at `cut`, the
// unconsumed bytes handed in again as a connection does; the error text
// of a refusal.
inline std::pair<base::Bytes, std::string> decode_cut(Protocol& plugin, base::ConstByteSpan wire, std::size_t cut) {
  base::Bytes out;
  base::Bytes pending;
  for (const base::ConstByteSpan part : {wire.first(cut), wire.subspan(cut)}) {
    pending.insert(pending.end(), part.begin(), part.end());
    auto used = plugin.decode_stream(out, pending);
    if (!used) return {out, used.error().message};
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(*used));
  }
  return {out, pending.empty() ? "" : "left " + std::to_string(pending.size())};
}

}  // namespace vexa::proto::ssr::test
