// Catching up after the broker connection comes back: the reconnect hook of the trade context,
// and reconcile(), which brings the gateway's open orders and their deals up to the broker's
// state from the order and deal queries.
//
// While the connection is down the broker's order and deal pushes are lost for good, and the
// client tells nobody but the context's own on_api_socket_reconnected. Catching up applies the
// query rows of this gateway's own orders through process_order and process_deal, as pushes,
// so the order records' rules hold for them too: an answer older than a push already applied
// changes nothing, and a deal is stored once however it arrives.
#include "reconnect.hpp"

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "catch_up_timer.hpp"
#include "core/calendar.hpp"
#include "order_pushes.hpp"
#include "order_records.hpp"
#include "support/gateway_capsule.hpp"
#include "support/imports.hpp"
#include "support/members.hpp"
#include "support/names.hpp"
#include "support/pyutil.hpp"
#include "support/secret.hpp"
#include "tables/numbers.hpp"
#include "tables/table.hpp"
#include "trade_accounts.hpp"
#include "unknown_orders.hpp"

namespace brokerlink {

namespace {

/// What the gateway keeps between reconnects, in its instance dict under `_reconnect_state`.
struct ReconnectState {
  static constexpr const char* kCapsuleName = "brokerlink.ReconnectState";
  /// The unlock after the last reconnect was refused: tried again at the next catch-up.
  std::atomic<bool> unlock_refused{false};
};

py::object reconnect_state_of(py::handle self) {
  return gateway_capsule<ReconnectState>(self, nm._reconnect_state,
                                         "_reconnect_state is not this gateway's reconnect state");
}

/// "<speaker> [reconcile](<what>) failed: <message>", the message without the password.
void print_round_failure(py::handle self, py::handle what, py::handle message) {
  py::object password = get_attr(self, nm.pwd_unlock);
  print_line(concat({catch_up_speaker(self), py::str(" [reconcile]("), what, py::str(") failed: "),
                     SecretForms(password).masked(text_of(message))}));
}

/// The open orders a catch-up queries one account for.
struct AccountOrders {
  py::object acc_id;  // null: the trade context's default account (no acc_id sent)
  std::vector<OrderRecords::OpenOrder> orders;
  std::vector<UnknownOrders::Entry> unknown;  // sent through it, answer lost: looked for
};

/// The group of `acc_id` (null: the default account) in `groups`, added when missing.
AccountOrders& group_of(std::vector<AccountOrders>& groups, py::handle acc_id) {
  for (AccountOrders& g : groups) {
    const bool same = acc_id ? (g.acc_id && equals(g.acc_id, acc_id)) : !g.acc_id;
    if (same) return g;
  }
  groups.push_back(AccountOrders{acc_id ? py::reinterpret_borrow<py::object>(acc_id) : py::object(), {}, {}});
  return groups.back();
}

/// The accounts a catch-up queries, each with the open orders placed through it: one query of
/// each kind per account, whatever the number of orders. An order placed through a named
/// account is queried in that account, whatever the account list says now. For the others a
/// securities gateway reads the account list once and groups each order under the account its
/// security trades in; an order whose code names no market the rule knows, and every order of
/// the futures and crypto gateways, is in the context's default account. An order that no
/// account of the environment trades (or no longer in the order store) cannot be queried and
/// waits for a later round. False, after the failure line, when the account list cannot be had.
bool accounts_of(py::handle self, py::handle env, std::vector<OrderRecords::OpenOrder>&& open,
                 std::vector<AccountOrders>& groups) {
  std::vector<OrderRecords::OpenOrder> unnamed;
  for (OrderRecords::OpenOrder& order : open) {
    if (order.acc_id) {
      group_of(groups, order.acc_id).orders.push_back(std::move(order));
    } else {
      unnamed.push_back(std::move(order));
    }
  }
  if (unnamed.empty()) return true;
  if (!names_accounts(self)) {
    for (auto& order : unnamed) group_of(groups, py::handle()).orders.push_back(std::move(order));
    return true;
  }
  const TradeAccounts accounts(self, env);
  if (accounts.failure()) {
    print_round_failure(self, nm.get_acc_list, accounts.failure());
    return false;
  }
  py::object orders_get = get_attr(get_attr(self, nm.orders), nm.get);
  for (OrderRecords::OpenOrder& order : unnamed) {
    py::object stored = call(orders_get, {order.orderid});
    if (stored.is_none()) continue;
    AccountChoice choice = accounts.for_code(get_attr(get_attr(stored, nm.security), nm.code));
    if (choice.kind == AccountChoice::Kind::none) continue;
    py::handle acc_id =
        choice.kind == AccountChoice::Kind::account ? py::handle(choice.acc_id) : py::handle();
    group_of(groups, acc_id).orders.push_back(std::move(order));
  }
  return true;
}

/// The table of one account's query, or null after the failure line "<speaker> [reconcile](<query>)
/// failed: <message>" (without the password). The keywords `kwnames` take `first`, `second` and `third` (when given);
/// `kwnames_acc_id` the same and the group's acc_id, when it names one.
py::object query(py::handle self, py::handle ctx, py::handle method, const AccountOrders& group,
                 py::handle kwnames, py::handle kwnames_acc_id, py::handle first,
                 py::handle second, py::handle third = py::handle()) {
  py::object ask = get_attr(ctx, method);
  py::handle acc_id = group.acc_id;
  py::object answer;
  if (third) {
    answer = acc_id ? call_kw(ask, {}, kwnames_acc_id, {first, second, third, acc_id})
                    : call_kw(ask, {}, kwnames, {first, second, third});
  } else {
    answer = acc_id ? call_kw(ask, {}, kwnames_acc_id, {first, second, acc_id})
                    : call_kw(ask, {}, kwnames, {first, second});
  }
  std::vector<py::object> code_and_data = unpack(answer, 2);
  if (equals(code_and_data[0], pf.RET_OK)) return std::move(code_and_data[1]);
  print_round_failure(self, method, code_and_data[1]);
  return py::object();
}

/// The local day (datetime.toordinal) the oldest open order of `group` was placed, or `none`
/// when it has none.
std::int64_t oldest_day(const AccountOrders& group, std::int64_t none) {
  std::int64_t oldest = none;
  for (const auto& order : group.orders) oldest = std::min(oldest, order.placed_on);
  for (const auto& order : group.unknown) oldest = std::min(oldest, order.placed_on);
  return oldest;
}

/// A local day as the history queries take it ("%Y-%m-%d"). The days queried lie at most about
/// two years before today, so only a host clock set before the year 1002 finds none.
py::str day_text(std::int64_t day) {
  std::optional<std::string> text = core::four_digit_day_text(day);
  if (!text) raise(PyExc_ValueError, "the day to catch up from has no four-digit year");
  return py::str(*text);
}

/// The tables of one history query over the days from `first` to `today`, in as many queries
/// as the client's reach needs (oldest first); false after a query's failure line.
bool query_history(py::handle self, py::handle ctx, py::handle method, const AccountOrders& group,
                   std::int64_t first, std::int64_t today, py::handle env,
                   std::vector<py::object>& tables) {
  for (const core::DayWindow& days : core::history_query_windows(first, today)) {
    py::object table =
        days.last ? query(self, ctx, method, group, kw.between, kw.between_acc_id,
                          day_text(days.first), day_text(*days.last), env)
                  : query(self, ctx, method, group, kw.since, kw.since_acc_id,
                          day_text(days.first), env);
    if (!table) return false;
    tables.push_back(std::move(table));
  }
  return true;
}

/// What the queries of one account answered.
struct Answers {
  py::object working;
  std::vector<py::object> finished;  // one table per history query, oldest first
  // Null where there are no deal queries; no older deals also where every open order of the
  // account was placed today (today's deals then hold all of theirs).
  py::object deals;
  std::vector<py::object> older_deals;

  /// The order tables: the finished orders, then the working ones.
  std::vector<py::handle> order_tables() const {
    std::vector<py::handle> tables(finished.begin(), finished.end());
    tables.push_back(working);
    return tables;
  }
  /// The deal tables: today's, then the older ones (none without deal queries).
  std::vector<py::handle> deal_tables() const {
    std::vector<py::handle> tables;
    if (deals) tables.push_back(deals);
    tables.insert(tables.end(), older_deals.begin(), older_deals.end());
    return tables;
  }
};

/// Row `row` of `table` as a one-row table of the same type (column -> [cell]), which the
/// processing methods read as they read a push. The columns are read at the first row asked for.
class RowTables {
 public:
  RowTables(py::handle table, const Table& read) : table_(table), read_(read) {}

  py::object row(Py_ssize_t r) {
    if (!type_) {
      py::object names = steal_or_throw(PySequence_List(table_.ptr()));
      for (py::handle name : names) {
        names_.push_back(py::reinterpret_borrow<py::object>(name));
        columns_.push_back(read_.column(name));
      }
      type_ = py::reinterpret_borrow<py::object>(
          reinterpret_cast<PyObject*>(Py_TYPE(table_.ptr())));
    }
    py::dict cells;
    for (size_t i = 0; i < names_.size(); ++i) {
      py::list one(1);
      py::object value = columns_[i].at(r);
      PyList_SET_ITEM(one.ptr(), 0, value.release().ptr());
      cells[names_[i]] = one;
    }
    if (PyDict_Check(table_.ptr())) return std::move(cells);
    return call(type_, {cells});
  }

 private:
  py::handle table_;
  const Table& read_;
  std::vector<py::object> names_;
  std::vector<Column> columns_;
  py::object type_;
};

/// Applies a row: through the gateway's own processing core on its row of the answer, or by
/// handing a one-row table to the processing method the instance has (overridden). A row that
/// fails is reported as Python reports errors nobody can catch (the catch-up goes on with the
/// other rows); errors that are not Exceptions are kept for the caller.
template <typename Apply>
void process_row(Apply&& apply, const char* what, std::exception_ptr& interrupt) {
  try {
    apply();
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_Exception)) {
      e.discard_as_unraisable(what);
    } else if (!interrupt) {
      interrupt = std::current_exception();
    }
  }
}

/// The order's status and filled quantity, to tell whether a row changed it.
std::pair<py::object, py::object> order_state(py::handle orders_get, py::handle orderid) {
  py::object order = call(orders_get, {orderid});
  if (order.is_none()) return {py::none(), py::none()};
  return {get_attr(order, nm.status), get_attr(order, nm.filled_quantity)};
}

/// Lets other threads run between batches of rows, so a push or the strategy waits for a running
/// round about two switch intervals at most. A thread waiting for the GIL asks for it once it has
/// waited a switch interval (sys.getswitchinterval(), 5 ms by default) with no hand-over meanwhile,
/// and releasing the GIL hands it over only once asked; so the GIL is released after a batch
/// somewhat longer than the interval, never more often (each release would start a waiter's
/// count again). Nothing is locked between rows, and the per-order records order whatever a push
/// applies meanwhile against the rows still to come.
class BatchPause {
 public:
  BatchPause() {
    const double interval = as_double(call(import_from("sys", "getswitchinterval"), {}),
                                      "sys.getswitchinterval()");
    batch_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::clamp(interval, 0.0, 1.0) * 1.25 + 0.0005));
  }

  void after_row() {
    if (++rows_ % kRowsPerCheck != 0) return;
    if (std::chrono::steady_clock::now() - since_ < batch_) return;
    {
      py::gil_scoped_release released;
      std::this_thread::yield();
    }
    since_ = std::chrono::steady_clock::now();
  }

 private:
  static constexpr unsigned kRowsPerCheck = 8;
  std::chrono::steady_clock::duration batch_;
  unsigned rows_ = 0;
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
};

struct CaughtUp {
  long orders = 0;
  long deals = 0;
};

/// Whether the cells of `columns` in row `r` are fills or prices that can be applied (finite
/// numbers at or above zero; numeric text too, which the crypto client sends); otherwise a line
/// naming the gateway, the order and the cell, and false: the row is skipped, never stored or
/// compared with.
bool sound_row(py::handle self, std::initializer_list<std::pair<py::handle, const Column*>> columns,
               Py_ssize_t r, py::handle orderid, const char* what) {
  for (const auto& [name, column] : columns) {
    py::object value = column->at(r);
    double read = 0.0;
    const CellProblem problem = read_fill_cell(value, true, read);
    if (problem == CellProblem::none) continue;
    print_line(concat({get_attr(self, nm.gateway_name), py::str(" skipped a caught-up "),
                       py::str(what), py::str(" of order "), text_of(orderid), py::str(": "),
                       name, py::str(" "), py::str(cell_problem_text(problem)), py::str(" ("),
                       py::repr(value), py::str(")")}));
    return false;
  }
  return true;
}

/// The fill of a row sound_row accepted, as the records compare it.
double row_fill(py::handle value) {
  double read = 0.0;
  read_fill_cell(value, true, read);
  return read;
}

/// Applies the answers of one account: order rows of the group's orders as order pushes (in the
/// simulated trade mode they make the deals of the fills caught up), then the deals of those
/// orders that are not stored yet, today's and older ones. A deal row the broker withdrew
/// ("CANCELLED") is no fill and is not stored; a corrected one ("CHANGED") not stored yet is.
/// `changed` starts with the orders counted as changed already (those adopted this round).
CaughtUp apply_answers(py::handle self, OrderRecords& records, const AccountOrders& group,
                       const Answers& answers, std::unordered_set<std::string> changed,
                       const VariantRules* own, BatchPause& pause) {
  std::unordered_set<std::string> wanted;
  for (const auto& order : group.orders) wanted.insert(order.key);
  CaughtUp caught;
  std::exception_ptr interrupt;
  py::object orders_get = get_attr(get_attr(self, nm.orders), nm.get);
  for (py::handle table : answers.order_tables()) {
    const Table read(table);
    RowTables rows(table, read);
    OrderColumns cells(read);
    Column ids = read.column(nm.order_id);
    Column dealt = read.column(nm.dealt_qty);
    Column average = read.column(nm.dealt_avg_price);
    Column updated = read.column(nm.updated_time);
    Column statuses = read.column(nm.order_status);
    const Py_ssize_t n = row_count(table, nm.order_id);
    for (Py_ssize_t r = 0; r < n; ++r, pause.after_row()) {
      py::object orderid = ids.at(r);
      std::string key = order_key(orderid);
      if (wanted.count(key) == 0) continue;  // not this gateway's order: never held or stored
      if (!sound_row(self, {{nm.dealt_qty, &dealt}, {nm.dealt_avg_price, &average}}, r, orderid,
                     "order row")) {
        continue;
      }
      // A row no newer than what was applied would change nothing: not even made a table of.
      if (records.brings_nothing(key, progress_of(row_fill(dealt.at(r)), updated.at(r),
                                                  statuses.at(r)))) {
        continue;
      }
      auto before = order_state(orders_get, orderid);
      const std::size_t deals_before = records.simulated_deals(key);
      process_row(
          [&] {
            if (own == nullptr) {
              call_method(self, nm.process_order, {rows.row(r)});
            } else {
              apply_order_row(self, cells, r, PushContent([&] { return rows.row(r); }), *own);
            }
          },
          "process_order of a caught-up order", interrupt);
      caught.deals += static_cast<long>(records.simulated_deals(key) - deals_before);
      auto after = order_state(orders_get, orderid);
      if (!equals(before.first, after.first) || !equals(before.second, after.second)) {
        changed.insert(key);
      }
    }
  }
  caught.orders = static_cast<long>(changed.size());
  // Today's deals, then the older ones; a deal in both is stored once, by its id.
  for (py::handle table : answers.deal_tables()) {
    const Table read(table);
    RowTables rows(table, read);
    DealColumns cells(read);
    Column ids = read.column(nm.order_id);
    Column deal_ids = read.column(nm.deal_id);
    Column quantities = read.column(nm.qty);
    Column prices = read.column(nm.price);
    std::optional<Column> statuses;
    if (PySequence_Contains(table.ptr(), nm.status.ptr()) == 1) {
      statuses.emplace(read.column(nm.status));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    const Py_ssize_t n = row_count(table, nm.order_id);
    for (Py_ssize_t r = 0; r < n; ++r, pause.after_row()) {
      py::object orderid = ids.at(r);
      std::string order = order_key(orderid);
      if (wanted.count(order) == 0) continue;
      std::string key = deal_key(deal_ids.at(r));
      if (records.has_deal(order, key)) continue;
      if (statuses && equals(statuses->at(r), nm.CANCELLED)) continue;  // withdrawn: no fill
      if (!sound_row(self, {{nm.qty, &quantities}, {nm.price, &prices}}, r, orderid, "deal row")) {
        continue;
      }
      process_row(
          [&] {
            if (own == nullptr) {
              call_method(self, nm.process_deal, {rows.row(r)});
            } else {
              apply_deal_row(self, cells, r, PushContent([&] { return rows.row(r); }), *own);
            }
          },
          "process_deal of a caught-up deal", interrupt);
      if (records.has_deal(order, key)) ++caught.deals;
    }
  }
  if (interrupt) std::rethrow_exception(interrupt);
  return caught;
}

/// The orders whose answer was lost, each in the group of the account it was sent to.
void add_unknown_orders(std::vector<AccountOrders>& groups,
                        std::vector<UnknownOrders::Entry>&& lost) {
  for (UnknownOrders::Entry& entry : lost) {
    py::handle acc_id = entry.acc_id;
    group_of(groups, acc_id).unknown.push_back(std::move(entry));
  }
}

/// What adoption did in one round: the keys of the orders adopted (each counts as changed) and
/// the simulated deals their held pushes made.
struct Adopted {
  std::unordered_set<std::string> keys;
  long deals = 0;
};

/// An order looked for in vain: the line, and the Order marked failed.
void give_up(py::handle self, const UnknownOrders::Entry& entry) {
  set_attr(entry.order, nm.status, pf.TK_FAILED);
  print_line(concat({catch_up_speaker(self), py::str(" gave up looking for the order "),
                     entry.order, py::str(" sent with the remark "), py::str(entry.remark),
                     py::str(": "), py::int_(UnknownOrders::kRoundsBeforeGivingUp),
                     py::str(" catch-up rounds found no such order at the broker; it is marked "
                             "failed")}));
}

/// Adopts the rows of one account's answers whose remark is one of the group's orders of
/// unknown outcome and whose id no stored order has: the Order is stored under the broker's
/// id, recorded as placed by this gateway in its account, the pushes held for the id are
/// applied, and the order joins the group's orders, so that apply_answers brings it to the
/// row's state with its fills and deals like any other. A row whose id is stored already ends
/// the search without a second order. An order none of the rows shows counts a miss (when the
/// answers carry remarks at all) and is given up after a few.
Adopted adopt_unknown_orders(py::handle self, OrderRecords& records, UnknownOrders& unknown,
                             AccountOrders& group, const Answers& answers, TradeEnv env) {
  Adopted adopted;
  if (group.unknown.empty()) return adopted;
  std::unordered_set<std::string> seen;
  bool remarks_read = true;
  py::object orders = get_attr(self, nm.orders);
  py::object orders_get = get_attr(orders, nm.get);
  py::object orders_put = get_attr(orders, nm.put);
  for (py::handle table : answers.order_tables()) {
    const int has_remarks = PySequence_Contains(table.ptr(), nm.remark.ptr());
    if (has_remarks < 0) throw py::error_already_set();
    if (has_remarks == 0) {
      remarks_read = false;
      continue;
    }
    Table read(table);
    Column ids = read.column(nm.order_id);
    Column remarks = read.column(nm.remark);
    const Py_ssize_t n = row_count(table, nm.order_id);
    for (Py_ssize_t r = 0; r < n; ++r) {
      py::object remark = remarks.at(r);
      if (!PyUnicode_Check(remark.ptr())) continue;
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(remark.ptr(), &size);
      if (data == nullptr) {
        PyErr_Clear();
        continue;
      }
      std::string text(data, static_cast<size_t>(size));
      const UnknownOrders::Entry* looked_for = nullptr;  // sent through this group's account
      for (const UnknownOrders::Entry& e : group.unknown) {
        if (e.remark == text) looked_for = &e;
      }
      // Not one of them (another gateway's), or adopted already from the other table.
      if (looked_for == nullptr || !unknown.has(text)) continue;
      seen.insert(text);
      py::object orderid = ids.at(r);
      UnknownOrders::Entry done;
      if (!call(orders_get, {orderid}).is_none()) {  // stored already: nothing to adopt
        unknown.take(text, done);
        continue;
      }
      set_attr(looked_for->order, nm.status, pf.TK_SUBMITTED);
      call(orders_put, {orderid, looked_for->order});
      unknown.take(text, done);  // only once stored: a store that raises leaves it looked for
      std::string key = order_key(orderid);
      std::vector<HeldPush> held;
      {
        std::vector<py::object> dropped;
        held = records.register_order(key, orderid, env, looked_for->acc_id,
                                      looked_for->placed_on, dropped);
      }
      apply_held_pushes(self, records, key, std::move(held));
      print_line(concat({catch_up_speaker(self), py::str(" adopted order "), text_of(orderid),
                         py::str(" (its answer was lost; found by remark "), remark,
                         py::str(")")}));
      adopted.keys.insert(key);
      adopted.deals += static_cast<long>(records.simulated_deals(key));
      group.orders.push_back(
          OrderRecords::OpenOrder{key, orderid, looked_for->acc_id, looked_for->placed_on});
    }
  }
  if (!remarks_read) return adopted;
  for (const UnknownOrders::Entry& looked_for : group.unknown) {
    if (seen.count(looked_for.remark) != 0) continue;
    UnknownOrders::Entry entry;
    if (unknown.count_miss(looked_for.remark, entry)) give_up(self, entry);
  }
  return adopted;
}

/// Unlocks again after a refused unlock; prints the result line. A refusal (or an error) counts
/// towards the wait before the next try.
void unlock_again(py::handle self, py::handle ctx, ReconnectState& state) {
  py::object password = get_attr(self, nm.pwd_unlock);
  py::object result;
  try {
    result = call_method(ctx, nm.unlock_trade, {password});
  } catch (py::error_already_set& e) {
    count_refused_unlock(self);
    rethrow_without_secret(e, password);
  }
  std::vector<py::object> code_and_data = unpack(result, 2);
  if (equals(code_and_data[0], pf.RET_OK)) {
    state.unlock_refused = false;
    count_unlock(self);
    print_line(concat({catch_up_speaker(self), py::str(" unlocked trading again.")}));
    return;
  }
  count_refused_unlock(self);
  print_line(concat({catch_up_speaker(self), py::str(" could not unlock trading: "),
                     SecretForms(password).masked(text_of(code_and_data[1]))}));
}

/// One round of the catch-up; `failed` is left true when it returns None after a failure line
/// or an unlock is still refused.
py::object catch_up(py::handle self, bool& failed) {
  py::dict summary;
  summary[nm.orders] = py::int_(0);
  summary[nm.deals] = py::int_(0);
  PyObject* raw_env = PyObject_GetAttr(self.ptr(), nm.futu_trd_env.ptr());
  if (raw_env == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();  // no trade mode yet: no order was placed, nothing to catch up
    failed = false;
    return std::move(summary);
  }
  py::object env = py::reinterpret_steal<py::object>(raw_env);
  py::object ctx = get_attr(self, nm.trd_ctx);
  py::object state_capsule = reconnect_state_of(self);
  ReconnectState& state = held_in<ReconnectState>(state_capsule);
  if (state.unlock_refused && unlock_due(self)) unlock_again(self, ctx, state);
  failed = state.unlock_refused;  // no account pushes until an unlock succeeds

  py::object records_capsule = order_records_of(self);
  OrderRecords& records = records_in(records_capsule);
  const TradeEnv trade_env = trade_env_of(env);
  std::vector<OrderRecords::OpenOrder> open = records.open_orders(trade_env);
  py::object unknown_capsule = unknown_orders_of(self);
  UnknownOrders& unknown = unknown_in(unknown_capsule);
  std::vector<UnknownOrders::Entry> lost = unknown.of_env(trade_env);
  if (open.empty() && lost.empty()) return std::move(summary);
  failed = true;  // until every query is answered
  const bool with_deals = equals(env, pf.TrdEnv_REAL);  // paper accounts have no deal queries
  const std::int64_t today = local_day();

  // Every query first: a refusal or a rate limit leaves everything as it was for the next round.
  std::vector<AccountOrders> groups;
  if (!accounts_of(self, env, std::move(open), groups)) return py::none();
  add_unknown_orders(groups, std::move(lost));
  std::vector<Answers> answers;
  for (const AccountOrders& group : groups) {
    Answers a;
    a.working = query(self, ctx, nm.order_list_query, group, kw.cached_list, kw.cached_list_acc_id, env,
                      Py_False);
    if (!a.working) return py::none();
    // Finished orders since the oldest open order was placed, or since the previous day, so an
    // order created before local midnight and finished after it is caught up too; in several
    // queries when that day lies beyond the reach of one.
    const std::int64_t oldest = oldest_day(group, today);
    if (!query_history(self, ctx, nm.history_order_list_query, group, std::min(oldest, today - 1),
                       today, env, a.finished)) {
      return py::none();
    }
    if (with_deals) {
      a.deals = query(self, ctx, nm.deal_list_query, group, kw.cached_list, kw.cached_list_acc_id, env,
                      Py_False);
      if (!a.deals) return py::none();
      // Today's deals leave out those made before local midnight, of orders placed before it.
      if (oldest < today && !query_history(self, ctx, nm.history_deal_list_query, group, oldest,
                                           today, env, a.older_deals)) {
        return py::none();
      }
    }
    answers.push_back(std::move(a));
  }
  CaughtUp total;
  const VariantRules* own = own_push_rules(self);  // null: rows go to the overriding methods
  BatchPause pause;
  for (size_t i = 0; i < groups.size(); ++i) {
    Adopted adopted = adopt_unknown_orders(self, records, unknown, groups[i], answers[i],
                                           trade_env);
    CaughtUp caught = apply_answers(self, records, groups[i], answers[i], std::move(adopted.keys),
                                    own, pause);
    total.orders += caught.orders;
    total.deals += caught.deals + adopted.deals;
  }
  summary[nm.orders] = py::int_(total.orders);
  summary[nm.deals] = py::int_(total.deals);
  // Orders still looked for keep the rounds coming on the retry timer.
  failed = state.unlock_refused || !unknown.of_env(trade_env).empty();
  return std::move(summary);
}

py::object reconcile(py::handle self) {
  return catch_up_round(self, [self](bool& failed) { return catch_up(self, failed); });
}

/// The hook the client calls on its reconnect timer thread: the context's own first, then the
/// gateway's report and catch-up. The client gets the original's answer, or its error without
/// the password; whatever the catch-up raises stays with the gateway (reported, without the
/// password, as an unraisable error).
py::object on_reconnected(py::handle original, py::handle self) {
  py::object answer;
  try {
    answer = call(original, {});
  } catch (py::error_already_set& e) {
    rethrow_without_secret(e, get_attr_or(self, nm.pwd_unlock, py::none()));
  }
  try {
    forget_trade_accounts(self);  // the accounts may have changed while the link was down
    py::object state_capsule = reconnect_state_of(self);
    ReconnectState& state = held_in<ReconnectState>(state_capsule);
    bool unlocked = true;
    py::object message;
    if (PyTuple_Check(answer.ptr()) && PyTuple_GET_SIZE(answer.ptr()) == 2) {
      unlocked = equals(PyTuple_GET_ITEM(answer.ptr(), 0), pf.RET_OK);
      message = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(answer.ptr(), 1));
    }
    state.unlock_refused = !unlocked;
    if (unlocked) {
      count_unlock(self);
    } else {
      count_refused_unlock(self);  // the unlock just refused is not tried again at once
      py::object password = get_attr(self, nm.pwd_unlock);
      print_line(concat({catch_up_speaker(self),
                         py::str(" could not unlock trading after reconnecting: "),
                         SecretForms(password).masked(text_of(message)),
                         py::str(" (no order or deal pushes until an unlock succeeds; tried "
                                 "again with the catch-up until it does)")}));
    }
    py::object caught;
    {
      InReconnectHook marked;
      caught = call_method(self, nm.reconcile, {});
    }
    if (PyDict_Check(caught.ptr())) {
      py::dict counts = py::reinterpret_borrow<py::dict>(caught);
      print_line(concat({catch_up_speaker(self),
                         py::str(" caught up after reconnecting (orders changed: "),
                         counts[nm.orders], py::str(", deals stored: "), counts[nm.deals],
                         py::str(")")}));
    }
  } catch (py::error_already_set& e) {
    py::object password = get_attr_or(self, nm.pwd_unlock, py::none());
    if (!e.matches(PyExc_Exception)) rethrow_without_secret(e, password);
    report_without_secret(e, password, "catching up after a reconnect");
  }
  return answer;
}

}  // namespace

void wrap_reconnect_hook(py::handle self, py::handle trd_ctx) {
  py::object original = get_attr(trd_ctx, nm.on_api_socket_reconnected);
  py::object hook = py::cpp_function(&on_reconnected, py::name("on_api_socket_reconnected"),
                                     py::arg("original"), py::arg("gateway"));
  // A partial, unlike a function's captures, is seen by the garbage collector, so the cycles it
  // closes (context -> hook -> original bound to the context; gateway -> context -> hook ->
  // gateway) are collected once the gateway and its closed context are dropped.
  py::object partial = import_from("functools", "partial");
  set_attr(trd_ctx, nm.on_api_socket_reconnected, partial(hook, original, self));
}

void unwrap_reconnect_hook(py::handle self, py::handle trd_ctx) {
  PyObject* raw = PyObject_GetAttr(trd_ctx.ptr(), nm.on_api_socket_reconnected.ptr());
  if (raw == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return;
  }
  py::object hook = py::reinterpret_steal<py::object>(raw);
  py::object partial = import_from("functools", "partial");
  if (Py_TYPE(hook.ptr()) != reinterpret_cast<PyTypeObject*>(partial.ptr())) return;
  py::object args = get_attr(hook, nm.args);
  if (!PyTuple_Check(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) != 2 ||
      PyTuple_GET_ITEM(args.ptr(), 1) != self.ptr()) {
    return;
  }
  set_attr(trd_ctx, nm.on_api_socket_reconnected, PyTuple_GET_ITEM(args.ptr(), 0));
}

void attach_reconnect(const GatewayClasses& classes, MemberSet& members) {
  add_member(members.futu, classes.futu, "reconcile", &reconcile,
             py::doc("Catch up with the broker: bring this gateway's open orders and their "
                     "deals up to the broker's state and adopt its orders whose answer was "
                     "lost, found by their remark (run after every reconnect, and again "
                     "on a retry timer after a failed round until one succeeds). Returns "
                     "{'orders': changed, 'deals': stored}, or None after a failure line "
                     "or when a round is already running."));
}

}  // namespace brokerlink
