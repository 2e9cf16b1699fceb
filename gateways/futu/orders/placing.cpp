// Orders out: placing and cancelling, for the securities and crypto gateways.
#include <optional>
#include <string>
#include <vector>

#include "catch_up_timer.hpp"
#include "core/ids.hpp"
#include "core/quantity.hpp"
#include "order_pushes.hpp"
#include "order_records.hpp"
#include "support/conversions.hpp"
#include "support/fast_method.hpp"
#include "support/imports.hpp"
#include "support/members.hpp"
#include "support/names.hpp"
#include "support/pyutil.hpp"
#include "tables/numbers.hpp"
#include "tables/table.hpp"
#include "trade_accounts.hpp"
#include "unknown_orders.hpp"

namespace brokerlink {

namespace {

constexpr double kMarketOrderPrice = 0.01;  // placeholder; the broker ignores it for market orders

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

/// No answer came for the order sent with `remark`: it may live at the broker. The line says
/// so, the Order stays as it was (pending, not failed), and catch-up rounds look for the
/// remark from now on, the first soon, without waiting for a reconnect.
void remember_unknown(py::handle self, py::handle order, const py::str& remark,
                      py::handle env, py::handle acc_id, py::handle message) {
  print_line(concat({get_attr(self, nm.gateway_name), py::str(" [place_order] got no answer ("),
                     message, py::str("): outcome unknown, looked for at the broker by remark "),
                     remark, py::str(": "), order}));
  UnknownOrders::Entry entry;
  entry.remark = remark.cast<std::string>();
  entry.order = py::reinterpret_borrow<py::object>(order);
  entry.env = trade_env_of(env);
  if (acc_id) entry.acc_id = py::reinterpret_borrow<py::object>(acc_id);
  entry.placed_on = local_day();
  py::object capsule = unknown_orders_of(self);
  unknown_in(capsule).add(std::move(entry));
  catch_up_soon(self);
}

/// The error text of a refused answer (RET_ERROR, text), else null.
py::object refusal_text(py::handle answer) {
  if (!PyTuple_Check(answer.ptr()) || PyTuple_GET_SIZE(answer.ptr()) != 2) return py::object();
  py::handle ret = PyTuple_GET_ITEM(answer.ptr(), 0);
  py::handle text = PyTuple_GET_ITEM(answer.ptr(), 1);
  if (equals(ret, pf.RET_OK) || !PyUnicode_Check(text.ptr())) return py::object();
  return py::reinterpret_borrow<py::object>(text);
}

/// Whether a refusal's text is the client's own for an answer that never came.
bool never_came(py::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) {  // lone surrogates: no text of the client's
    PyErr_Clear();
    return false;
  }
  return core::answer_never_came(std::string_view(data, static_cast<size_t>(size)));
}

/// "<type>: <text>" of a raised error, the type alone when its text cannot be had.
py::object error_text(const py::error_already_set& e) {
  py::object type_name =
      get_attr(reinterpret_cast<PyObject*>(Py_TYPE(e.value().ptr())), nm.dunder_qualname);
  PyObject* text = PyObject_Str(e.value().ptr());
  if (text == nullptr) {
    PyErr_Clear();
    return type_name;
  }
  return concat({type_name, py::str(": "), py::reinterpret_steal<py::object>(text)});
}

/// Sends the order with a remark of its own; on acceptance marks it submitted, stores it under
/// the broker's id (then applies the pushes that overtook this call) and returns the id, else
/// the empty text. When no answer came (the connection dropped, the client gave up waiting, or
/// the call raised an error other than an argument's TypeError or ValueError, so the request
/// may have gone out) the order is remembered as of unknown outcome (remember_unknown). With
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
  py::handle acc_id =
      account.kind == AccountChoice::Kind::account ? py::handle(account.acc_id) : py::handle();
  py::str remark_text;
  {
    py::object capsule = unknown_orders_of(self);
    remark_text = unknown_in(capsule).next_remark();
  }
  try {
    if (acc_id) {
      answer = call_kw(submit, {}, kw.place_order_acc_id,
                       {terms.price, quantity, code, side, terms.broker_type, env, acc_id,
                        remark_text});
    } else {
      answer = call_kw(submit, {}, kw.place_order,
                       {terms.price, quantity, code, side, terms.broker_type, env, remark_text});
    }
  } catch (py::error_already_set& e) {
    // The client checks its arguments before sending: those errors mean nothing went out.
    if (!e.matches(PyExc_Exception) || e.matches(PyExc_TypeError) ||
        e.matches(PyExc_ValueError)) {
      throw;
    }
    remember_unknown(self, order, remark_text, env, acc_id, error_text(e));
    return py::str("");
  }
  py::object refused = refusal_text(answer);
  if (refused && never_came(refused)) {
    remember_unknown(self, order, remark_text, env, acc_id, refused);
    return py::str("");
  }
  if (name_account) forget_trade_accounts_if_refused(self, answer);
  py::object data = broker_data(answer, "place_order", order);
  if (!data) return py::str("");
  py::object orderid = cell(data, nm.order_id, 0);
  set_attr(order, nm.status, pf.TK_SUBMITTED);
  call_method(get_attr(self, nm.orders), nm.put, {orderid, order});
  std::string key = order_key(orderid);
  const std::int64_t placed_on = local_day();
  py::object capsule = order_records_of(self);
  OrderRecords& records = records_in(capsule);
  std::vector<HeldPush> held;
  {
    std::vector<py::object> dropped;
    held = records.register_order(key, orderid, trade_env_of(env), acc_id, placed_on, dropped);
  }
  apply_held_pushes(self, records, key, std::move(held));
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

/// A cancellation names the account the order was placed in; for an order placed without a
/// record of one, the account of the stored order's security; an order this gateway did not
/// store is cancelled in the client's default account, as before.
void cancel_order(py::handle self, py::handle orderid) {
  py::object modify = get_attr(get_attr(self, nm.trd_ctx), nm.modify_order);
  py::object env = get_attr(self, nm.futu_trd_env);
  py::int_ zero(0);
  py::object acc_id;
  const bool name_account = names_accounts(self);
  if (can_be_key(orderid) && name_account) {
    py::object capsule = order_records_of(self);
    acc_id = records_in(capsule).account_of(order_key(orderid));
    py::object stored;
    if (!acc_id) stored = call_method(get_attr(self, nm.orders), nm.get, {orderid});
    if (stored && !stored.is_none()) {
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

}  // namespace

void attach_placing(const GatewayClasses& classes, MemberSet& members) {
  add_fast_member<&place_order>(members.futu, "place_order", {"self", "order"});
  add_member(members.futu, classes.futu, "cancel_order", &cancel_order, py::arg("orderid"));
  add_fast_member<&place_order_crypto>(members.crypto, "place_order", {"self", "order"});
}

}  // namespace brokerlink
