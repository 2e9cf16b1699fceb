// Rounds of a gateway's catch-up: one at a time, and after a failed one the next on a retry
// timer of the gateway's own, with backoff, until a round succeeds.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace brokerlink {
namespace py = pybind11;

/// Runs `body` as one catch-up round of `self` and returns what it returns. `body` sets its
/// argument to true when the round failed (it returned None after a failure line, or an unlock
/// is still refused); a round that raises failed too. One round at a time per gateway: asked for
/// inside the running round (by a store's put, say) it returns None at once without a round;
/// asked for on another thread it waits for the running one first, but on the retry timer or in
/// the client's reconnect hook it does not wait (the timer leaves it to the running round; the
/// hook has the timer run one more round right after it). A round asked for by the framework or
/// a reconnect resets the retry schedule; after a failed round the next is due in 1, 2, 4 ... s
/// (at most 60 s, with jitter; the base, 1 s, is the gateway's `_catch_up_base_delay` when set,
/// for tests), later still when an unlock waits longer. GIL must be held.
py::object catch_up_round(py::handle self, const std::function<py::object(bool& failed)>& body);

/// Has the retry timer run a round soon, as after a failed one (the line says when), without a
/// reconnect: an order's answer was lost. A round running now runs once more after itself.
/// GIL must be held.
void catch_up_soon(py::handle self);

/// Marks the current thread as the client's reconnect hook while it lives.
class InReconnectHook {
 public:
  InReconnectHook();
  ~InReconnectHook();
  InReconnectHook(const InReconnectHook&) = delete;
  InReconnectHook& operator=(const InReconnectHook&) = delete;
};

/// Whether an unlock may be tried again now: none was refused, or the wait after the last
/// refusal is over.
bool unlock_due(py::handle self);
/// Counts a refused unlock: the next is due after the next backoff wait.
void count_refused_unlock(py::handle self);
/// An unlock succeeded: the next refusal waits the shortest time again.
void count_unlock(py::handle self);

/// Stops the retry timer for good: a pending round never runs, a running one is waited for
/// (unless it is the caller's), and no later round schedules another. GIL must be held; it is
/// released while waiting.
void stop_catch_up(py::handle self);

/// "<NAME> (<gateway_name>)", the start of the catch-up's lines.
py::str catch_up_speaker(py::handle self);

}  // namespace brokerlink
