// Per-gateway record of where each order stands, so that updates arriving out of order (pushes
// on the client's callback thread, catch-up answers on its reconnect thread) never move an
// order backwards and a deal is stored once; and of the orders this gateway placed, for
// catching up after a reconnect. (The simulated deals' fill increments are the order tracker's.)
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/order_progress.hpp"

namespace brokerlink {
namespace py = pybind11;

/// The broker environment an order was placed in.
enum class TradeEnv { real, simulate, other };

/// The four order fields an update writes: filled_quantity, updated_time, filled_avg_price,
/// status (framework values).
using OrderFields = std::array<py::object, 4>;

/// Thread notes: every method is called with the GIL held. The mutex is only ever waited for
/// with the GIL released, and nothing under it calls Python or releases a reference; references
/// that must go are handed out through `dropped`, which the caller releases after the call.
class OrderLedger {
 public:
  static constexpr const char* kCapsuleName = "brokerlink.OrderLedger";

  /// An order update, read and converted.
  struct Update {
    core::OrderProgress progress;
    OrderFields fields;
  };

  /// What the caller of accept does next.
  struct Claim {
    bool accepted = false;  // false: outdated, change nothing
    bool write = false;     // this caller writes the order (then calls next_to_write)
    OrderFields fields;     // what to write first, when write
  };

  /// Accepts `update` for `key` unless it is outdated. At most one writer per order at a time:
  /// an update accepted while the order is being written (by another thread, or further up this
  /// one's stack) is left for the writer, which writes the newest.
  Claim accept(const std::string& key, Update& update, std::vector<py::object>& dropped);
  /// Whether an update with this progress would change nothing now: accept would find it
  /// outdated, or it repeats the newest one applied.
  bool brings_nothing(const std::string& key, const core::OrderProgress& progress);
  /// The writer, done with `fields`: true with the newest accepted update not written yet in
  /// `fields`, else false (the writer is done).
  bool next_to_write(const std::string& key, OrderFields& fields, std::vector<py::object>& dropped);
  /// The writer failed: writing ends, an update left for it is dropped.
  void end_writing(const std::string& key, std::vector<py::object>& dropped);
  /// Counts a simulated deal stored for `key`, and how many were so far.
  void count_simulated_deal(const std::string& key);
  std::size_t simulated_deals(const std::string& key);

  /// Stores a deal id once: true the first time.
  bool claim_deal(const std::string& deal_key);
  void give_back_deal_id(const std::string& deal_key);
  bool has_deal(const std::string& deal_key);

  /// An order this gateway placed, to be caught up until it is final (once per id), with the time
  /// it was registered.
  void register_order(const std::string& key, py::handle orderid, TradeEnv env);
  struct OpenOrder {
    std::string key;
    py::object orderid;
    std::int64_t placed_at;  // Unix time of the registration, seconds
  };
  /// The placed orders of `env` that are not final, in placement order; final ones are
  /// forgotten here.
  std::vector<OpenOrder> open_orders(TradeEnv env, std::vector<py::object>& dropped);

  /// Whether the unlock after the last reconnect was refused (retried at the next catch-up).
  bool unlock_refused();
  void set_unlock_refused(bool refused);

 private:
  struct State {
    bool applied = false;
    core::OrderProgress latest;
    std::string rollback_time;
    std::size_t simulated_deals = 0;
    bool writing = false;
    bool pending = false;         // `fields` waits for the writer
    OrderFields fields;
  };
  struct Placed {
    std::string key;
    py::object orderid;
    TradeEnv env;
    std::int64_t placed_at;
  };

  std::mutex mutex_;
  std::unordered_map<std::string, State> states_;
  std::vector<Placed> placed_;
  std::unordered_set<std::string> placed_keys_;
  std::unordered_set<std::string> deals_;
  bool unlock_refused_ = false;
};

/// The ledger of a gateway, kept in its instance dict under `_order_ledger` and created on first
/// use. The returned capsule owns the ledger; keep it while using the ledger.
py::object order_ledger_of(py::handle self);
/// The ledger inside a capsule returned by order_ledger_of.
OrderLedger& ledger_in(py::handle capsule);

/// The ledger's key for a deal id: integers (and integer kinds such as numpy.int64) by value,
/// anything else by the order tracker's key of it.
std::string deal_key(py::handle dealid);

/// The environment of a broker TrdEnv value.
TradeEnv trade_env_of(py::handle env);

/// A number read from a push for ordering updates: NaN for anything that is not a float or an
/// integer (an unknown fill decides nothing).
double known_number(py::handle value);

/// The progress an order push or query row tells: its cumulative fill (as known_number), its
/// update time text ("" when not a str) and the stage of its broker status.
core::OrderProgress progress_of(py::handle filled, py::handle updated_time,
                                py::handle broker_status);

}  // namespace brokerlink
