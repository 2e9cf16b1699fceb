// The gateway's record of each order it deals with, in one structure behind one lock: pushes
// held until their order is stored, the ordering of updates (so that updates arriving out of
// order never move an order backwards), the fill claimed for simulated deals, the deal ids
// stored, the account it was placed in and whether this gateway placed it.
//
// Lifetime. A record is made when this gateway stores an order (place_order) or first applies
// a push to an order someone else stored. Once the order is final and no update is being
// written, its record joins a window of the kFinalWindow most recent final orders, where a
// late replay is recognised by the usual rules and changes nothing; leaving the window, the
// record is dropped with its deal ids (unless an update made it working again meanwhile).
// Nothing is kept of a dropped order. A later push for it finds the order in the order store
// and starts a record from the stored Order's own fill and status (see Seed): the replay of
// a fill at or below the stored fill deals nothing and a final order stays final. close()
// drops every record.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/order_progress.hpp"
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
  consult_store,  // no record of the id: look the order up in the store
  drain_first,    // the order is stored and older pushes are held: apply those first
  held,           // kept back until the order is stored
};

/// The broker environment an order was placed in.
enum class TradeEnv { real, simulate, other };

/// The four order fields an update writes: filled_quantity, updated_time, filled_avg_price,
/// status (framework values).
using OrderFields = std::array<py::object, 4>;

/// An order's cumulative fill in broker units, with the average price of all of it.
struct Fill {
  double quantity = 0.0;
  double average_price = 0.0;
};

/// Where a stored order stands by its own fields, for a record started after the order's
/// first record was dropped (or for an order stored by someone else): its fill in broker units
/// and the stage its framework status allows (filled or failed: final; cancelled: a
/// cancellation under way at least; else working).
struct Seed {
  Fill fill;
  core::Stage stage = core::Stage::working;
};

/// Thread notes: every method is called with the GIL held. The mutex is only ever waited for
/// with the GIL released, and nothing under it calls Python or releases a reference (a release
/// may run a finaliser); references that must go are handed out through `dropped`, which the
/// caller releases after the call.
class OrderRecords {
 public:
  static constexpr const char* kCapsuleName = "brokerlink.OrderRecords";

  /// At most this many pushes are held over all ids; the oldest goes first.
  static constexpr std::size_t kHeldLimit = 1000;
  /// The number of recent final orders whose records are kept to recognise late replays.
  static constexpr std::size_t kFinalWindow = 2048;

  OrderRecords();

  // -- admission of pushes -----------------------------------------------------------------
  // A null `content` is never held: the answer `held` then changes nothing and asks the caller
  // to make the content and ask again (for callers that make it only when it must be kept).

  /// Before the store is read: known or being drained by this thread -> process; being drained
  /// by another thread -> held; otherwise consult_store.
  Admission admit(const std::string& key, PushKind kind, py::handle content,
                  std::vector<py::object>& dropped);
  /// The store had no order for the id: held, unless place_order stored it meanwhile (process;
  /// the caller reads the store again).
  Admission admit_absent(const std::string& key, PushKind kind, py::handle content,
                         std::vector<py::object>& dropped);
  /// The store holds the order: process, starting its record from `seed` when it has none,
  /// unless older pushes are held for it (drain_first) or another thread drains them (held).
  Admission admit_present(const std::string& key, PushKind kind, py::handle content,
                          const Seed& seed, std::vector<py::object>& dropped);
  /// Once the order is stored: the pushes held for `key`, oldest first, now to be applied by the
  /// calling thread (which counts as draining until a call finds none left). When none are left
  /// the id becomes known. Empty, changing nothing, while another thread drains the id.
  std::vector<HeldPush> take_held(const std::string& key);

  // -- order updates -----------------------------------------------------------------------

  /// An order update, read and converted; `fill` given when it makes a simulated deal of what
  /// was newly filled.
  struct Update {
    core::OrderProgress progress;
    OrderFields fields;
    std::optional<Fill> fill;
    bool simulated = false;  // claim simulated deals (owed ones too) with this update
  };
  /// What the caller of accept does next.
  struct Claim {
    bool accepted = false;  // false: outdated, change nothing
    bool write = false;     // this caller writes the order (then calls next_to_write)
    OrderFields fields;     // what to write first, when write
    std::optional<core::FillIncrement> deal;  // the simulated deal to store, when simulated
  };
  /// Accepts `update` for `key` unless it is outdated, and claims what must become a simulated
  /// deal: the increment since the highest cumulative fill claimed before (which is never
  /// lowered), with any increment given back. At most one writer per order at a time: an update
  /// accepted while the order is being written (by another thread, or further up this one's
  /// stack) is left for the writer, which writes the newest. Of pushes on several threads or
  /// one inside another, each increment goes to exactly one caller.
  Claim accept(const std::string& key, Update& update, std::vector<py::object>& dropped);
  /// Whether an update with this progress would change nothing now: accept would find it
  /// outdated, or it repeats the newest one applied.
  bool brings_nothing(const std::string& key, const core::OrderProgress& progress);
  /// The simulated deal claimed by accept was stored (`stored`) or not (given back: the next
  /// claim returns it again, merged with its own increment).
  void settle_deal(const std::string& key, core::FillIncrement increment, bool stored);
  /// The writer, done with `fields`: true with the newest accepted update not written yet in
  /// `fields`, else false (the writer is done).
  bool next_to_write(const std::string& key, OrderFields& fields, std::vector<py::object>& dropped);
  /// The writer failed: writing ends, an update left for it is dropped.
  void end_writing(const std::string& key, std::vector<py::object>& dropped);
  /// How many simulated deals were stored for `key`.
  std::size_t simulated_deals(const std::string& key);

  // -- deals ---------------------------------------------------------------------------------

  /// Records a deal id of the order `key`: true the first time.
  bool add_deal(const std::string& key, const std::string& deal_key);
  void remove_deal(const std::string& key, const std::string& deal_key);
  bool has_deal(const std::string& key, const std::string& deal_key);

  // -- placed orders ---------------------------------------------------------------------------

  /// An order this gateway placed in `env` through the account `acc_id` (null: the context's
  /// default account) on the local day `placed_on` (datetime.toordinal of the host's clock),
  /// caught up until it is final. Then, as take_held, the first pushes held for it.
  std::vector<HeldPush> register_order(const std::string& key, py::handle orderid, TradeEnv env,
                                       py::handle acc_id, std::int64_t placed_on,
                                       std::vector<py::object>& dropped);
  /// The account an order this gateway placed was sent to; null when none was named or the id
  /// has no record.
  py::object account_of(const std::string& key);
  struct OpenOrder {
    std::string key;
    py::object orderid;
    py::object acc_id;  // null: as placed, no account named
    std::int64_t placed_on;  // the local day it was placed (datetime.toordinal)
  };
  /// The placed orders of `env` that are not final, in placement order.
  std::vector<OpenOrder> open_orders(TradeEnv env);

  /// The number of records kept (live orders and the window of final ones).
  std::size_t size();
  /// Drops every record and held push.
  void clear(std::vector<py::object>& dropped);

 private:
  struct Entry {
    std::string key;
    PushKind kind;
    py::object content;
  };
  struct Record {
    bool known = false;                 // the order is stored
    std::optional<std::thread::id> drainer;  // the thread applying its held pushes
    bool applied = false;               // an update was accepted
    core::OrderProgress latest;
    std::string rollback_time;
    bool writing = false;
    bool pending = false;               // `fields` waits for the writer
    bool in_window = false;             // in the window of final orders
    OrderFields fields;
    Fill claimed;                       // the highest cumulative fill claimed for simulated deals
    std::optional<core::FillIncrement> owed;  // claimed, but its deal was not stored
    std::size_t simulated_deals = 0;
    std::vector<std::string> deals;     // deal ids stored
    std::uint64_t placed = 0;           // placement number when this gateway placed it, else 0
    TradeEnv env = TradeEnv::other;
    py::object orderid;                 // the id as placed
    py::object acc_id;                  // the account it was sent to
    std::int64_t placed_on = 0;         // the local day it was placed (datetime.toordinal)
  };

  void hold(const std::string& key, PushKind kind, py::handle content,
            std::vector<py::object>& dropped);
  enum class Drainer { none, self, other };
  /// Who drains the pushes held for the order of `record` (null: the order has no record).
  static Drainer drainer_of(const Record* record);
  /// take_held with the lock held, `record` being the record of `key`.
  std::vector<HeldPush> take_held_of(const std::string& key, Record& record);
  /// `found`: set to the record of `key`, null when it has none.
  Admission settled(const std::string& key, PushKind kind, py::handle content,
                    std::vector<py::object>& dropped, Record*& found);
  /// Moves a record done writing and final into the window; drops the oldest past it.
  void retire_if_final(const std::string& key, Record& record, std::vector<py::object>& dropped);
  static void release(Record& record, std::vector<py::object>& dropped);

  std::mutex mutex_;
  std::unordered_map<std::string, Record> records_;
  std::list<Entry> held_;  // every held push, oldest first
  std::unordered_map<std::string, std::deque<std::list<Entry>::iterator>> held_by_key_;
  std::deque<std::string> finals_;  // keys of the window, oldest first
  std::uint64_t placements_ = 0;
};

/// The records of a gateway, kept in its instance dict under `_order_records` and created on
/// first use (close() removes them). The returned capsule owns the records; keep it while using
/// them.
py::object order_records_of(py::handle self);
/// Removes the gateway's records from its instance dict and drops every record (a call still
/// holding the capsule sees empty records). GIL must be held.
void forget_order_records(py::handle self);
/// The records inside a capsule returned by order_records_of.
OrderRecords& records_in(py::handle capsule);

/// The key of an order id: the id's text for a str, else its type name and text.
std::string order_key(py::handle orderid);
/// The key of a deal id: integers (and integer kinds such as numpy.int64, and floats of whole
/// value) by value, anything else as order_key.
std::string deal_key(py::handle dealid);

/// The environment of a broker TrdEnv value.
TradeEnv trade_env_of(py::handle env);

/// The progress an order push or query row tells: its cumulative fill (a finite number the
/// caller has checked), its update time text ("" when not a str) and the stage of its broker
/// status.
core::OrderProgress progress_of(double filled, py::handle updated_time, py::handle broker_status);

}  // namespace brokerlink
