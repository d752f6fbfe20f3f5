// Absolute paths of the build and source trees that tests and benchmarks
// need; each target defines the ones it uses (vexa_build_paths in CMake).
#pragma once

namespace vexa::build_paths {

extern const char vexa_binary[];     // the daemon just built
extern const char emulator[];        // the target's emulator, empty on the host
extern const char source_dir[];      // the source tree
extern const char sniff_data_dir[];  // captured traffic for the sniffer tests
extern const char crypto_data_dir[];  // published test vectors and oracle outputs
extern const char example_config[];  // examples/config.yaml
extern const char bench_ss_server[];  // the Shadowsocks server the client benchmarks measure against
extern const char bench_ssr_server[];  // the ShadowsocksR server the client benchmarks measure against
extern const char bench_anytls_server[];  // the AnyTLS and Trojan server on the own TLS engine
extern const char mux_pair_binary[];  // our side of bench-mux's comparison with the Go multiplexers

}  // namespace vexa::build_paths
