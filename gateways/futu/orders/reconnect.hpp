// Catching up after the broker connection comes back.
#pragma once

#include <pybind11/pybind11.h>

namespace brokerlink {
namespace py = pybind11;

/// Wraps the reconnect hook of a trade context just made: the client's own hook (which unlocks
/// again and subscribes the account pushes again) runs first, then the gateway reports a refused
/// unlock and catches up with reconcile(). GIL must be held.
void wrap_reconnect_hook(py::handle self, py::handle trd_ctx);

/// Puts back the context's own reconnect hook when it is still the gateway's wrapper of it, so
/// a context that outlives its closed gateway no longer keeps the gateway alive. GIL must be
/// held.
void unwrap_reconnect_hook(py::handle self, py::handle trd_ctx);

}  // namespace brokerlink
