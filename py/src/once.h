// Process-wide host objects that are created on first use and kept until the
// process ends (the exception type, the `Mapping` type, NumPy's interface
// table).
//
// The first creation runs once: the calling thread gives up the interpreter
// lock while it waits for the guard, and takes the lock back to create the
// object. A thread that finds another one creating the object therefore waits
// without the lock (the creator may need the lock to finish, for example when
// an import runs host code) and then uses the same object.
#pragma once

#include "python.h"

#include <atomic>
#include <mutex>

namespace zarnet_py {

template <class T>
class OnceCell {
 public:
  // The cached pointer, made by `make()` on the first call. `make` runs with
  // the interpreter lock held and returns a non-null pointer or throws; after
  // a throw the cell stays empty and a later call tries again.
  template <class F>
  T* get(F&& make) {
    if (T* p = ptr_.load(std::memory_order_acquire)) return p;
    PyThreadState* ts = PyEval_SaveThread();
    std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
    try {
      lock.lock();
    } catch (...) {
      PyEval_RestoreThread(ts);  // never unwind without the interpreter lock
      throw;
    }
    // Every thread that waits for `mu_` has released the interpreter lock,
    // so taking it back here cannot deadlock with them.
    PyEval_RestoreThread(ts);
    T* p = ptr_.load(std::memory_order_acquire);
    if (p == nullptr) {
      p = make();
      ptr_.store(p, std::memory_order_release);
    }
    return p;
  }

  T* peek() const noexcept { return ptr_.load(std::memory_order_acquire); }

 private:
  std::atomic<T*> ptr_{nullptr};
  std::mutex mu_;
};

}  // namespace zarnet_py
