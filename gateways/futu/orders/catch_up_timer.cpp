// Rounds of a gateway's catch-up and the retry timer that runs the next one after a failure.
//
// The timer is a daemon threading.Timer per wait: the wait itself runs in Python's own code (an
// Event), so a gateway's thread never sits in this module's frames while idle and is safe at
// interpreter shutdown, and Timer.cancel ends a wait at once. The timer holds the gateway by a
// weak reference only: a dropped gateway is not kept alive, and dropping it cancels the wait.
// At interpreter exit (atexit, before daemon threads are stopped) no timer starts a round any
// more and the rounds running are waited for (2 s at most): a daemon thread stopped inside this
// module's frames would release references without the GIL.
#include "catch_up_timer.hpp"

#include <pythread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "core/backoff.hpp"
#include "support/gateway_capsule.hpp"
#include "support/imports.hpp"
#include "support/names.hpp"
#include "support/pyutil.hpp"
#include "support/secret.hpp"

namespace brokerlink {

namespace {

constexpr double kDefaultBaseDelay = 1.0;  // seconds

/// The catch-up schedule of one gateway. Every field but the round mutex and its owner is only
/// touched with the GIL held.
struct CatchUp {
  static constexpr const char* kCapsuleName = "brokerlink.CatchUp";

  std::mutex round_mutex;                   // held for the whole of a round
  std::atomic<unsigned long> round_owner{0};  // thread running the round (0: none)
  bool closed = false;
  bool rerun = false;        // a reconnect came while a round ran: one more round after it
  int retries = 0;           // failed rounds since the schedule was last reset
  int unlock_refusals = 0;   // refused unlocks in a row
  double unlock_due = 0.0;   // steady-clock seconds before which no unlock is tried
  // Weak references to the timers started and not known to be over: a running thread keeps its
  // timer alive, so an ended one is freed at once and no timer and capsule hold each other.
  std::vector<py::object> timers;
  std::mt19937_64 random{std::random_device{}()};
};

constexpr std::chrono::seconds kExitWait{2};  // longest wait at exit for running rounds

// Rounds running on retry timers, over every gateway, and whether the interpreter is exiting.
std::mutex g_rounds_mutex;
std::condition_variable g_rounds_done;
int g_timer_rounds = 0;
bool g_exiting = false;
bool g_exit_registered = false;  // GIL held

/// Counts a timer's round while it lives, unless the interpreter is exiting (then `running`
/// is false and no round may start). Touches no Python object, so it is safe whatever stops
/// the thread.
class TimerRoundCount {
 public:
  TimerRoundCount() {
    std::unique_lock<std::mutex> lock(g_rounds_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
      py::gil_scoped_release released;
      lock.lock();
    }
    running = !g_exiting;
    if (running) ++g_timer_rounds;
  }
  ~TimerRoundCount() {
    if (!running) return;
    std::lock_guard<std::mutex> lock(g_rounds_mutex);
    --g_timer_rounds;
    g_rounds_done.notify_all();
  }
  TimerRoundCount(const TimerRoundCount&) = delete;
  TimerRoundCount& operator=(const TimerRoundCount&) = delete;

  bool running = false;
};

/// At interpreter exit: no timer starts a round any more; the running ones are waited for.
void on_exit() {
  py::gil_scoped_release released;
  std::unique_lock<std::mutex> lock(g_rounds_mutex);
  g_exiting = true;
  g_rounds_done.wait_for(lock, kExitWait, [] { return g_timer_rounds == 0; });
}

void register_exit_once() {
  if (g_exit_registered) return;
  call(import_from("atexit", "register"), {py::cpp_function(&on_exit)});
  g_exit_registered = true;
}

thread_local bool t_timer_round = false;     // this thread is a retry timer running its round
thread_local bool t_reconnect_hook = false;  // this thread is in the client's reconnect hook

/// Marks the current thread as a retry timer running its round while it lives.
struct TimerRound {
  TimerRound() { t_timer_round = true; }
  ~TimerRound() { t_timer_round = false; }
};

double steady_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

py::object schedule_capsule(py::handle self) {
  return gateway_capsule<CatchUp>(self, nm._catch_up, "_catch_up is not this gateway's catch-up");
}

CatchUp& schedule_in(py::handle capsule) { return held_in<CatchUp>(capsule); }

/// The gateway's `_catch_up_base_delay` when it is a finite number of seconds, not negative;
/// else 1 s.
double base_delay(py::handle self) {
  py::object value = get_attr_or(self, nm._catch_up_base_delay, py::none());
  if (value.is_none()) return kDefaultBaseDelay;
  const double seconds = PyFloat_AsDouble(value.ptr());
  if (seconds == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return kDefaultBaseDelay;
  }
  return std::isfinite(seconds) && seconds >= 0.0 ? seconds : kDefaultBaseDelay;
}

double next_delay(py::handle self, CatchUp& s, int retries) {
  const double unit = std::uniform_real_distribution<double>(0.0, 1.0)(s.random);
  return core::backoff_delay(base_delay(self), retries, unit);
}

bool is_current_thread(py::handle thread) {
  return equals(get_attr(thread, nm.ident), call(pf.get_ident, {}));
}

/// The timer a listed weak reference names, or None once it is over and freed.
py::object timer_of(const py::object& reference) {
  return steal_or_throw(PyObject_CallNoArgs(reference.ptr()));
}

/// Cancels every waiting timer (one running its round goes on). Those still alive stay listed,
/// for stop_catch_up to wait for. Python calls in between may let other threads change the
/// list: it is taken out first and what they added is kept.
void cancel_timers(CatchUp& s) {
  std::vector<py::object> references;
  references.swap(s.timers);
  std::vector<py::object> alive;
  for (py::object& reference : references) {
    py::object timer = timer_of(reference);
    if (timer.is_none()) continue;
    call_method(timer, nm.cancel, {});
    if (py::bool_(call_method(timer, nm.is_alive, {}))) alive.push_back(std::move(reference));
  }
  for (py::object& reference : alive) s.timers.push_back(std::move(reference));
}

void print_round(py::handle self, const char* what, py::handle caught) {
  if (!PyDict_Check(caught.ptr())) return;
  py::dict counts = py::reinterpret_borrow<py::dict>(caught);
  print_line(concat({catch_up_speaker(self), py::str(what), py::str(" (orders changed: "),
                     counts[nm.orders], py::str(", deals stored: "), counts[nm.deals],
                     py::str(")")}));
}

/// What the timer runs once its wait is over: a round through the gateway's reconcile(), as
/// long as the gateway is alive and the schedule not stopped. Whatever the round raises is
/// reported without the password.
void fire(py::handle weak_gateway, py::handle capsule) {
  TimerRoundCount counted;
  if (!counted.running) return;
  CatchUp& s = schedule_in(capsule);
  if (s.closed) return;
  // Calling the weak reference gives a new reference to the gateway, or None once it is gone.
  py::object gateway = steal_or_throw(PyObject_CallNoArgs(weak_gateway.ptr()));
  if (gateway.is_none()) return;
  try {
    py::object caught;
    {
      TimerRound marked;
      caught = call_method(gateway, nm.reconcile, {});
    }
    print_round(gateway, " caught up on its retry timer", caught);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    report_without_secret(e, get_attr_or(gateway, nm.pwd_unlock, py::none()),
                          "catching up on the retry timer");
  }
}

/// The gateway is gone: no timer runs a round for it any more.
void dropped(py::handle capsule, py::handle /*weak_gateway*/) {
  CatchUp& s = schedule_in(capsule);
  s.closed = true;
  cancel_timers(s);
}

/// Starts a timer that runs a round in `delay` seconds, replacing any waiting one.
void schedule(py::handle self, py::handle capsule, CatchUp& s, double delay) {
  register_exit_once();
  cancel_timers(s);
  py::object partial = import_from("functools", "partial");
  py::object on_drop = partial(py::cpp_function(&dropped), capsule);
  py::object weak = steal_or_throw(PyWeakref_NewRef(self.ptr(), on_drop.ptr()));
  py::object timer = call(pf.Timer, {py::float_(delay), py::cpp_function(&fire),
                                     py::make_tuple(weak, capsule)});
  set_attr(timer, nm.daemon, py::bool_(true));
  set_attr(timer, nm.name, concat({catch_up_speaker(self), py::str(" catch-up retry")}));
  call_method(timer, nm.start, {});
  if (s.closed) {  // stopped while the timer was made: it never runs a round
    call_method(timer, nm.cancel, {});
    call_method(timer, nm.join, {});
    return;
  }
  s.timers.push_back(steal_or_throw(PyWeakref_NewRef(timer.ptr(), nullptr)));
}

/// After a round: one more when a reconnect asked for it meanwhile, the next retry after a
/// failure, nothing after a success or once stopped.
void after_round(py::handle self, py::handle capsule, CatchUp& s, bool failed) {
  if (s.closed) return;
  if (s.rerun) {
    s.rerun = false;
    s.retries = 0;
    schedule(self, capsule, s, 0.0);
    return;
  }
  if (!failed) {
    s.retries = 0;
    return;
  }
  double delay = next_delay(self, s, s.retries);
  s.retries = std::min(s.retries + 1, core::kBackoffSteps);
  delay = std::max(delay, s.unlock_due - steady_now());  // an unlock waits its own turn
  schedule(self, capsule, s, delay);
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f", delay);
  print_line(concat({catch_up_speaker(self), py::str(" catches up again in "), py::str(seconds),
                     py::str(" s")}));
}

}  // namespace

py::object catch_up_round(py::handle self, const std::function<py::object(bool& failed)>& body) {
  py::object capsule = schedule_capsule(self);
  CatchUp& s = schedule_in(capsule);
  const unsigned long me = PyThread_get_thread_ident();
  if (s.round_owner.load() == me) return py::none();  // from inside the running round
  std::unique_lock<std::mutex> lock(s.round_mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    if (t_timer_round) return py::none();  // the running round's outcome decides what follows
    if (t_reconnect_hook) {
      s.rerun = true;
      return py::none();
    }
    py::gil_scoped_release released;  // never wait for the round with the GIL held
    lock.lock();
  }
  s.round_owner.store(me);
  bool failed = true;
  py::object result;
  std::exception_ptr error;
  try {
    if (!t_timer_round) {  // the framework's call or a reconnect takes the timer's place
      s.retries = 0;
      cancel_timers(s);
    }
    result = body(failed);
  } catch (...) {
    error = std::current_exception();
    failed = true;
  }
  s.round_owner.store(0);
  lock.unlock();  // before scheduling: a timer due at once must find no round running
  try {
    after_round(self, capsule, s, failed);
  } catch (py::error_already_set& e) {
    if (!error && !e.matches(PyExc_Exception)) throw;
    e.discard_as_unraisable("scheduling the next catch-up");  // the round's own error goes on
  }
  if (error) std::rethrow_exception(error);
  return result;
}

void catch_up_soon(py::handle self) {
  py::object capsule = schedule_capsule(self);
  CatchUp& s = schedule_in(capsule);
  if (s.round_owner.load() != 0) {
    s.rerun = true;  // the running round may have queried before the order was sent
    return;
  }
  after_round(self, capsule, s, true);
}

InReconnectHook::InReconnectHook() { t_reconnect_hook = true; }
InReconnectHook::~InReconnectHook() { t_reconnect_hook = false; }

bool unlock_due(py::handle self) {
  py::object capsule = schedule_capsule(self);
  return steady_now() >= schedule_in(capsule).unlock_due;
}

void count_refused_unlock(py::handle self) {
  py::object capsule = schedule_capsule(self);
  CatchUp& s = schedule_in(capsule);
  s.unlock_due = steady_now() + next_delay(self, s, s.unlock_refusals);
  s.unlock_refusals = std::min(s.unlock_refusals + 1, core::kBackoffSteps);
}

void count_unlock(py::handle self) {
  py::object capsule = schedule_capsule(self);
  CatchUp& s = schedule_in(capsule);
  s.unlock_refusals = 0;
  s.unlock_due = 0.0;
}

void stop_catch_up(py::handle self) {
  py::object capsule = schedule_capsule(self);
  CatchUp& s = schedule_in(capsule);
  s.closed = true;
  while (!s.timers.empty()) {
    py::object timer = timer_of(s.timers.back());
    s.timers.pop_back();
    if (timer.is_none()) continue;
    call_method(timer, nm.cancel, {});
    if (!is_current_thread(timer)) call_method(timer, nm.join, {});  // releases the GIL
  }
}

py::str catch_up_speaker(py::handle self) {
  return concat({get_attr(self, nm.NAME), py::str(" ("), get_attr(self, nm.gateway_name),
                 py::str(")")});
}

}  // namespace brokerlink
