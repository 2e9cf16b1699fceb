// Per-gateway bookkeeping of order ids: pushes that overtake place_order are held until the order is
// stored, and each order's fills are claimed, increment by increment, for simulated deals.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/quantity.hpp"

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
  static constexpr const char* kCapsuleName = "brokerlink.OrderTracker";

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

  /// An order's cumulative fill in broker units, with the average price of all of it.
  struct Fill {
    double quantity = 0.0;
    double average_price = 0.0;
  };

  /// Claims what the caller must turn into a simulated deal of the order `key`: advances the
  /// order's dealt fill to `cumulative` (when given) and returns the increment since the highest
  /// cumulative fill claimed before, together with any increment given back by return_claim; or
  /// nothing when there is neither. The recorded fill is never lowered: a cumulative fill at or
  /// below it (a repeated or overtaken push) claims no new quantity. Atomic, and free of Python:
  /// of pushes processed on several threads, or one inside another (a store that delivers the
  /// next push), each increment goes to exactly one caller, so the deals add up to the highest
  /// cumulative fill.
  std::optional<core::FillIncrement> claim_fill(const std::string& key,
                                                std::optional<Fill> cumulative);

  /// Gives back a claimed increment whose deal was not stored (building or storing it raised):
  /// the next claim for the order returns it again, merged with its own increment.
  void return_claim(const std::string& key, core::FillIncrement increment);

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
  /// Per order: the highest cumulative fill claimed, and what was given back unstored.
  struct FillAccount {
    Fill claimed;
    std::optional<core::FillIncrement> owed;
  };
  std::unordered_map<std::string, FillAccount> fills_;
};

/// The tracker of a gateway, kept in its instance dict under `_order_tracker` and created on
/// first use. The returned capsule owns the tracker; keep it while using the tracker.
py::object order_tracker_of(py::handle self);
/// The tracker inside a capsule returned by order_tracker_of.
OrderTracker& tracker_in(py::handle capsule);

/// The tracker's key for an order id: the id's text for a str, else its type name and text.
std::string tracker_key(py::handle orderid);

}  // namespace brokerlink
