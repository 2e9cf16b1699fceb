// Order and deal pushes in, for the securities and crypto gateways.
//
// A push may reach the gateway before place_order has stored its order: the broker accepts,
// pushes on the client's delivery thread, and only then does place_order return. Such pushes
// are held by the order records and applied, in arrival order, by place_order once the order
// is stored; pushes arriving meanwhile are held behind them. Pushes for ids never stored here
// (orders of other programs) are held until the bound evicts them: ignored.
#include "order_pushes.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "core/quantity.hpp"
#include "support/conversions.hpp"
#include "support/fast_method.hpp"
#include "support/imports.hpp"
#include "support/members.hpp"
#include "support/names.hpp"
#include "support/pyutil.hpp"
#include "support/variant_rules.hpp"
#include "tables/numbers.hpp"
#include "tables/table.hpp"

namespace brokerlink {

py::handle hk_prefix() {
  // Interning never releases the GIL, so the static's guard cannot deadlock.
  static const py::handle text = intern_kept("HK.");
  return text;
}

bool in_board_lots(py::handle security) {
  return is_instance(security, pf.Stock) && contains(get_attr(security, nm.code), hk_prefix());
}

void apply_held_pushes(py::handle self, OrderRecords& records, const std::string& key,
                       std::optional<std::vector<HeldPush>> first) {
  std::exception_ptr interrupt;
  for (auto batch = first ? std::move(*first) : records.take_held(key); !batch.empty();
       batch = records.take_held(key)) {
    for (HeldPush& push : batch) {
      const bool order_push = push.kind == PushKind::order;
      try {
        call_method(self, order_push ? nm.process_order : nm.process_deal, {push.content});
      } catch (py::error_already_set& e) {
        if (e.matches(PyExc_Exception)) {
          e.discard_as_unraisable(order_push ? "process_order of a held order push"
                                             : "process_deal of a held deal push");
        } else if (!interrupt) {
          interrupt = std::current_exception();
        }
      } catch (...) {
        if (!interrupt) interrupt = std::current_exception();
      }
    }
  }
  if (interrupt) std::rethrow_exception(interrupt);
}

namespace {

/// The lot size of a Hong Kong stock, which the framework counts in board lots; nothing for any
/// other security and for fractional quantities.
py::object board_lot_of(py::handle security, const VariantRules& rules) {
  if (rules.fractional_quantities || !in_board_lots(security)) return py::object();
  py::object lot_size = get_attr(security, nm.lot_size);
  require_number(lot_size, "lot_size");
  return lot_size;
}

/// Where a stored order stands by its own fields, in broker units: for a record started after
/// the order's first one was dropped. Fields that are not numbers count as nothing filled.
/// The security read and its board lot (nothing when it has none), as seed_of found them.
struct LotOf {
  py::object security;
  py::object lot_size;
};

Seed seed_of(py::handle order, const VariantRules& rules, LotOf& lot) {
  Seed seed;
  double filled = 0.0;
  double average = 0.0;
  if (read_fill_cell(get_attr(order, nm.filled_quantity), false, filled) != CellProblem::none ||
      read_fill_cell(get_attr(order, nm.filled_avg_price), false, average) != CellProblem::none) {
    filled = average = 0.0;
  }
  lot.security = get_attr(order, nm.security);
  lot.lot_size = board_lot_of(lot.security, rules);
  const py::object& lot_size = lot.lot_size;
  // Board-lot stocks fill whole shares: 1.15 lots of 100 are 115 shares, not 114.99999999999999.
  if (lot_size) filled = std::round(filled * as_double(lot_size, "lot_size"));
  // A lot size that is no finite number gives no shares either: nothing counts as filled.
  if (!std::isfinite(filled)) filled = average = 0.0;
  seed.fill = Fill{filled, average};
  py::object status = get_attr(order, nm.status);
  if (equals(status, pf.TK_FILLED) || equals(status, pf.TK_FAILED)) {
    seed.stage = core::Stage::final;
  } else if (equals(status, pf.TK_CANCELLED)) {
    seed.stage = core::Stage::cancelling;
  }
  return seed;
}

/// The order a push applies to now, with the records that know its id.
struct PushTarget {
  py::object records;  // the capsule: keeps the records alive
  std::string key;
  py::object orders;   // the order store
  py::object order;    // None: held for later, or not an order of this gateway (ignored)
  LotOf lot;           // when the record was seeded from the order: its security and lot
};

PushTarget resolve_push(py::handle self, py::handle orderid, PushKind kind,
                        const PushContent& content, const VariantRules& rules) {
  PushTarget target{order_records_of(self), order_key(orderid), py::none(), py::none(), LotOf{}};
  OrderRecords& records = records_in(target.records);
  std::vector<py::object> dropped;  // evicted pushes, released after the records' lock
  // A row's table is made only when the push is to be held: asked first without it.
  auto admitted = [&](auto&& ask) {
    Admission answer = ask(content.on_demand() ? py::handle() : content.get());
    if (answer == Admission::held && content.on_demand()) answer = ask(content.get());
    return answer;
  };
  Admission admission = admitted(
      [&](py::handle held) { return records.admit(target.key, kind, held, dropped); });
  if (admission == Admission::held) return target;
  target.orders = get_attr(self, nm.orders);
  target.order = call_method(target.orders, nm.get, {orderid});
  if (admission != Admission::consult_store) return target;
  if (target.order.is_none()) {
    admission = admitted([&](py::handle held) {
      return records.admit_absent(target.key, kind, held, dropped);
    });
  } else {
    const Seed seed = seed_of(target.order, rules, target.lot);
    admission = admitted([&](py::handle held) {
      return records.admit_present(target.key, kind, held, seed, dropped);
    });
  }
  switch (admission) {
    case Admission::held:
      target.order = py::none();
      break;
    case Admission::drain_first:  // stored by someone else after older pushes were held
      apply_held_pushes(self, records, target.key);
      target.order = call_method(target.orders, nm.get, {orderid});
      target.lot = LotOf{};  // Python ran since the seed
      break;
    case Admission::process:
      if (target.order.is_none()) {
        target.order = call_method(target.orders, nm.get, {orderid});  // stored meanwhile
      }
      break;
    case Admission::consult_store:
      break;
  }
  return target;
}

/// A new simulated deal id, "futu-sim-deal-" and a random UUID from 16 bytes of os.urandom (a
/// system call of about half a microsecond per deal, so a forked child never repeats its
/// parent's ids).
py::str new_simulated_deal_id() {
  py::object fresh = call(pf.urandom, {py::int_(16)});
  std::array<std::uint8_t, 16> bytes{};
  if (!PyBytes_Check(fresh.ptr()) || PyBytes_GET_SIZE(fresh.ptr()) != 16) {
    raise(PyExc_SystemError, "os.urandom did not give the bytes asked for");
  }
  std::memcpy(bytes.data(), PyBytes_AS_STRING(fresh.ptr()), bytes.size());
  return py::str("futu-sim-deal-" + core::uuid4_text(bytes));
}

/// A quantity cell in the framework's units: crypto quantities as floats (a numeric text
/// included, as the crypto client may send them), Hong Kong stock shares divided into lots (true
/// division: 150 shares of a 100-share lot are 1.5 lots), any other quantity unchanged. Values
/// that are not finite numbers at or above zero are refused (see fill_cell).
py::object framework_quantity(py::object cell, py::handle column, py::handle lot_size,
                              const VariantRules& rules, double& broker_units) {
  broker_units = fill_cell(cell, column, rules.fractional_quantities);
  if (rules.fractional_quantities) return py::float_(broker_units);
  if (!lot_size) return cell;
  return steal_or_throw(PyNumber_TrueDivide(cell.ptr(), lot_size.ptr()));
}

/// An order push, every value read and converted; nothing written yet.
struct OrderUpdate {
  py::object security;
  py::object lot_size;         // Hong Kong stocks only
  double dealt = 0.0;          // cumulative fill in broker units
  double average = 0.0;        // its average price
  py::object filled_quantity;  // the fill in the framework's units
  py::object updated_time;
  py::object average_price;
  py::object status;
  py::object time_cell;        // the broker's update time and status as pushed, for ordering
  py::object status_cell;
};

OrderUpdate read_order_push(OrderColumns& cells, Py_ssize_t row, py::handle order,
                            const LotOf& seeded, const VariantRules& rules) {
  OrderUpdate update;
  update.security = get_attr(order, nm.security);
  // The seed's lot when it read this very security a moment ago.
  update.lot_size = update.security.ptr() == seeded.security.ptr()
                        ? seeded.lot_size
                        : board_lot_of(update.security, rules);
  update.filled_quantity = framework_quantity(cells.dealt_qty.at(row), nm.dealt_qty,
                                              update.lot_size, rules, update.dealt);
  update.time_cell = cells.updated_time.at(row);
  update.updated_time = call(pf.try_parsing_datetime, {update.time_cell});
  update.average_price = cells.dealt_avg_price.at(row);
  update.average = fill_cell(update.average_price, nm.dealt_avg_price, false);
  update.status_cell = cells.order_status.at(row);
  update.status = convert_orderstatus_futu2tk(update.status_cell);
  return update;
}

/// The simulated deal of a claimed increment, ready to store.
struct SimulatedDeal {
  py::object dealid;
  py::object deal;
};

SimulatedDeal simulated_deal(py::handle order, py::handle orderid, const OrderUpdate& update,
                             core::FillIncrement increment) {
  py::object quantity = py::float_(increment.quantity);
  if (update.lot_size) {
    quantity = steal_or_throw(PyNumber_TrueDivide(quantity.ptr(), update.lot_size.ptr()));
  }
  SimulatedDeal made{new_simulated_deal_id(), py::object()};
  made.deal = call_kw(pf.Deal, {}, kw.deal,
                      {update.security, get_attr(order, nm.direction), get_attr(order, nm.offset),
                       get_attr(order, nm.order_type), update.updated_time,
                       py::float_(increment.price), quantity, made.dealid, orderid});
  return made;
}

/// Writes an accepted update into the order and puts it again, then every update accepted for
/// it meanwhile (on other threads, or inside a store's put on this one), newest last. On failure
/// the order is left to the next update.
void write_order(OrderRecords& records, const std::string& key, py::handle orders,
                 py::handle orderid, py::handle order, OrderFields& fields) {
  bool writing = true;
  try {
    while (writing) {
      set_attr(order, nm.filled_quantity, fields[0]);
      set_attr(order, nm.updated_time, fields[1]);
      set_attr(order, nm.filled_avg_price, fields[2]);
      set_attr(order, nm.status, fields[3]);
      call_method(orders, nm.put, {orderid, order});
      std::vector<py::object> dropped;
      writing = records.next_to_write(key, fields, dropped);
    }
  } catch (...) {
    std::vector<py::object> dropped;
    records.end_writing(key, dropped);
    throw;
  }
}

/// Every value is read and converted before any field of the order is written, so a push that
/// fails (unknown status, unparseable time, text where a number belongs, a fill that is not a
/// finite number at or above zero, ...) changes nothing. An update older than one already
/// applied (by fill, stage and update time) changes nothing either. In the simulated trade mode
/// a filled push makes a deal of what was filled since the fills already dealt, never the
/// running total, and none when nothing new was filled.
void order_row(py::handle self, OrderColumns& cells, Py_ssize_t row, const PushContent& content,
               const VariantRules& rules) {
  py::object orderid = cells.order_id.at(row);
  PushTarget target = resolve_push(self, orderid, PushKind::order, content, rules);
  if (target.order.is_none()) return;
  py::handle order = target.order;

  const OrderUpdate update = read_order_push(cells, row, order, target.lot, rules);
  OrderRecords::Update ordered;
  ordered.progress = progress_of(update.dealt, update.time_cell, update.status_cell);
  ordered.fields = {update.filled_quantity, update.updated_time, update.average_price, update.status};
  ordered.simulated = rules.simulated_deals &&
                      equals(property_value(self, nm.trade_mode), pf.TradeMode_SIMULATE);
  if (ordered.simulated &&
      (equals(update.status, pf.TK_FILLED) || equals(update.status, pf.TK_PART_FILLED))) {
    ordered.fill = Fill{update.dealt, update.average};
  }
  OrderRecords& records = records_in(target.records);
  OrderRecords::Claim claim;
  {
    std::vector<py::object> dropped;
    claim = records.accept(target.key, ordered, dropped);
  }
  if (!claim.accepted) return;
  try {
    if (claim.deal) {
      bool stored = false;
      try {
        SimulatedDeal made = simulated_deal(order, orderid, update, *claim.deal);
        call_method(get_attr(self, nm.deals), nm.put, {made.dealid, made.deal});
        stored = true;
      } catch (...) {
        // Not stored: the next push of this order makes the deal.
        records.settle_deal(target.key, *claim.deal, false);
        throw;
      }
      if (stored) records.settle_deal(target.key, *claim.deal, true);
    }
  } catch (...) {
    if (claim.write) {
      std::vector<py::object> dropped;
      records.end_writing(target.key, dropped);
    }
    throw;
  }
  if (claim.write) write_order(records, target.key, target.orders, orderid, order, claim.fields);
}

/// A deal push stores the deal under its id, replacing a stored one (a correction, "CHANGED",
/// reaches the store; a replay puts an equal deal). A withdrawal ("CANCELLED") stores nothing:
/// the deal store cannot take a deal back, so a withdrawal of a stored deal is told in a line
/// naming the gateway, the deal and the order, and the stored deal stays.
void deal_row(py::handle self, DealColumns& cells, Py_ssize_t row, const PushContent& content,
              const VariantRules& rules) {
  py::object orderid = cells.order_id.at(row);
  py::object dealid = cells.deal_id.at(row);
  PushTarget target = resolve_push(self, orderid, PushKind::deal, content, rules);
  if (target.order.is_none()) return;
  py::handle order = target.order;

  py::object security = get_attr(order, nm.security);
  double broker_units = 0.0;
  py::object quantity = framework_quantity(cells.qty.at(row), nm.qty,
                                           board_lot_of(security, rules), rules, broker_units);
  py::object direction = get_attr(order, nm.direction);
  py::object offset = get_attr(order, nm.offset);
  py::object order_type = get_attr(order, nm.order_type);
  py::object updated_time = call(pf.try_parsing_datetime, {cells.create_time.at(row)});
  py::object price = cells.price.at(row);
  fill_cell(price, nm.price, false);
  const std::string key = deal_key(dealid);
  OrderRecords& records = records_in(target.records);
  if (equals(cells.status(row), nm.CANCELLED)) {
    if (records.has_deal(target.key, key)) {
      print_line(concat({get_attr(self, nm.gateway_name), py::str(": the broker withdrew deal "),
                         text_of(dealid), py::str(" of order "), text_of(orderid),
                         py::str("; the stored deal is kept (a deal store cannot take one back)")}));
    }
    return;
  }
  py::object deal = call_kw(pf.Deal, {}, kw.deal,
                            {security, direction, offset, order_type, updated_time, price,
                             quantity, dealid, orderid});
  const bool first = records.add_deal(target.key, key);
  try {
    call_method(get_attr(self, nm.deals), nm.put, {dealid, deal});
  } catch (...) {
    if (first) records.remove_deal(target.key, key);
    throw;
  }
}

/// The number of order records the gateway keeps (live orders and the window of recent final
/// ones): a private figure for tests and benchmarks of the records' lifetime.
std::size_t order_record_count(py::handle self) {
  py::object capsule = order_records_of(self);
  return records_in(capsule).size();
}

/// The members of one variant: the shared processing under that variant's rules, reading row 0
/// of the push's table.
template <const VariantRules& rules>
void process_order_of(py::handle self, py::handle content) {
  const Table table(content);
  OrderColumns cells(table);
  order_row(self, cells, 0, PushContent(content), rules);
}
template <const VariantRules& rules>
void process_deal_of(py::handle self, py::handle content) {
  const Table table(content);
  DealColumns cells(table);
  deal_row(self, cells, 0, PushContent(content), rules);
}

/// The functions of each variant's own process_order and process_deal, kept for the life of the
/// process (as the classes keep them) so an identity test never meets a reused address.
struct OwnPushMembers {
  PyObject* order = nullptr;
  PyObject* deal = nullptr;
  const VariantRules* rules = nullptr;
};
OwnPushMembers own_members[2];

/// The function a method made by make_method wraps, a new reference.
PyObject* kept_function(const py::object& method) {
  return method_function(method).inc_ref().ptr();
}

/// Whether `self.<name>` is `function` bound to `self`.
bool bound_to(py::handle self, py::handle name, PyObject* function) {
  return is_bound_function(get_attr(self, name), self, function);
}

}  // namespace

PushContent::PushContent(std::function<py::object()> make) : make_(std::move(make)) {}

py::handle PushContent::get() const {
  if (!table_) {
    made_ = make_();
    table_ = made_;
  }
  return table_;
}

OrderColumns::OrderColumns(const Table& table)
    : order_id(table, nm.order_id), dealt_qty(table, nm.dealt_qty),
      dealt_avg_price(table, nm.dealt_avg_price), updated_time(table, nm.updated_time),
      order_status(table, nm.order_status) {}

DealColumns::DealColumns(const Table& table)
    : order_id(table, nm.order_id), deal_id(table, nm.deal_id), qty(table, nm.qty),
      price(table, nm.price), create_time(table, nm.create_time), table_(table) {}

py::object DealColumns::status(Py_ssize_t row) {
  if (!looked_) {
    try {
      status_.emplace(table_.column(nm.status));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_KeyError)) throw;
    }
    looked_ = true;
  }
  if (!status_) return py::str("OK");  // clients before deal statuses have no such column
  return status_->at(row);
}

const VariantRules* own_push_rules(py::handle self) {
  for (const OwnPushMembers& own : own_members) {
    if (own.order != nullptr && bound_to(self, nm.process_order, own.order)) {
      return bound_to(self, nm.process_deal, own.deal) ? own.rules : nullptr;
    }
  }
  return nullptr;
}

void apply_order_row(py::handle self, OrderColumns& cells, Py_ssize_t row,
                     const PushContent& content, const VariantRules& rules) {
  order_row(self, cells, row, content, rules);
}

void apply_deal_row(py::handle self, DealColumns& cells, Py_ssize_t row,
                    const PushContent& content, const VariantRules& rules) {
  deal_row(self, cells, row, content, rules);
}

void attach_order_pushes(const GatewayClasses& classes, MemberSet& members) {
  add_fast_member<&process_order_of<kSecuritiesRules>>(members.futu, "process_order",
                                                       {"self", "content"});
  add_fast_member<&process_deal_of<kSecuritiesRules>>(members.futu, "process_deal",
                                                      {"self", "content"});
  add_member(members.futu, classes.futu, "_order_record_count", &order_record_count);
  add_fast_member<&process_order_of<kCryptoRules>>(members.crypto, "process_order",
                                                   {"self", "content"});
  add_fast_member<&process_deal_of<kCryptoRules>>(members.crypto, "process_deal",
                                                  {"self", "content"});
  own_members[0] = {kept_function(made_member(members.futu, "process_order")),
                    kept_function(made_member(members.futu, "process_deal")), &kSecuritiesRules};
  own_members[1] = {kept_function(made_member(members.crypto, "process_order")),
                    kept_function(made_member(members.crypto, "process_deal")), &kCryptoRules};
}

}  // namespace brokerlink
