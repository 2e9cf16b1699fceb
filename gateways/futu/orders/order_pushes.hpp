// Order and deal pushes in, for the securities and crypto gateways, and what placing shares
// with them.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string>

#include "order_records.hpp"
#include "support/variant_rules.hpp"
#include "tables/table.hpp"

namespace brokerlink {
namespace py = pybind11;

/// The code prefix of Hong Kong securities ("HK."), interned for the life of the process.
py::handle hk_prefix();

/// A framework Stock with "HK." in its code: counted in board lots by the framework.
bool in_board_lots(py::handle security);

/// Applies, oldest first and through the gateway's own methods, the pushes held for `key`,
/// including those held while doing so; then the id is known. A failing push does not keep the
/// later ones from being applied: its error is reported as Python reports errors nobody can
/// catch (sys.unraisablehook), since its caller is not the push's. Errors that are not
/// Exceptions (KeyboardInterrupt, ...) are raised once every push is applied.
/// `first`: the first batch, when the caller took it already (take_held's or register_order's).
void apply_held_pushes(py::handle self, OrderRecords& records, const std::string& key,
                       std::optional<std::vector<HeldPush>> first = std::nullopt);

/// What a push leaves with the order records when its order cannot be applied yet: the push's
/// own table, or for a row of a query answer a one-row table made only then.
class PushContent {
 public:
  explicit PushContent(py::handle table) : table_(table) {}
  explicit PushContent(std::function<py::object()> make);
  /// Made only when asked for.
  bool on_demand() const { return static_cast<bool>(make_); }
  py::handle get() const;

 private:
  mutable py::handle table_;
  mutable py::object made_;
  std::function<py::object()> make_;
};

/// The columns an order push reads, each looked up once, when first read: of one push's table,
/// or of a query answer read row by row. The Table must outlive it.
struct OrderColumns {
  explicit OrderColumns(const Table& table);
  LazyColumn order_id, dealt_qty, dealt_avg_price, updated_time, order_status;
};

/// The columns a deal push reads, as OrderColumns.
struct DealColumns {
  explicit DealColumns(const Table& table);
  LazyColumn order_id, deal_id, qty, price, create_time;
  /// The deal's status; "OK" for a table without the column.
  py::object status(Py_ssize_t row);

 private:
  const Table& table_;
  bool looked_ = false;
  std::optional<Column> status_;
};

/// The rules of the gateway's own process_order and process_deal when attribute lookup on
/// `self` finds both (neither overridden in a subclass, on the class or on the instance); null
/// otherwise. Two attribute reads.
const VariantRules* own_push_rules(py::handle self);

/// Row `row` applied exactly as the gateway's own process_order and process_deal apply a push's
/// table under `rules` (the same reads, refusals and ordering).
void apply_order_row(py::handle self, OrderColumns& cells, Py_ssize_t row,
                     const PushContent& content, const VariantRules& rules);
void apply_deal_row(py::handle self, DealColumns& cells, Py_ssize_t row,
                    const PushContent& content, const VariantRules& rules);

}  // namespace brokerlink
