// A mutex lock taken without ever waiting for the mutex while holding the GIL: a thread that
// holds the mutex may itself be waiting for the GIL to finish its (Python-free) section.
#pragma once

#include <pybind11/pybind11.h>

#include <mutex>

namespace brokerlink {

/// Locks `mutex` for its lifetime; when the mutex is taken, waits for it with the GIL released.
/// GIL must be held on construction.
class GilFreeLock {
 public:
  explicit GilFreeLock(std::mutex& mutex) : lock_(mutex, std::try_to_lock) {
    if (!lock_.owns_lock()) {
      pybind11::gil_scoped_release released;
      lock_.lock();
    }
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace brokerlink
