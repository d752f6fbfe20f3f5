// Per-thread caches that stay safe to reach while their thread exits.
//
// A thread_local with a destructor can be reached again after it has been
// destroyed, by code the exiting thread still runs (other thread_locals'
// destructors, objects released last). thread_cache<T>() answers null from
// the moment T's teardown begins, so that such late callers take their
// process-wide path instead.
#pragma once

namespace vexa::base {

template <class T>
T* thread_cache() {
  // Both trivially destructible: they stay readable during the whole exit.
  static thread_local T* current = nullptr;
  static thread_local bool destroyed = false;
  if (current) return current;
  if (destroyed) return nullptr;
  struct Holder {
    T value;
    Holder() { current = &value; }
    ~Holder() {
      current = nullptr;
      destroyed = true;
    }
  };
  thread_local Holder holder;
  return &holder.value;
}

}  // namespace vexa::base
