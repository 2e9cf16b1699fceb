// The remark each order of a gateway is sent with, and the orders whose answer never came
// (the connection dropped or the client gave up waiting): they may live at the broker, so each
// catch-up round looks for their remark among the broker's order rows until it is found or
// enough rounds show it absent.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "order_records.hpp"

namespace brokerlink {
namespace py = pybind11;

/// Thread notes: every method is called with the GIL held, and none calls Python while it
/// changes the list (the GIL is what keeps it whole); entries leave it by being moved out.
class UnknownOrders {
 public:
  static constexpr const char* kCapsuleName = "brokerlink.UnknownOrders";

  /// Successful rounds, each covering the order's send time, that show no row with its remark
  /// before the order is given up.
  static constexpr int kRoundsBeforeGivingUp = 3;

  struct Entry {
    std::string remark;
    py::object order;   // the framework Order, pending
    TradeEnv env = TradeEnv::other;
    py::object acc_id;  // null: the context's default account
    std::int64_t placed_on = 0;  // the local day it was placed (datetime.toordinal)
    int misses = 0;     // successful rounds that did not show it
  };

  /// The remark of the next order: unique per gateway (a token drawn from os.urandom at first
  /// use) and order (a counter). GIL must be held.
  py::str next_remark();

  void add(Entry entry) { entries_.push_back(std::move(entry)); }
  /// Moves out every entry.
  std::vector<Entry> take_all() { return std::exchange(entries_, {}); }
  bool empty() const { return entries_.empty(); }
  /// The entries of `env`, as they are now (references shared).
  std::vector<Entry> of_env(TradeEnv env) const;
  /// Whether an order sent with `remark` is looked for.
  bool has(const std::string& remark) const;
  /// Moves out the entry of `remark`; false when there is none.
  bool take(const std::string& remark, Entry& out);
  /// One more successful round did not show `remark`: true when it is now to be given up (the
  /// entry is then moved into `out`).
  bool count_miss(const std::string& remark, Entry& out);

 private:
  std::string remark_start_;  // what every remark starts with, once the token is drawn
  std::uint64_t serial_ = 0;
  std::vector<Entry> entries_;
};

/// The gateway's unknown-outcome orders, kept in its instance dict under `_unknown_orders` and
/// created on first use. Keep the capsule while using them.
py::object unknown_orders_of(py::handle self);
UnknownOrders& unknown_in(py::handle capsule);

/// At close: stops looking for the orders whose answer never came, with a line for each; their
/// Orders stay pending, as nothing tells whether the broker has them. GIL must be held.
void stop_looking_for_unknown_orders(py::handle self);

}  // namespace brokerlink
