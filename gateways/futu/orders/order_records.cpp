// The per-order records of a gateway: held pushes, update ordering, simulated-deal claims, deal
// ids, placement and the window of recent final orders.
#include "order_records.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "support/conversions.hpp"
#include "support/gateway_capsule.hpp"
#include "support/gil_free_lock.hpp"
#include "support/imports.hpp"
#include "support/names.hpp"
#include "support/pyutil.hpp"

namespace brokerlink {

namespace {

/// Moves `from` into `to`, handing what `to` held to `dropped`.
void replace_fields(OrderFields& to, OrderFields& from, std::vector<py::object>& dropped) {
  // Each slot of `to` is emptied before it is assigned, so the assignment itself releases no
  // reference. That matters because accept and next_to_write call this under the lock. `from` ends
  // up with null slots.
  for (size_t i = 0; i < to.size(); ++i) {
    if (to[i]) dropped.push_back(std::move(to[i]));
    to[i] = std::move(from[i]);
  }
}

// With nothing in `into` yet, the increment is taken as it is. Serves both the deal being claimed
// and the one still owed.
void merge_into(std::optional<core::FillIncrement>& into, core::FillIncrement increment) {
  into = into ? core::merge_increments(*into, increment) : increment;
}

}  // namespace

OrderRecords::OrderRecords() {
  // Room for the window and a day's live orders, so growth rarely rehashes under a call.
  records_.reserve(4 * kFinalWindow);
  // Each key in this map has at least one held push, so it can never have more than kHeldLimit
  // keys.
  held_by_key_.reserve(kHeldLimit);
}

// Empties the record's Python references into `dropped`, so that erasing the record afterwards,
// with the lock held, runs no finaliser.
void OrderRecords::release(Record& record, std::vector<py::object>& dropped) {
  for (auto& field : record.fields) {
    if (field) dropped.push_back(std::move(field));
  }
  if (record.orderid) dropped.push_back(std::move(record.orderid));
  if (record.acc_id) dropped.push_back(std::move(record.acc_id));
}

OrderRecords::Drainer OrderRecords::drainer_of(const Record* record) {
  if (record == nullptr || !record->drainer) return Drainer::none;
  return *record->drainer == std::this_thread::get_id() ? Drainer::self : Drainer::other;
}

// Each held push sits in `held_`, which gives the age over all ids, and its list iterator sits in
// the queue of its id. List iterators stay valid while other entries come and go, so the two can
// refer to each other. Any change must update both.
void OrderRecords::hold(const std::string& key, PushKind kind, py::handle content,
                        std::vector<py::object>& dropped) {
  if (!content) return;  // the caller asks again with the content
  // Room is made before adding: with 1000 pushes held, the next one evicts the oldest, whichever
  // id it belongs to.
  if (held_.size() >= kHeldLimit) {
    Entry& oldest = held_.front();
    auto slot = held_by_key_.find(oldest.key);
    slot->second.pop_front();  // the oldest push overall is also the oldest of its id
    // An id without held pushes must have no queue at all: admit_present and retire_if_final take
    // the mere presence of the key to mean that pushes are waiting.
    if (slot->second.empty()) held_by_key_.erase(slot);
    dropped.push_back(std::move(oldest.content));
    held_.pop_front();
  }
  held_.push_back(Entry{key, kind, py::reinterpret_borrow<py::object>(content)});
  held_by_key_[key].push_back(std::prev(held_.end()));
}

// The part of the decision that needs only the record, shared by admit and admit_present. The lock
// must be held. `found` points into `records_` and is good only until that record is erased.
Admission OrderRecords::settled(const std::string& key, PushKind kind, py::handle content,
                                std::vector<py::object>& dropped, Record*& found) {
  auto it = records_.find(key);
  found = it == records_.end() ? nullptr : &it->second;
  if (found != nullptr && found->known) return Admission::process;
  switch (drainer_of(found)) {
    // The draining thread comes back here with the very pushes it took from the queue. Holding
    // them again would put them back in the queue instead of applying them.
    case Drainer::self:
      return Admission::process;
    case Drainer::other:
      hold(key, kind, content, dropped);
      return Admission::held;
    case Drainer::none:
      break;
  }
  return Admission::consult_store;
}

Admission OrderRecords::admit(const std::string& key, PushKind kind, py::handle content,
                              std::vector<py::object>& dropped) {
  GilFreeLock lock(mutex_);
  Record* found = nullptr;
  return settled(key, kind, content, dropped, found);
}

Admission OrderRecords::admit_absent(const std::string& key, PushKind kind, py::handle content,
                                     std::vector<py::object>& dropped) {
  GilFreeLock lock(mutex_);
  // The lock was free while the caller read the store, so place_order may have registered the
  // order since admit answered. The record is therefore looked at again before the push is held.
  auto it = records_.find(key);
  const Record* found = it == records_.end() ? nullptr : &it->second;
  if ((found != nullptr && found->known) || drainer_of(found) == Drainer::self) {
    return Admission::process;
  }
  hold(key, kind, content, dropped);
  return Admission::held;
}

Admission OrderRecords::admit_present(const std::string& key, PushKind kind, py::handle content,
                                      const Seed& seed, std::vector<py::object>& dropped) {
  GilFreeLock lock(mutex_);
  Record* found = nullptr;
  // Asked again because another thread may have started draining, or made the id known, while the
  // store was being read.
  Admission admission = settled(key, kind, content, dropped, found);
  if (admission != Admission::consult_store) return admission;
  // Applying this push now would let it overtake older ones for the same order. The id is not
  // marked known here either; take_held does that once the queue is empty.
  if (held_by_key_.count(key) != 0) return Admission::drain_first;
  const bool made = found == nullptr;
  Record& record = made ? records_.try_emplace(key).first->second : *found;
  record.known = true;
  // Only a new record takes the seed; an existing one may already have newer progress and claims
  // than the stored order showed. With a seed of 100 filled, a replayed push of 100 claims no
  // simulated deal, and a push of 300 claims only the 200 beyond it.
  if (made) {
    record.claimed = seed.fill;
    // A working order with no fill leaves `applied` false, so its first update is accepted without
    // any comparison.
    if (seed.fill.quantity > 0.0 || seed.stage != core::Stage::working) {
      record.applied = true;
      record.latest.filled = seed.fill.quantity;
      record.latest.stage = seed.stage;
    }
  }
  return Admission::process;
}

std::vector<HeldPush> OrderRecords::take_held(const std::string& key) {
  GilFreeLock lock(mutex_);
  // Creates the record if the id has none, so call this only for an order that is in the store.
  return take_held_of(key, records_[key]);
}

// The caller must repeat the call until it returns nothing. Say two pushes are held: the first
// call returns both and makes this thread the drainer. A third arriving on another thread
// meanwhile is held, and the second call returns it. The third call finds no queue, marks the id
// known and ends the draining. Stopping early would leave the id with a drainer, and pushes on
// other threads would go on being held.
std::vector<HeldPush> OrderRecords::take_held_of(const std::string& key, Record& record) {
  std::vector<HeldPush> batch;
  if (record.drainer && *record.drainer != std::this_thread::get_id()) return batch;
  auto slot = held_by_key_.find(key);
  if (slot == held_by_key_.end()) {
    record.known = true;
    record.drainer.reset();
    return batch;
  }
  batch.reserve(slot->second.size());
  // Erasing the list entry leaves its iterator in the queue dangling, which is harmless only
  // because the whole queue is erased right after the loop, under the same lock.
  for (auto entry : slot->second) {
    batch.push_back(HeldPush{entry->kind, std::move(entry->content)});
    held_.erase(entry);
  }
  held_by_key_.erase(slot);
  record.drainer = std::this_thread::get_id();
  return batch;
}

OrderRecords::Claim OrderRecords::accept(const std::string& key, Update& update,
                                         std::vector<py::object>& dropped) {
  Claim claim;
  GilFreeLock lock(mutex_);
  Record& record = records_[key];
  // Without an update applied there is nothing to compare with, so the first one is accepted
  // whatever it says. An outdated one returns before anything in the record is touched.
  if (record.applied && core::is_outdated(record.latest, record.rollback_time, update.progress)) {
    return claim;
  }
  claim.accepted = true;
  record.applied = true;
  // Must come before the next statement, which moves the progress, its time text included, out of
  // `update`.
  if (update.progress.rollback) record.rollback_time = update.progress.updated;
  record.latest = std::move(update.progress);
  if (update.simulated) {
    // The owed deal is taken out of the record, so no other caller can claim it too. Say 100 was
    // claimed but its deal could not be stored: `claimed` stays at 100 and the 100 is owed. An
    // update to 250 then adds an increment of 150, and this caller gets both merged into one deal.
    claim.deal = std::exchange(record.owed, std::nullopt);
    if (update.fill) {
      if (auto increment =
              core::fill_increment(record.claimed.quantity, record.claimed.average_price,
                                   update.fill->quantity, update.fill->average_price)) {
        record.claimed = *update.fill;
        merge_into(claim.deal, *increment);
      }
    }
  }
  // Only the newest fields are kept for the writer, so values in between may never be written. The
  // caller still gets its claimed deal and has to store it and report to settle_deal, although
  // `write` is false.
  if (record.writing) {
    replace_fields(record.fields, update.fields, dropped);
    record.pending = true;
    return claim;
  }
  record.writing = true;
  claim.write = true;
  replace_fields(claim.fields, update.fields, dropped);
  return claim;
}

// Reads only and reserves nothing: another thread may apply an update as soon as the lock is
// released, so accept still decides.
bool OrderRecords::brings_nothing(const std::string& key, const core::OrderProgress& progress) {
  GilFreeLock lock(mutex_);
  auto it = records_.find(key);
  if (it == records_.end() || !it->second.applied) return false;
  const Record& record = it->second;
  return core::is_repeat(record.latest, progress) ||
         core::is_outdated(record.latest, record.rollback_time, progress);
}

void OrderRecords::settle_deal(const std::string& key, core::FillIncrement increment, bool stored) {
  GilFreeLock lock(mutex_);
  Record& record = records_[key];
  if (stored) {
    ++record.simulated_deals;
  } else {
    merge_into(record.owed, increment);
  }
}

// Called with the lock held when a writer finishes. `in_window` keeps a key from being queued
// twice in `finals_`, which would otherwise drop its record too early.
void OrderRecords::retire_if_final(const std::string& key, Record& record,
                                   std::vector<py::object>& dropped) {
  if (record.in_window || record.writing || !record.applied ||
      record.latest.stage != core::Stage::final) {
    return;
  }
  record.in_window = true;
  finals_.push_back(key);
  // The 2049th final order pushes out the oldest. The record just added is at the back, so the
  // caller's `record` reference is not the one erased.
  while (finals_.size() > kFinalWindow) {
    auto it = records_.find(finals_.front());
    finals_.pop_front();
    if (it == records_.end()) continue;
    Record& oldest = it->second;
    // Cleared even if the record is kept below, so that it can join the window again later.
    oldest.in_window = false;
    // Made working again by a rolled-back fill, or busy: kept, and back in the window when
    // final again.
    if (oldest.latest.stage != core::Stage::final || oldest.writing || oldest.drainer ||
        oldest.owed || held_by_key_.count(it->first) != 0) {
      continue;
    }
    // The references are moved out first, since erasing the record would otherwise release them
    // under the lock.
    release(oldest, dropped);
    records_.erase(it);
  }
}

// The writer calls this in a loop until it returns false. Looking at `pending` and clearing
// `writing` happen under one lock, so an update accepted at that moment is either returned here or
// finds no writer and makes its own caller the writer. None is left behind.
bool OrderRecords::next_to_write(const std::string& key, OrderFields& fields,
                                 std::vector<py::object>& dropped) {
  GilFreeLock lock(mutex_);
  Record& record = records_[key];
  if (!record.pending) {
    record.writing = false;
    retire_if_final(key, record, dropped);
    return false;
  }
  replace_fields(fields, record.fields, dropped);
  record.pending = false;
  return true;
}

void OrderRecords::end_writing(const std::string& key, std::vector<py::object>& dropped) {
  GilFreeLock lock(mutex_);
  Record& record = records_[key];
  // Clearing this lets the next accepted update become the writer; left set, every later update
  // would wait for a writer that is gone.
  record.writing = false;
  record.pending = false;
  for (auto& field : record.fields) {
    if (field) dropped.push_back(std::move(field));
  }
}

std::size_t OrderRecords::simulated_deals(const std::string& key) {
  GilFreeLock lock(mutex_);
  auto it = records_.find(key);
  return it == records_.end() ? 0 : it->second.simulated_deals;
}

bool OrderRecords::add_deal(const std::string& key, const std::string& deal_key) {
  GilFreeLock lock(mutex_);
  // The check and the insertion share one lock, so of two threads bringing the same deal only one
  // gets true. The search is linear over the deals of this one order.
  std::vector<std::string>& deals = records_[key].deals;
  if (std::find(deals.begin(), deals.end(), deal_key) != deals.end()) return false;
  deals.push_back(deal_key);
  return true;
}

void OrderRecords::remove_deal(const std::string& key, const std::string& deal_key) {
  GilFreeLock lock(mutex_);
  auto it = records_.find(key);
  if (it == records_.end()) return;
  std::vector<std::string>& deals = it->second.deals;
  deals.erase(std::remove(deals.begin(), deals.end(), deal_key), deals.end());
}

bool OrderRecords::has_deal(const std::string& key, const std::string& deal_key) {
  GilFreeLock lock(mutex_);
  auto it = records_.find(key);
  if (it == records_.end()) return false;
  const std::vector<std::string>& deals = it->second.deals;
  return std::find(deals.begin(), deals.end(), deal_key) != deals.end();
}

std::vector<HeldPush> OrderRecords::register_order(const std::string& key, py::handle orderid,
                                                   TradeEnv env, py::handle acc_id,
                                                   std::int64_t placed_on,
                                                   std::vector<py::object>& dropped) {
  py::object id = py::reinterpret_borrow<py::object>(orderid);  // made before the lock
  py::object account = acc_id ? py::reinterpret_borrow<py::object>(acc_id) : py::object();
  GilFreeLock lock(mutex_);
  Record& record = records_[key];
  // A repeated registration keeps the first placement's number, environment, account and day.
  if (record.placed != 0) {  // placed already: the new references go after the lock
    dropped.push_back(std::move(id));
    if (account) dropped.push_back(std::move(account));
  } else {
    // Incremented before use, so numbers start at 1 and 0 can mean that this gateway did not place
    // the order.
    record.placed = ++placements_;
    record.env = env;
    record.orderid = std::move(id);
    record.acc_id = std::move(account);
    record.placed_on = placed_on;
  }
  // Done under the same lock as the registration, so no push can slip in between the order being
  // recorded and this thread becoming its drainer.
  return take_held_of(key, record);
}

py::object OrderRecords::account_of(const std::string& key) {
  GilFreeLock lock(mutex_);
  auto it = records_.find(key);
  if (it == records_.end() || !it->second.acc_id) return py::object();
  return it->second.acc_id;  // a new reference, made under the lock (no Python runs)
}

std::vector<OrderRecords::OpenOrder> OrderRecords::open_orders(TradeEnv env) {
  // The map has no useful order, so the placement number is copied along with each order and
  // sorted on after the lock is released.
  std::vector<std::pair<std::uint64_t, OpenOrder>> placed;
  {
    GilFreeLock lock(mutex_);
    for (const auto& [key, record] : records_) {
      if (record.placed == 0 || record.env != env) continue;
      // An order without any update yet counts as open, as does one whose cancellation is still
      // under way.
      if (record.applied && record.latest.stage == core::Stage::final) continue;
      placed.emplace_back(record.placed, OpenOrder{key, record.orderid, record.acc_id, record.placed_on});
    }
  }
  std::sort(placed.begin(), placed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<OpenOrder> open;
  open.reserve(placed.size());
  for (auto& entry : placed) open.push_back(std::move(entry.second));
  return open;
}

std::size_t OrderRecords::size() {
  GilFreeLock lock(mutex_);
  return records_.size();
}

void OrderRecords::clear(std::vector<py::object>& dropped) {
  GilFreeLock lock(mutex_);
  // References leave the records and held entries before the containers are cleared, so clearing
  // them releases nothing under the lock. `placements_` is not reset, so later placement numbers
  // go on rising.
  for (auto& entry : records_) release(entry.second, dropped);
  records_.clear();
  for (Entry& entry : held_) dropped.push_back(std::move(entry.content));
  held_.clear();
  held_by_key_.clear();
  finals_.clear();
}

py::object order_records_of(py::handle self) {
  return gateway_capsule<OrderRecords>(self, nm._order_records,
                                       "_order_records is not this gateway's order records");
}

OrderRecords& records_in(py::handle capsule) { return held_in<OrderRecords>(capsule); }

void forget_order_records(py::handle self) {
  py::object dict = steal_or_throw(PyObject_GenericGetDict(self.ptr(), nullptr));
  // Returns a borrowed reference; null without an error set means that the gateway has no records,
  // and there is nothing to do.
  PyObject* found = PyDict_GetItemWithError(dict.ptr(), nm._order_records.ptr());
  if (found == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return;
  }
  // An own reference is taken before the dict entry goes; otherwise deleting the entry could
  // destroy the capsule, and the records in it, before they are cleared.
  py::object capsule = py::reinterpret_borrow<py::object>(found);
  if (PyDict_DelItem(dict.ptr(), nm._order_records.ptr()) != 0) throw py::error_already_set();
  if (!PyCapsule_IsValid(capsule.ptr(), OrderRecords::kCapsuleName)) return;
  // Declared after `capsule`, so on return these references are released first, while the records
  // still exist and with their lock already free.
  std::vector<py::object> dropped;
  records_in(capsule).clear(dropped);
}

namespace {

/// `first` (unless NUL) and then the UTF-8 bytes of any str, lone surrogates included.
std::string utf8_bytes(py::handle text, char first = '\0') {
  std::string out;
  if (first != '\0') out.push_back(first);
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size)) {
    return out.append(data, static_cast<size_t>(size));
  }
  // Only the encoding error of lone surrogates is handled by the second attempt; others, such as
  // running out of memory, are passed on.
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
  PyErr_Clear();
  py::object bytes = steal_or_throw(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
  return out.append(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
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

// The first character keeps the kinds apart: the str "123" becomes "s123", while the int 123
// becomes "o", "int", a NUL and "123". The NUL marks where the type name ends.
std::string order_key(py::handle orderid) {
  if (PyUnicode_Check(orderid.ptr())) return utf8_bytes(orderid, 's');
  // Other kinds of ids (the broker sends str) keep apart from texts and from each other's types.
  return std::string("o") + Py_TYPE(orderid.ptr())->tp_name + '\0' + utf8_bytes(text_of(orderid));
}

std::string deal_key(py::handle dealid) {
  // Keys equal as the deal store's keys are: 42, numpy.int64(42) and 42.0 name one deal.
  if (PyLong_CheckExact(dealid.ptr())) {
    // The common case, an int that fits: its decimal text without making a str.
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(dealid.ptr(), &overflow);
    // -1 is both a valid value and the error return, so only then is the error state asked. An int
    // too large for long long goes on to the index branch, which gives the same "i" and decimal
    // digits.
    if (overflow == 0 && !(v == -1 && PyErr_Occurred())) return "i" + std::to_string(v);
    PyErr_Clear();
  }
  py::object integer;
  // A bool also supports the index protocol but is left out here, so it gets its key from
  // order_key, by type name and text.
  if (PyIndex_Check(dealid.ptr()) && !PyBool_Check(dealid.ptr())) {
    integer = steal_or_throw(PyNumber_Index(dealid.ptr()));
  } else if (PyFloat_Check(dealid.ptr())) {
    const double v = PyFloat_AsDouble(dealid.ptr());
    // Infinities and NaN are ruled out first because PyLong_FromDouble raises for them. 42.0 gives
    // "i42", while 42.5 leaves `integer` null and goes to order_key.
    if (std::isfinite(v) && v == std::floor(v)) integer = steal_or_throw(PyLong_FromDouble(v));
  }
  if (integer) return "i" + text_of(integer).cast<std::string>();
  return order_key(dealid);
}

TradeEnv trade_env_of(py::handle env) {
  if (equals(env, pf.TrdEnv_REAL)) return TradeEnv::real;
  if (equals(env, pf.TrdEnv_SIMULATE)) return TradeEnv::simulate;
  return TradeEnv::other;
}

core::OrderProgress progress_of(double filled, py::handle updated_time, py::handle broker_status) {
  core::OrderProgress progress;
  progress.filled = filled;
  progress.updated = text_or_empty(updated_time);
  const BrokerStatus* status = broker_status_of(broker_status);
  // For a status that broker_status_of does not find, `stage` and `rollback` keep the defaults of
  // OrderProgress; the status text is still recorded.
  if (status != nullptr) {
    progress.stage = status->stage;
    progress.rollback = status->rollback;
  }
  progress.status = text_or_empty(broker_status);
  return progress;
}

}  // namespace brokerlink
