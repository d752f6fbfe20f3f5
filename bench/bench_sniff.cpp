// Cost of the sniffers on bytes real clients send (tests/data/sniff),
// against what the dispatcher already pays for the same bytes:
//
//   ClientHello (curl, openssl) and HTTP head: ns per sniff vs ns per copy
//   of the same bytes out of the read-ahead buffer (the peek the dispatcher
//   hands to a sniffer);
//   QUIC Initial (gtlsclient, 1200 bytes): us per packet read (keys derived
//   from the packet, header protection, open, frames, ClientHello) vs one
//   bare AES-128-GCM open of the same payload with keys derived beforehand.
//
// Heap allocations per sniff are counted too (only the result may
// allocate). Each figure is the best of several rounds. The last lines are
// the ratios as "<metric>: <value>".
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "counting_new.hpp"
#include "sniffer/http.hpp"
#include "sniffer/quic_initial.hpp"
#include "sniffer/tls.hpp"
#include "build_paths.hpp"

namespace {

using vexa::bench::g_allocations;
using vexa::base::Bytes;
using vexa::base::ConstByteSpan;

Bytes data_file(const char* name) {
  std::string path = vexa::build_paths::sniff_data_dir;
  path.append("/").append(name);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "bench-sniff: missing %s\n", path.c_str());
    std::exit(1);
  }
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct Cost {
  double ns;
  double allocations;
};

// Best ns per call of each function over rounds of `iterations` calls, and
// allocations per call. The two are measured in alternation, so that a busy
// machine slows both alike.
std::pair<Cost, Cost> measure_pair(const std::function<void()>& a, const std::function<void()>& b, int iterations) {
  Cost best[2] = {{1e30, 0}, {1e30, 0}};
  const std::function<void()>* calls[2] = {&a, &b};
  for (int round = 0; round < 25; ++round) {
    for (int k = 0; k < 2; ++k) {
      const std::uint64_t a0 = g_allocations.load();
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < iterations; ++i) (*calls[k])();
      const auto t1 = std::chrono::steady_clock::now();
      best[k].allocations = static_cast<double>(g_allocations.load() - a0) / iterations;
      best[k].ns = std::min(best[k].ns, std::chrono::duration<double, std::nano>(t1 - t0).count() / iterations);
    }
  }
  return {best[0], best[1]};
}

}  // namespace

int main() {
  struct Stream {
    const char* name;
    const char* file;
    vexa::sniffer::SniffResult (*sniff)(ConstByteSpan);
  };
  const Stream streams[] = {
      {"curl_client_hello", "curl_client_hello.bin", vexa::sniffer::sniff_tls},
      {"openssl_client_hello", "openssl_client_hello.bin", vexa::sniffer::sniff_tls},
      {"http_head", "curl_http_head.bin", vexa::sniffer::sniff_http},
  };
  std::vector<std::pair<std::string, double>> ratios;
  for (const auto& s : streams) {
    const Bytes data = data_file(s.file);
    // The dispatcher's peek: a copy of the buffered bytes.
    const auto [sniff, copy] = measure_pair(
        [&] {
          auto r = s.sniff(ConstByteSpan(data));
          benchmark::DoNotOptimize(r);
          if (!r) std::abort();
        },
        [&] {
          Bytes c(data.begin(), data.end());
          benchmark::DoNotOptimize(c.data());
        },
        100000);
    std::printf("%-22s %4zu bytes: sniff %7.1f ns (%.2f allocations), copy %6.1f ns\n", s.name, data.size(), sniff.ns,
                sniff.allocations, copy.ns);
    ratios.emplace_back(std::string(s.name) + "_sniff_over_copy", sniff.ns / copy.ns);
    ratios.emplace_back(std::string(s.name) + "_allocations_per_sniff", sniff.allocations);
  }

  const Bytes initial = data_file("gtlsclient_initial_v1.bin");
  // The bare open: a key set up, then the payload after the header with a
  // 4-byte packet number opened (the work is the same whether the tag
  // verifies, so any key serves).
  const std::size_t dcid_len = initial[5];
  const std::size_t header = 6 + dcid_len + 1 + initial[6 + dcid_len] + 1 + 2 + 4;
  const ConstByteSpan aad = ConstByteSpan(initial).first(header);
  const ConstByteSpan sealed = ConstByteSpan(initial).subspan(header);
  const std::array<std::uint8_t, 16> key{1, 2, 3};
  const std::array<std::uint8_t, 12> nonce{4, 5, 6};
  EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes plain(sealed.size() - 16);
  const auto bare_open = [&] {
    int len = 0;
    auto* tag = const_cast<std::uint8_t*>(sealed.data() + plain.size());
    const bool ok = EVP_DecryptInit_ex2(ctx, gcm, key.data(), nonce.data(), nullptr) == 1 &&
                    EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
                    EVP_DecryptUpdate(ctx, plain.data(), &len, sealed.data(), static_cast<int>(plain.size())) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
                    EVP_DecryptFinal_ex(ctx, plain.data() + len, &len) == 1;
    benchmark::DoNotOptimize(ok);
  };
  const auto [quic, open] = measure_pair(
      [&] {
        vexa::sniffer::QuicClientHelloReader reader;
        if (reader.feed(initial) != vexa::sniffer::QuicClientHelloReader::Step::Found) std::abort();
      },
      bare_open, 5000);
  std::printf("quic_initial %zu bytes: read %.2f us, bare AES-128-GCM open %.2f us\n", initial.size(), quic.ns / 1000,
              open.ns / 1000);
  ratios.emplace_back("quic_initial_read_over_open", quic.ns / open.ns);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(gcm);
  for (const auto& [name, value] : ratios) std::printf("%s: %.2f\n", name.c_str(), value);
  return 0;
}
