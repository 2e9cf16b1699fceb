// Orders out (place, cancel) and order and deal pushes in, for the securities and crypto gateways.
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "conversions.hpp"
#include "core/ids.hpp"
#include "core/quantity.hpp"
#include "members.hpp"
#include "names.hpp"
#include "numbers.hpp"
#include "order_ledger.hpp"
#include "order_tracker.hpp"
#include "imports.hpp"
#include "pyutil.hpp"
#include "table.hpp"
#include "trade_accounts.hpp"
#include "variant_rules.hpp"

namespace brokerlink {

namespace {

constexpr double kMarketOrderPrice = 0.01;  // placeholder; the broker ignores it for market orders

// The code fragments the order rules look for, interned on first use and kept for the life of
// the process. Interning never releases the GIL, so the statics' guards cannot deadlock.
py::handle hk_prefix() {
  static const py::handle text = intern_kept("HK.");
  return text;
}

/// A framework Stock with "HK." in its code: counted in board lots by the framework.
bool in_board_lots(py::handle security) {
  return is_instance(security, pf.Stock) && contains(get_attr(security, nm.code), hk_prefix());
}

// -- placing ----------------------------------------------------------------------------------

/// Price and broker order type of a market or limit order; ValueError for any other type.
struct OrderTerms {
  py::object price;
  py::handle broker_type;
};

OrderTerms order_terms(py::handle order, const char* gateway_text) {
  py::object order_type = get_attr(order, nm.order_type);
  if (equals(order_type, pf.TKOrderType_MARKET)) {
    return {py::float_(kMarketOrderPrice), pf.OrderType_MARKET};
  }
  if (equals(order_type, pf.TKOrderType_LIMIT)) {
    py::object price = get_attr(order, nm.price);
    require_number(price, "price");
    return {price, pf.OrderType_NORMAL};
  }
  raise(PyExc_ValueError, concat({py::str("Order type "), order_type, py::str(" is not supported in "),
                                  py::str(gateway_text)}));
}

void apply_held_pushes(py::handle self, OrderTracker& tracker, const std::string& key);

/// Sends the order; on acceptance marks it submitted, stores it under the broker's id (then
/// applies the pushes that overtook this call) and returns the id, else the empty text. With
/// `name_account`, the order names the account that trades its code; without one (or when the
/// account list cannot be had) it writes the failure line and sends nothing.
py::object send_order(py::handle self, py::handle order, const OrderTerms& terms,
                      py::handle quantity, py::handle code, bool name_account) {
  py::object submit = get_attr(get_attr(self, nm.trd_ctx), nm.place_order);
  py::object side = convert_direction_tk2futu(get_attr(order, nm.direction));
  py::object env = get_attr(self, nm.futu_trd_env);
  py::object answer;
  AccountChoice account{AccountChoice::Kind::client_default, py::object(), py::object()};
  if (name_account) {
    account = account_for_code(self, env, code);
    if (account.kind == AccountChoice::Kind::none) {
      print_failure("place_order", order, account.reason);
      return py::str("");
    }
  }
  if (account.kind == AccountChoice::Kind::account) {
    answer = call_kw(submit, {}, kw.place_order_acc_id,
                     {terms.price, quantity, code, side, terms.broker_type, env, account.acc_id});
  } else {
    answer = call_kw(submit, {}, kw.place_order,
                     {terms.price, quantity, code, side, terms.broker_type, env});
  }
  if (name_account) forget_trade_accounts_if_refused(self, answer);
  py::object data = broker_data(answer, "place_order", order);
  if (!data) return py::str("");
  py::object orderid = cell(data, nm.order_id, 0);
  set_attr(order, nm.status, pf.TK_SUBMITTED);
  call(get_attr(get_attr(self, nm.orders), nm.put), {orderid, order});
  std::string key = tracker_key(orderid);
  py::object ledger = order_ledger_of(self);
  ledger_in(ledger).register_order(key, orderid, trade_env_of(env));
  py::object tracker = order_tracker_of(self);
  apply_held_pushes(self, tracker_in(tracker), key);
  return orderid;
}

py::object place_order(py::handle self, py::handle order) {
  OrderTerms terms = order_terms(order, "Futu Gateway.");
  py::object requested = get_attr(order, nm.quantity);
  py::object security = get_attr(order, nm.security);
  py::object quantity = in_board_lots(security)
                            ? shares_of_lots(requested, get_attr(security, nm.lot_size))
                            : whole_number(requested, "quantity");
  py::object code = get_attr(security, nm.code);
  // HK.HSImain -> HK.HSI2506: the framework names the main contract, the broker the dated one.
  static const py::handle main_contract = intern_kept("main");
  if (is_instance(security, pf.Futures) && contains(code, hk_prefix()) &&
      contains(code, main_contract)) {
    code = get_hk_futures_code(security);
  }
  return send_order(self, order, terms, quantity, code, names_accounts(self));
}

py::object place_order_crypto(py::handle self, py::handle order) {
  OrderTerms terms = order_terms(order, "FutuCryptoGateway.");
  const double quantity = as_double(get_attr(order, nm.quantity), "quantity");
  if (quantity <= 0.0) {
    print_failure("place_order", order, py::str("quantity must be > 0"));
    return py::str("");
  }
  const double rounded =
      core::snap_to_five_decimals(crypto_step_count_of(quantity) * core::kCryptoStep);
  if (rounded <= 0.0) {
    print_failure("place_order", order,
                  py::str("quantity rounds to 0 (min tick is usually 0.00001 for BTC pairs)"));
    return py::str("");
  }
  py::object code = get_attr(get_attr(order, nm.security), nm.code);
  return send_order(self, order, terms, py::float_(rounded), code, false);
}

/// Whether `key` can be a key of a store: an unhashable id is no stored order's.
bool can_be_key(py::handle key) {
  if (PyObject_Hash(key.ptr()) != -1) return true;
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
  PyErr_Clear();
  return false;
}

/// A cancellation names the account of the stored order's security; an order this gateway
/// did not place (not in the store) is cancelled in the client's default account, as before.
void cancel_order(py::handle self, py::handle orderid) {
  py::object modify = get_attr(get_attr(self, nm.trd_ctx), nm.modify_order);
  py::object env = get_attr(self, nm.futu_trd_env);
  py::int_ zero(0);
  py::object acc_id;
  const bool name_account = names_accounts(self);
  if (can_be_key(orderid) && name_account) {
    py::object stored = call(get_attr(get_attr(self, nm.orders), nm.get), {orderid});
    if (!stored.is_none()) {
      AccountChoice account =
          account_for_code(self, env, get_attr(get_attr(stored, nm.security), nm.code));
      if (account.kind == AccountChoice::Kind::none) {
        print_failure("cancel_order", orderid, account.reason);
        return;
      }
      acc_id = account.acc_id;
    }
  }
  py::object answer =
      acc_id ? call_kw(modify, {pf.ModifyOrderOp_CANCEL, orderid, zero, zero}, kw.trd_env_acc_id,
                       {env, acc_id})
             : call_kw(modify, {pf.ModifyOrderOp_CANCEL, orderid, zero, zero}, kw.trd_env, {env});
  if (name_account) forget_trade_accounts_if_refused(self, answer);
  broker_data(answer, "cancel_order", orderid);
}

// -- pushes -----------------------------------------------------------------------------------
//
// A push may reach the gateway before place_order has stored its order: the broker accepts,
// pushes on the client's delivery thread, and only then does place_order return. Such pushes
// are held by the tracker and applied, in arrival order, by place_order once the order is
// stored; pushes arriving meanwhile are held behind them. Pushes for ids never stored here
// (orders of other programs) are held until the tracker's bound evicts them: ignored.

/// Applies, oldest first and through the gateway's own methods, the pushes held for `key`,
/// including those held while doing so; then the id is known. A failing push does not keep the
/// later ones from being applied: its error is reported as Python reports errors nobody can
/// catch (sys.unraisablehook), since its caller is not the push's. Errors that are not
/// Exceptions (KeyboardInterrupt, ...) are raised once every push is applied.
void apply_held_pushes(py::handle self, OrderTracker& tracker, const std::string& key) {
  std::exception_ptr interrupt;
  for (auto batch = tracker.take_held(key); !batch.empty(); batch = tracker.take_held(key)) {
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

/// The order a push applies to now, with the tracker that knows its id.
struct PushTarget {
  py::object tracker;  // the capsule: keeps the tracker alive
  std::string key;
  py::object orders;   // the order store
  py::object order;    // None: held for later, or not an order of this gateway (ignored)
};

PushTarget resolve_push(py::handle self, py::handle orderid, PushKind kind, py::handle content) {
  PushTarget target{order_tracker_of(self), tracker_key(orderid), py::none(), py::none()};
  OrderTracker& tracker = tracker_in(target.tracker);
  std::vector<py::object> dropped;  // evicted pushes, released after the tracker's lock
  Admission admission = tracker.admit(target.key, kind, content, dropped);
  if (admission == Admission::held) return target;
  target.orders = get_attr(self, nm.orders);
  py::object get = get_attr(target.orders, nm.get);
  target.order = call(get, {orderid});
  if (admission != Admission::consult_store) return target;
  admission = target.order.is_none() ? tracker.admit_absent(target.key, kind, content, dropped)
                                     : tracker.admit_present(target.key, kind, content, dropped);
  switch (admission) {
    case Admission::held:
      target.order = py::none();
      break;
    case Admission::drain_first:  // stored by someone else after older pushes were held
      apply_held_pushes(self, tracker, target.key);
      target.order = call(get, {orderid});
      break;
    case Admission::process:
      if (target.order.is_none()) target.order = call(get, {orderid});  // stored meanwhile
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

/// The lot size of a Hong Kong stock, which the framework counts in board lots; nothing for any
/// other security and for fractional quantities.
py::object board_lot_of(py::handle security, const VariantRules& rules) {
  if (rules.fractional_quantities || !in_board_lots(security)) return py::object();
  py::object lot_size = get_attr(security, nm.lot_size);
  require_number(lot_size, "lot_size");
  return lot_size;
}

/// A quantity cell in the framework's units: crypto quantities as floats (a numeric text
/// included, as the crypto client may send them), Hong Kong stock shares divided into lots (true
/// division: 150 shares of a 100-share lot are 1.5 lots), any other quantity unchanged.
py::object framework_quantity(py::object cell, py::handle column, py::handle lot_size,
                              const VariantRules& rules) {
  if (rules.fractional_quantities) {
    if (!PyUnicode_Check(cell.ptr())) number_cell(cell, column);
    return steal_or_throw(PyNumber_Float(cell.ptr()));
  }
  number_cell(cell, column);
  if (!lot_size) return cell;
  return steal_or_throw(PyNumber_TrueDivide(cell.ptr(), lot_size.ptr()));
}

/// An order push, every value read and converted; nothing written yet.
struct OrderUpdate {
  py::object security;
  py::object lot_size;         // Hong Kong stocks only
  py::object dealt;            // cumulative fill in broker units, as the push gives it
  py::object filled_quantity;  // the same in the framework's units
  py::object updated_time;
  py::object average_price;
  py::object status;
};

OrderUpdate read_order_push(const Table& table, py::handle order, const VariantRules& rules) {
  OrderUpdate update;
  update.security = get_attr(order, nm.security);
  update.lot_size = board_lot_of(update.security, rules);
  update.dealt = table.cell(nm.dealt_qty, 0);
  update.filled_quantity = framework_quantity(update.dealt, nm.dealt_qty, update.lot_size, rules);
  update.updated_time = call(pf.try_parsing_datetime, {table.cell(nm.updated_time, 0)});
  update.average_price = number_cell(table.cell(nm.dealt_avg_price, 0), nm.dealt_avg_price);
  update.status = convert_orderstatus_futu2tk(table.cell(nm.order_status, 0));
  return update;
}

/// A simulated deal ready to store, and the claimed increment it records.
struct SimulatedDeal {
  py::object dealid;
  py::object deal;
  core::FillIncrement increment{};
};

/// In the simulated trade mode, the deal of what this push newly filled (with any increment an
/// earlier push could not store), claimed from the tracker before any Python runs; nothing when
/// there is nothing to deal. A claim whose deal cannot be built is given back.
std::optional<SimulatedDeal> simulated_deal(py::handle self, const PushTarget& target,
                                            py::handle orderid, const OrderUpdate& update,
                                            const VariantRules& rules) {
  if (!rules.simulated_deals || !equals(get_attr(self, nm.trade_mode), pf.TradeMode_SIMULATE)) {
    return std::nullopt;
  }
  std::optional<OrderTracker::Fill> cumulative;
  if (equals(update.status, pf.TK_FILLED) || equals(update.status, pf.TK_PART_FILLED)) {
    cumulative = OrderTracker::Fill{as_double(update.dealt, "dealt_qty"),
                                    as_double(update.average_price, "dealt_avg_price")};
  }
  OrderTracker& tracker = tracker_in(target.tracker);
  std::optional<core::FillIncrement> claimed = tracker.claim_fill(target.key, cumulative);
  if (!claimed) return std::nullopt;
  try {
    py::handle order = target.order;
    py::object quantity = py::float_(claimed->quantity);
    if (update.lot_size) {
      quantity = steal_or_throw(PyNumber_TrueDivide(quantity.ptr(), update.lot_size.ptr()));
    }
    SimulatedDeal made{new_simulated_deal_id(), py::object(), *claimed};
    made.deal = call_kw(pf.Deal, {}, kw.deal,
                        {update.security, get_attr(order, nm.direction), get_attr(order, nm.offset),
                         get_attr(order, nm.order_type), update.updated_time,
                         py::float_(claimed->price), quantity, made.dealid, orderid});
    return made;
  } catch (...) {
    tracker.return_claim(target.key, *claimed);
    throw;
  }
}

/// Writes an accepted update into the order and puts it again, then every update accepted for
/// it meanwhile (on other threads, or inside a store's put on this one), newest last. On failure
/// the order is left to the next update.
void write_order(OrderLedger& ledger, const std::string& key, py::handle orders,
                 py::handle orderid, py::handle order, OrderFields& fields) {
  bool writing = true;
  try {
    py::object put = get_attr(orders, nm.put);
    while (writing) {
      set_attr(order, nm.filled_quantity, fields[0]);
      set_attr(order, nm.updated_time, fields[1]);
      set_attr(order, nm.filled_avg_price, fields[2]);
      set_attr(order, nm.status, fields[3]);
      call(put, {orderid, order});
      std::vector<py::object> dropped;
      writing = ledger.next_to_write(key, fields, dropped);
    }
  } catch (...) {
    std::vector<py::object> dropped;
    ledger.end_writing(key, dropped);
    throw;
  }
}

/// Every value is read and converted before any field of the order is written, so a push that
/// fails (unknown status, unparseable time, text where a number belongs, ...) changes nothing.
/// An update older than one already applied (by fill, stage and update time) changes nothing
/// either. In the simulated trade mode a filled push makes a deal of what was filled since the
/// fills already dealt, never the running total, and none when nothing new was filled.
void process_order_common(py::handle self, py::handle content, const VariantRules& rules) {
  const Table table(content);
  py::object orderid = table.cell(nm.order_id, 0);
  PushTarget target = resolve_push(self, orderid, PushKind::order, content);
  if (target.order.is_none()) return;
  py::handle order = target.order;

  const OrderUpdate update = read_order_push(table, order, rules);
  OrderLedger::Update ordered;
  ordered.progress = progress_of(rules.fractional_quantities ? update.filled_quantity : update.dealt,
                                 table.cell(nm.updated_time, 0), table.cell(nm.order_status, 0));
  ordered.fields = {update.filled_quantity, update.updated_time, update.average_price, update.status};
  py::object ledger_capsule = order_ledger_of(self);
  OrderLedger& ledger = ledger_in(ledger_capsule);
  OrderLedger::Claim claim;
  {
    std::vector<py::object> dropped;
    claim = ledger.accept(target.key, ordered, dropped);
  }
  if (!claim.accepted) return;
  try {
    std::optional<SimulatedDeal> simulated = simulated_deal(self, target, orderid, update, rules);
    if (simulated) {
      try {
        call(get_attr(get_attr(self, nm.deals), nm.put), {simulated->dealid, simulated->deal});
      } catch (...) {
        // Not stored: the next push of this order makes the deal.
        tracker_in(target.tracker).return_claim(target.key, simulated->increment);
        throw;
      }
      ledger.count_simulated_deal(target.key);
    }
  } catch (...) {
    if (claim.write) {
      std::vector<py::object> dropped;
      ledger.end_writing(target.key, dropped);
    }
    throw;
  }
  if (claim.write) write_order(ledger, target.key, target.orders, orderid, order, claim.fields);
}

void process_deal_common(py::handle self, py::handle content, const VariantRules& rules) {
  const Table table(content);
  py::object orderid = table.cell(nm.order_id, 0);
  py::object dealid = table.cell(nm.deal_id, 0);
  PushTarget target = resolve_push(self, orderid, PushKind::deal, content);
  if (target.order.is_none()) return;
  py::handle order = target.order;

  py::object security = get_attr(order, nm.security);
  py::object quantity =
      framework_quantity(table.cell(nm.qty, 0), nm.qty, board_lot_of(security, rules), rules);
  py::object direction = get_attr(order, nm.direction);
  py::object offset = get_attr(order, nm.offset);
  py::object order_type = get_attr(order, nm.order_type);
  py::object updated_time = call(pf.try_parsing_datetime, {table.cell(nm.create_time, 0)});
  py::object price = number_cell(table.cell(nm.price, 0), nm.price);
  py::object deal = call_kw(pf.Deal, {}, kw.deal,
                            {security, direction, offset, order_type, updated_time, price,
                             quantity, dealid, orderid});
  // A deal already stored (pushed, or caught up by a query) is never stored again.
  std::string key = deal_key(dealid);
  py::object ledger_capsule = order_ledger_of(self);
  OrderLedger& ledger = ledger_in(ledger_capsule);
  if (!ledger.claim_deal(key)) return;
  try {
    call(get_attr(get_attr(self, nm.deals), nm.put), {dealid, deal});
  } catch (...) {
    ledger.give_back_deal_id(key);
    throw;
  }
}

/// The members of one variant: the shared processing under that variant's rules.
template <const VariantRules& rules>
void process_order_of(py::handle self, py::handle content) {
  process_order_common(self, content, rules);
}
template <const VariantRules& rules>
void process_deal_of(py::handle self, py::handle content) {
  process_deal_common(self, content, rules);
}

}  // namespace

void attach_trading(const GatewayClasses& classes, MemberSet& members) {
  py::handle futu = classes.futu;
  py::handle crypto = classes.crypto;
  add_member(members.futu, futu, "process_order", &process_order_of<kSecuritiesRules>,
             py::arg("content"));
  add_member(members.futu, futu, "process_deal", &process_deal_of<kSecuritiesRules>,
             py::arg("content"));
  add_member(members.futu, futu, "place_order", &place_order, py::arg("order"));
  add_member(members.futu, futu, "cancel_order", &cancel_order, py::arg("orderid"));
  add_member(members.crypto, crypto, "process_order", &process_order_of<kCryptoRules>,
             py::arg("content"));
  add_member(members.crypto, crypto, "process_deal", &process_deal_of<kCryptoRules>,
             py::arg("content"));
  add_member(members.crypto, crypto, "place_order", &place_order_crypto, py::arg("order"));
}

}  // namespace brokerlink
