// Per-gateway bookkeeping of order ids: held pushes, drains in progress, claimed fills.
#include "order_tracker.hpp"

#include <utility>

#include "gateway_capsule.hpp"
#include "gil_free_lock.hpp"
#include "names.hpp"
#include "pyutil.hpp"

namespace brokerlink {

// The thread matters because applying a taken push can lead back into admit on the same thread.
// That push must go through, not be held again behind the drain that is applying it.
OrderTracker::Drainer OrderTracker::drainer_of(const std::string& key) const {
  auto it = draining_.find(key);
  if (it == draining_.end()) return Drainer::none;
  return it->second == std::this_thread::get_id() ? Drainer::self : Drainer::other;
}

// held_ keeps the order over all ids, and held_by_key_ keeps iterators into it per id. List
// iterators survive the insertion and removal of other entries, so both can be changed without a
// search.
void OrderTracker::hold(const std::string& key, PushKind kind, py::handle content,
                        std::vector<py::object>& dropped) {
  if (held_.size() >= kHeldLimit) {
    Entry& oldest = held_.front();
    auto slot = held_by_key_.find(oldest.key);
    slot->second.pop_front();  // the oldest push overall is also the oldest of its id
    // An empty deque must not stay: admit_present and take_held read the mere presence of the key
    // as "pushes are held".
    if (slot->second.empty()) held_by_key_.erase(slot);
    // The content is moved out first, so that pop_front destroys an empty entry and releases no
    // reference under the mutex.
    dropped.push_back(std::move(oldest.content));
    held_.pop_front();
  }
  held_.push_back(Entry{key, kind, py::reinterpret_borrow<py::object>(content)});
  held_by_key_[key].push_back(std::prev(held_.end()));
}

Admission OrderTracker::settled(const std::string& key, PushKind kind, py::handle content,
                                std::vector<py::object>& dropped) {
  if (known_.count(key) != 0) return Admission::process;
  switch (drainer_of(key)) {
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

// On consult_store the caller reads the store without the mutex and reports back through
// admit_absent or admit_present. Both check the state again, since it may have changed in between.
Admission OrderTracker::admit(const std::string& key, PushKind kind, py::handle content,
                              std::vector<py::object>& dropped) {
  GilFreeLock lock(mutex_);
  return settled(key, kind, content, dropped);
}

Admission OrderTracker::admit_absent(const std::string& key, PushKind kind, py::handle content,
                                     std::vector<py::object>& dropped) {
  GilFreeLock lock(mutex_);
  // Any other case is held, also while another thread drains the id: the push then joins a later
  // batch of that thread.
  if (known_.count(key) != 0 || drainer_of(key) == Drainer::self) return Admission::process;
  hold(key, kind, content, dropped);
  return Admission::held;
}

// The id becomes known only when nothing is held for it. Otherwise this push would overtake older
// ones, and so would those after it, because settled lets a known id pass at once.
Admission OrderTracker::admit_present(const std::string& key, PushKind kind, py::handle content,
                                      std::vector<py::object>& dropped) {
  GilFreeLock lock(mutex_);
  Admission admission = settled(key, kind, content, dropped);
  if (admission != Admission::consult_store) return admission;
  if (held_by_key_.count(key) != 0) return Admission::drain_first;
  known_.insert(key);
  return Admission::process;
}

// Call it again after applying each batch, until it returns none. Example: two pushes are held,
// the first call returns both and marks this thread as draining. A third push arrives on another
// thread and is held. The second call returns it, and the third call finds nothing, makes the id
// known and ends the drain.
std::vector<HeldPush> OrderTracker::take_held(const std::string& key) {
  std::vector<HeldPush> batch;
  GilFreeLock lock(mutex_);
  Drainer drainer = drainer_of(key);
  if (drainer == Drainer::other) return batch;
  auto slot = held_by_key_.find(key);
  if (slot == held_by_key_.end()) {
    // Both changes happen under one lock, so another thread sees the id either as draining or as
    // known, with no gap in which a push could be misjudged.
    known_.insert(key);
    if (drainer == Drainer::self) draining_.erase(key);
    return batch;
  }
  batch.reserve(slot->second.size());
  for (auto entry : slot->second) {
    // Moving the content out leaves nothing to release when the entry is erased.
    batch.push_back(HeldPush{entry->kind, std::move(entry->content)});
    held_.erase(entry);
  }
  held_by_key_.erase(slot);
  draining_[key] = std::this_thread::get_id();
  return batch;
}

// Example: after a claim at 100, a cumulative fill of 300 claims the 200 between. If that deal is
// given back and 350 comes next, the caller gets the owed 200 merged with the new 50. Without
// `cumulative` only what is owed is returned.
std::optional<core::FillIncrement> OrderTracker::claim_fill(const std::string& key,
                                                            std::optional<Fill> cumulative) {
  GilFreeLock lock(mutex_);
  auto found = fills_.find(key);
  if (!cumulative && found == fills_.end()) return std::nullopt;  // nothing filled, nothing owed
  FillAccount& account = found != fills_.end() ? found->second : fills_[key];
  // Taken out under the lock, so that no second caller can claim the same owed increment.
  std::optional<core::FillIncrement> claimed = std::exchange(account.owed, std::nullopt);
  if (cumulative) {
    if (auto increment = core::fill_increment(account.claimed.quantity, account.claimed.average_price,
                                              cumulative->quantity, cumulative->average_price)) {
      // Advanced only when there is an increment, so a repeated or older fill leaves the record as
      // it is.
      account.claimed = *cumulative;
      claimed = claimed ? core::merge_increments(*claimed, *increment) : *increment;
    }
  }
  return claimed;
}

// account.claimed stays where it is, so comparing cumulative fills would not find this increment
// again. It has to be kept as owed, merged with what is owed already.
void OrderTracker::return_claim(const std::string& key, core::FillIncrement increment) {
  GilFreeLock lock(mutex_);
  std::optional<core::FillIncrement>& owed = fills_[key].owed;
  owed = owed ? core::merge_increments(*owed, increment) : increment;
}

py::object order_tracker_of(py::handle self) {
  return gateway_capsule<OrderTracker>(self, nm._order_tracker, "_order_tracker is not this gateway's order tracker");
}

OrderTracker& tracker_in(py::handle capsule) { return held_in<OrderTracker>(capsule); }

namespace {

/// The UTF-8 bytes of any str, lone surrogates included.
std::string utf8_bytes(py::handle text) {
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size)) {
    return std::string(data, static_cast<size_t>(size));
  }
  // Only text that cannot be encoded is handled below; other errors, such as lack of memory, go to
  // the caller.
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
  PyErr_Clear();
  // surrogatepass encodes the lone surrogates instead of replacing them, so ids that differ only
  // there keep different keys.
  py::object bytes = steal_or_throw(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
  return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

}  // namespace

// The text "5" gives "s5", and the integer 5 gives "oint", a NUL and "5". A type name is a C
// string and can't contain a NUL, so the name and the text can't run into each other.
std::string tracker_key(py::handle orderid) {
  if (PyUnicode_Check(orderid.ptr())) return "s" + utf8_bytes(orderid);
  // Other kinds of ids (the broker sends str) keep apart from texts and from each other's types.
  return std::string("o") + Py_TYPE(orderid.ptr())->tp_name + '\0' + utf8_bytes(text_of(orderid));
}

}  // namespace brokerlink
