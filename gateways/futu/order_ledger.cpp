// Per-gateway record of where each order stands and of the orders this gateway placed.
#include "order_ledger.hpp"

#include <cmath>
#include <ctime>
#include <utility>

#include "gateway_capsule.hpp"
#include "gil_free_lock.hpp"
#include "imports.hpp"
#include "names.hpp"
#include "order_tracker.hpp"
#include "pyutil.hpp"

namespace brokerlink {

namespace {

/// Moves `from` into `to`, handing what `to` held to `dropped`.
void replace_fields(OrderFields& to, OrderFields& from, std::vector<py::object>& dropped) {
  // Each slot is emptied into `dropped` first, because assigning over a held reference would
  // release it here, under the ledger's mutex, and a release can run Python code. Empty slots are
  // skipped, and `from` ends up empty.
  for (size_t i = 0; i < to.size(); ++i) {
    if (to[i]) dropped.push_back(std::move(to[i]));
    to[i] = std::move(from[i]);
  }
}

}  // namespace

// Example: thread A's update is accepted with write true and A gets its fields at once. While A
// writes, B's update is accepted with write false and its fields wait in the state. If C's newer
// update follows, B's fields go to `dropped` and A's next call to next_to_write gets C's. On
// return the fields of an accepted `update` have been moved out.
OrderLedger::Claim OrderLedger::accept(const std::string& key, Update& update,
                                       std::vector<py::object>& dropped) {
  Claim claim;
  GilFreeLock lock(mutex_);
  State& state = states_[key];
  // Until something was applied, `latest` holds only defaults, so the first update is accepted
  // without a comparison. The entry may already exist, made by count_simulated_deal.
  if (state.applied && core::is_outdated(state.latest, state.rollback_time, update.progress)) {
    return claim;
  }
  claim.accepted = true;
  state.applied = true;
  // This must precede the move below, which takes the text out of update.progress. Later updates
  // that are no rollback leave rollback_time as it is.
  if (update.progress.rollback) state.rollback_time = update.progress.updated;
  state.latest = std::move(update.progress);
  if (state.writing) {
    replace_fields(state.fields, update.fields, dropped);
    state.pending = true;
    return claim;
  }
  state.writing = true;
  claim.write = true;
  replace_fields(claim.fields, update.fields, dropped);
  return claim;
}

// Uses find, not [], so that asking about an unknown order creates no entry. The answer holds only
// for the moment of the call: another thread may change the state right after, so accept still
// decides.
bool OrderLedger::brings_nothing(const std::string& key, const core::OrderProgress& progress) {
  GilFreeLock lock(mutex_);
  auto it = states_.find(key);
  if (it == states_.end() || !it->second.applied) return false;
  const State& state = it->second;
  return core::is_repeat(state.latest, progress) ||
         core::is_outdated(state.latest, state.rollback_time, progress);
}

// `pending` is tested and `writing` cleared under one lock. An update accepted before that is
// found here, and one accepted after it sees `writing` false and makes its own caller the writer.
// With two separate locks an update could be left with nobody to write it.
bool OrderLedger::next_to_write(const std::string& key, OrderFields& fields,
                                std::vector<py::object>& dropped) {
  GilFreeLock lock(mutex_);
  State& state = states_[key];
  if (!state.pending) {
    state.writing = false;
    return false;
  }
  // The values just written are still in `fields` and go to `dropped`. The state's slots are left
  // empty for the next update.
  replace_fields(fields, state.fields, dropped);
  state.pending = false;
  return true;
}

// If `writing` stayed true after a failure, each later update of this order would be left for a
// writer that no longer exists.
void OrderLedger::end_writing(const std::string& key, std::vector<py::object>& dropped) {
  GilFreeLock lock(mutex_);
  State& state = states_[key];
  state.writing = false;
  state.pending = false;
  for (auto& field : state.fields) {
    if (field) dropped.push_back(std::move(field));
  }
}

// May create the state of an order that had no update yet. `applied` stays false, so accept and
// open_orders don't take the entry for progress.
void OrderLedger::count_simulated_deal(const std::string& key) {
  GilFreeLock lock(mutex_);
  ++states_[key].simulated_deals;
}

std::size_t OrderLedger::simulated_deals(const std::string& key) {
  GilFreeLock lock(mutex_);
  auto it = states_.find(key);
  return it == states_.end() ? 0 : it->second.simulated_deals;
}

// Looking and recording are one step: when two threads bring the same deal, exactly one gets true.
bool OrderLedger::claim_deal(const std::string& deal_key) {
  GilFreeLock lock(mutex_);
  return deals_.insert(deal_key).second;
}

// Afterwards claim_deal returns true for this key again.
void OrderLedger::give_back_deal_id(const std::string& deal_key) {
  GilFreeLock lock(mutex_);
  deals_.erase(deal_key);
}

bool OrderLedger::has_deal(const std::string& deal_key) {
  GilFreeLock lock(mutex_);
  return deals_.count(deal_key) != 0;
}

// A repeated registration keeps the first environment and time. Once open_orders has forgotten a
// final order, its key can be registered anew.
void OrderLedger::register_order(const std::string& key, py::handle orderid, TradeEnv env) {
  py::object id = py::reinterpret_borrow<py::object>(orderid);  // outlives the lock below
  GilFreeLock lock(mutex_);
  if (!placed_keys_.insert(key).second) return;  // already placed: `id` goes after the lock
  placed_.push_back(
      Placed{key, std::move(id), env, static_cast<std::int64_t>(std::time(nullptr))});
}

// Filters placed_ in place and keeps its order. With A, B, C and B final, A stays at 0, B's id
// goes to `dropped`, C moves from 2 to 1 and the list shrinks to 2. Final orders of any
// environment go, while open ones of another environment stay but are not returned.
std::vector<OrderLedger::OpenOrder> OrderLedger::open_orders(TradeEnv env,
                                                            std::vector<py::object>& dropped) {
  std::vector<OpenOrder> open;
  GilFreeLock lock(mutex_);
  size_t kept = 0;
  for (size_t i = 0; i < placed_.size(); ++i) {
    Placed& placed = placed_[i];
    // An order without an applied update counts as open.
    auto it = states_.find(placed.key);
    if (it != states_.end() && it->second.applied && it->second.latest.stage == core::Stage::final) {
      dropped.push_back(std::move(placed.orderid));
      placed_keys_.erase(placed.key);
      continue;
    }
    // The id is copied before the move below, which would leave it empty.
    if (placed.env == env) open.push_back(OpenOrder{placed.key, placed.orderid, placed.placed_at});  // new reference
    if (kept != i) placed_[kept] = std::move(placed);
    ++kept;
  }
  placed_.resize(kept);  // the entries past `kept` were moved from: nothing to release
  return open;
}

bool OrderLedger::unlock_refused() {
  GilFreeLock lock(mutex_);
  return unlock_refused_;
}

void OrderLedger::set_unlock_refused(bool refused) {
  GilFreeLock lock(mutex_);
  unlock_refused_ = refused;
}

py::object order_ledger_of(py::handle self) {
  return gateway_capsule<OrderLedger>(self, nm._order_ledger, "_order_ledger is not this gateway's order ledger");
}

OrderLedger& ledger_in(py::handle capsule) { return held_in<OrderLedger>(capsule); }

// 42 and 42.0 both give "i42", while the text "42" gives "s42" and stays a different deal. True
// and 42.5 go to tracker_key, which puts the type name into the key.
std::string deal_key(py::handle dealid) {
  // Keys equal as the deal store's keys are: 42, numpy.int64(42) and 42.0 name one deal.
  py::object integer;
  if (PyIndex_Check(dealid.ptr()) && !PyBool_Check(dealid.ptr())) {
    integer = steal_or_throw(PyNumber_Index(dealid.ptr()));
  } else if (PyFloat_Check(dealid.ptr())) {
    const double v = PyFloat_AsDouble(dealid.ptr());
    // Infinity equals its own floor, and PyLong_FromDouble raises for it, so the finite test is
    // needed.
    if (std::isfinite(v) && v == std::floor(v)) integer = steal_or_throw(PyLong_FromDouble(v));
  }
  if (integer) return "i" + text_of(integer).cast<std::string>();
  return tracker_key(dealid);
}

TradeEnv trade_env_of(py::handle env) {
  if (equals(env, pf.TrdEnv_REAL)) return TradeEnv::real;
  if (equals(env, pf.TrdEnv_SIMULATE)) return TradeEnv::simulate;
  return TradeEnv::other;
}

namespace {

/// The stage of a broker order status, and whether it is a rolled-back fill.
core::Stage stage_of(py::handle broker_status, bool& rollback) {
  rollback = false;
  if (!PyUnicode_Check(broker_status.ptr())) return core::Stage::working;
  // The rows hold addresses of the names, so each comparison reads what the name refers to at the
  // time of the call.
  static const struct {
    py::handle* name;
    core::Stage stage;
  } kStages[] = {
      {&nm.FILLED_ALL, core::Stage::final},      {&nm.CANCELLED_ALL, core::Stage::final},
      {&nm.CANCELLED_PART, core::Stage::final},  {&nm.FAILED, core::Stage::final},
      {&nm.SUBMIT_FAILED, core::Stage::final},   {&nm.DELETED, core::Stage::final},
      {&nm.CANCELLING_PART, core::Stage::cancelling},
      {&nm.CANCELLING_ALL, core::Stage::cancelling},
  };
  for (const auto& row : kStages) {
    if (PyUnicode_Compare(broker_status.ptr(), row.name->ptr()) == 0) return row.stage;
  }
  // PyUnicode_Compare returns -1 both for "sorts before" and for an error, so only the error
  // indicator tells them apart.
  if (PyErr_Occurred()) throw py::error_already_set();
  // A rolled-back fill is not final, so open_orders goes on returning the order.
  if (PyUnicode_Compare(broker_status.ptr(), nm.FILL_CANCELLED.ptr()) == 0) {
    rollback = true;
    return core::Stage::cancelling;
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return core::Stage::working;
}

/// The text of a str, "" for anything else.
std::string text_or_empty(py::handle value) {
  if (!PyUnicode_Check(value.ptr())) return std::string();
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (data == nullptr) {
    PyErr_Clear();  // lone surrogates: no usable text
    return std::string();
  }
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

// bool is a subclass of int, so True gives 1.0.
double known_number(py::handle value) {
  if (!PyFloat_Check(value.ptr()) && !PyLong_Check(value.ptr())) return std::nan("");
  double v = PyFloat_AsDouble(value.ptr());
  // -1.0 is also a valid value, hence the second test. An error left set would surface in some
  // later, unrelated Python call.
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();  // an integer too large for a double
    return std::nan("");
  }
  return v;
}

core::OrderProgress progress_of(py::handle filled, py::handle updated_time,
                                py::handle broker_status) {
  core::OrderProgress progress;
  progress.filled = known_number(filled);
  progress.updated = text_or_empty(updated_time);
  // stage_of also sets progress.rollback, through its reference parameter.
  progress.stage = stage_of(broker_status, progress.rollback);
  progress.status = text_or_empty(broker_status);
  return progress;
}

}  // namespace brokerlink
