// Per-gateway bookkeeping of order ids: pushes that overtake place_order are held until the order is
// stored.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace brokerlink {
namespace py = pybind11;

/// The processing method a held push is handed back to.
enum class PushKind { order, deal };

/// A push held back for an order id, with the method that applies it.
struct HeldPush {
  PushKind kind;
  py::object content;
};

/// What a push for an order id may do now.
enum class Admission {
  process,        // apply it now
  consult_store,  // nothing known about the id yet: look the order up in the store
  drain_first,    // the order is stored and older pushes are held: apply those first
  held,           // kept back until the order is stored
};

/// Thread notes: every method is called with the GIL held. The mutex is only ever waited for
/// with the GIL released, and nothing under it calls Python or releases a reference (a release
/// may run a finaliser); references that must go are handed out through `dropped`, which the
/// caller releases after the call.
class OrderTracker {
 public:
  /// At most this many pushes are held over all ids; the oldest goes first.
  static constexpr std::size_t kHeldLimit = 1000;

  /// Before the store is read: known or being drained by this thread -> process; being drained
  /// by another thread -> held; otherwise consult_store.
  Admission admit(const std::string& key, PushKind kind, py::handle content,
                  std::vector<py::object>& dropped);

  /// The store had no order for the id: held, unless place_order stored it meanwhile (process;
  /// the caller reads the store again).
  Admission admit_absent(const std::string& key, PushKind kind, py::handle content,
                         std::vector<py::object>& dropped);

  /// The store holds the order (stored by this gateway or by someone else): process, marking the
  /// id known, unless older pushes are held for it (drain_first) or another thread drains them
  /// (held).
  Admission admit_present(const std::string& key, PushKind kind, py::handle content,
                          std::vector<py::object>& dropped);

  /// Once the order is stored: the pushes held for `key`, oldest first, now to be applied by the
  /// calling thread (which counts as draining until a call finds none left). When none are left
  /// the id becomes known. Empty, changing nothing, while another thread drains the id.
  std::vector<HeldPush> take_held(const std::string& key);

 private:
  /// The answer of admit, for the caller holding the lock.
  Admission settled(const std::string& key, PushKind kind, py::handle content,
                    std::vector<py::object>& dropped);

  struct Entry {
    std::string key;
    PushKind kind;
    py::object content;
  };

  /// Appends a push (evicting the oldest held one at the limit). Mutex must be held.
  void hold(const std::string& key, PushKind kind, py::handle content,
            std::vector<py::object>& dropped);
  /// Whether `key` is drained by another thread, this one, or none. Mutex must be held.
  enum class Drainer { none, self, other };
  Drainer drainer_of(const std::string& key) const;

  std::mutex mutex_;
  std::unordered_set<std::string> known_;                       // stored ids
  std::list<Entry> held_;                                       // every held push, oldest first
  std::unordered_map<std::string, std::deque<std::list<Entry>::iterator>> held_by_key_;
  std::unordered_map<std::string, std::thread::id> draining_;  // id -> thread applying its pushes
};

/// The tracker of a gateway, kept in its instance dict under `_order_tracker` and created on
/// first use. The returned capsule owns the tracker; keep it while using the tracker.
py::object order_tracker_of(py::handle self);
/// The tracker inside a capsule returned by order_tracker_of.
OrderTracker& tracker_in(py::handle capsule);

/// The tracker's key for an order id: the id's text for a str, else its type name and text.
std::string tracker_key(py::handle orderid);

}  // namespace brokerlink
