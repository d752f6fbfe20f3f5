// The CA roots every CA-based verifier of a process starts from: the
// default store, loaded once, and the current store, which a configuration
// apply replaces whole (its own certificates added to a copy of the
// default). Readers take a snapshot and keep it; the generation counts the
// replacements, so holders of cached configurations notice one.
//
// One object per process, owned by whoever runs the applies and lent to
// the connectors; nothing here is global.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/published.hpp"
#include "tls/verify/default_roots.hpp"
#include "tls/verify/root_store.hpp"

namespace vexa::tls::verify {

class CaRoots {
 public:
  explicit CaRoots(DefaultRootSources sources) : sources_(std::move(sources)) {}

  // The default store, loaded on the first call (file reads: call it from
  // blocking work before the connections need it).
  RootCertStorePtr default_store() const;

  // The current store: the default until something else is set.
  RootCertStorePtr current() const;

  // Makes `store` (or the default) current and counts one replacement.
  void set(RootCertStorePtr store);
  void reset() { set(default_store()); }

  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  DefaultRootSources sources_;
  mutable std::once_flag default_once_;
  mutable RootCertStorePtr default_;
  mutable std::mutex set_mutex_;  // orders a replacement with its count
  mutable base::Published<const RootCertStore> current_;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace vexa::tls::verify
