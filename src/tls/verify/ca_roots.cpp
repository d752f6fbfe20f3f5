#include "tls/verify/ca_roots.hpp"

namespace vexa::tls::verify {

RootCertStorePtr CaRoots::default_store() const {
  std::call_once(default_once_,
                 [this] { default_ = std::make_shared<const RootCertStore>(load_default_root_store(sources_)); });
  return default_;
}

RootCertStorePtr CaRoots::current() const {
  if (RootCertStorePtr store = current_.get()) return store;
  // The first use installs the default; that does not count as a
  // replacement.
  RootCertStorePtr fallback = default_store();
  std::lock_guard lock(set_mutex_);
  if (RootCertStorePtr store = current_.get()) return store;
  current_.publish(fallback);
  return fallback;
}

void CaRoots::set(RootCertStorePtr store) {
  RootCertStorePtr previous;
  {
    std::lock_guard lock(set_mutex_);
    previous = current_.exchange(std::move(store));
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  // `previous` goes here, after both locks.
}

}  // namespace vexa::tls::verify
