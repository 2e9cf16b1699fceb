// Gateway lifecycle: construction, trade mode, market time, close, push handlers, subscription.
#include "lifecycle.hpp"

#include <array>
#include <string>

#include "orders/catch_up_timer.hpp"
#include "orders/order_records.hpp"
#include "orders/reconnect.hpp"
#include "orders/unknown_orders.hpp"
#include "support/conversions.hpp"
#include "support/imports.hpp"
#include "support/members.hpp"
#include "support/names.hpp"
#include "support/pyutil.hpp"
#include "support/secret.hpp"
#include "tables/table.hpp"

namespace brokerlink {

namespace {

py::object entry_value(py::handle entry, py::handle key) {
  // An absent entry fails like an absent key: the lookup error names the key read.
  if (entry.is_none()) raise(PyExc_KeyError, py::reinterpret_borrow<py::object>(key));
  return get_item(entry, key);
}

/// Closes `ctx` (if any) while another error is on its way to the caller; a failure to close
/// would only hide that error, so it is dropped.
void close_quietly(py::handle ctx) {
  if (!ctx) return;
  try {
    call_method(ctx, nm.close, {});
  } catch (py::error_already_set&) {
  }
}

/// The firm whose real accounts the securities context should keep, when the client would
/// adopt another one: the firm of the first real Hong Kong account, which the context adopted
/// when it kept only Hong Kong accounts. A context given no firm adopts that of the first real
/// account it keeps, and with every market kept that may be another firm's (a US-only account
/// listed first), whose adoption drops every account of the Hong Kong firm. Null when the
/// client's own adoption keeps the same firm, or the list says nothing of firms.
py::object firm_to_keep(py::handle ctx) {
  std::vector<py::object> code_and_data = unpack(call_method(ctx, nm.get_acc_list, {}), 2);
  if (!equals(code_and_data[0], pf.RET_OK)) return py::object();
  py::handle data = code_and_data[1];
  if (!contains(data, nm.security_firm)) return py::object();
  const Table table(data);
  const Column envs = table.column(nm.trd_env);
  const Column markets = table.column(nm.trdmarket_auth);
  const Column firms = table.column(nm.security_firm);
  static const py::handle no_firm = intern_kept("N/A");
  static const py::handle hong_kong = intern_kept("HK");
  py::object adopted;
  const Py_ssize_t rows = envs.size();
  for (Py_ssize_t row = 0; row < rows; ++row) {
    py::object firm = firms.at(row);
    if (!equals(envs.at(row), pf.TrdEnv_REAL) || !PyUnicode_Check(firm.ptr()) ||
        equals(firm, no_firm)) {
      continue;
    }
    if (!adopted) adopted = firm;
    if (contains(markets.at(row), hong_kong)) {
      return equals(firm, adopted) ? py::object() : firm;
    }
  }
  return py::object();
}

/// The trade context of `plan`, given the entry's "security_firm" when it has one. The
/// securities context keeps the accounts of every market (the gateway names the account of
/// each call itself); given no firm, it is opened again with the firm of the first real Hong
/// Kong account when the client would adopt another (see firm_to_keep).
py::object open_trade_context(const ConstructionPlan& plan, py::handle host, py::handle port) {
  py::object firm;
  if (contains(plan.entry, nm.security_firm)) firm = get_item(plan.entry, nm.security_firm);
  if (plan.kept_accounts != KeptAccounts::every_market) {
    return firm ? call_kw(plan.trade_context, {}, kw.host_port_firm, {host, port, firm})
                : call_kw(plan.trade_context, {}, kw.host_port, {host, port});
  }
  if (!firm) {
    py::object ctx =
        call_kw(plan.trade_context, {}, kw.host_port_filter, {host, port, pf.TrdMarket_NONE});
    try {
      firm = firm_to_keep(ctx);
    } catch (...) {
      close_quietly(ctx);
      throw;
    }
    if (!firm) return ctx;
    call_method(ctx, nm.close, {});
  }
  return call_kw(plan.trade_context, {}, kw.host_port_filter_firm,
                 {host, port, pf.TrdMarket_NONE, firm});
}

/// The handler's answer to the client: base parse, then the gateway's processing method.
py::object on_recv_rsp(py::handle base, py::handle process, py::handle handler, py::handle rsp) {
  py::object parsed = call(get_attr(base, nm.on_recv_rsp), {handler, rsp});
  std::array<py::object, 2> code_and_content = unpack_array<2>(parsed);
  py::object& content = code_and_content[1];
  if (!equals(code_and_content[0], pf.RET_OK)) return py::make_tuple(pf.RET_ERROR, content);
  py::object gateway = get_attr(handler, nm.gateway);
  if (gateway.is_none()) return py::make_tuple(pf.RET_OK, content);  // the gateway is closed
  call_method(gateway, process, {content});
  return py::make_tuple(pf.RET_OK, content);
}

/// The handler classes the gateway's contexts use, by class name, in its instance dict under
/// `_push_handler_classes`, so that close() can cut their `gateway`; a class made again replaces
/// the one before (its context dropped that one).
py::object handler_classes_of(py::handle self) {
  py::object dict = steal_or_throw(PyObject_GenericGetDict(self.ptr(), nullptr));
  py::dict fresh;
  PyObject* found = PyDict_SetDefault(dict.ptr(), nm._push_handler_classes.ptr(), fresh.ptr());
  if (found == nullptr) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(found);
}

/// A new handler class on `base` with the class attribute `gateway` (None once the gateway is
/// closed), and one instance of it.
py::object make_handler(py::handle self, const char* name, py::handle base, py::handle process) {
  py::dict body;
  body[nm.dunder_module] = py::str("tarnvek_trader.gateways.futu.brokerlink");
  body[nm.gateway] = self;
  py::object cls = make_subclass(base, name, body);
  // base and process are borrowed handles (a client base class, an interned name) kept for the
  // life of the process, so the lambda holds them without owning a reference.
  py::object method = make_method(
      cls, "on_recv_rsp",
      [base, process](py::handle handler, py::handle rsp_str) {
        return on_recv_rsp(base, process, handler, rsp_str);
      },
      py::arg("rsp_str"));
  set_attr(cls, nm.on_recv_rsp, method);
  set_attr(cls, nm.dunder_repr, make_method(cls, "__repr__", &handler_repr));
  py::object classes = handler_classes_of(self);
  if (PyDict_Check(classes.ptr()) && PyDict_SetItemString(classes.ptr(), name, cls.ptr()) != 0) {
    throw py::error_already_set();
  }
  return call(cls, {});
}

/// What the gateway holds beyond its contexts, let go at close: the handler classes' and the
/// reconnect hook's references to the gateway (the client may keep its contexts alive long
/// after), the order records, and the orders of unknown outcome still looked for. Never raises:
/// a failure here would hide close's own outcome.
void release_gateway_state(py::handle self) {
  try {
    py::object dict = steal_or_throw(PyObject_GenericGetDict(self.ptr(), nullptr));
    PyObject* classes = PyDict_GetItemWithError(dict.ptr(), nm._push_handler_classes.ptr());
    if (classes != nullptr && PyDict_Check(classes)) {
      py::object kept = py::reinterpret_borrow<py::object>(classes);
      py::object made = steal_or_throw(PyDict_Values(kept.ptr()));
      PyDict_Clear(kept.ptr());
      for (py::handle cls : made) set_attr(cls, nm.gateway, py::none());
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    PyObject* trd_ctx = PyObject_GetAttr(self.ptr(), nm.trd_ctx.ptr());
    if (trd_ctx == nullptr) {
      PyErr_Clear();
    } else {
      unwrap_reconnect_hook(self, py::reinterpret_steal<py::object>(trd_ctx));
    }
    forget_order_records(self);
    stop_looking_for_unknown_orders(self);
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("releasing a closed gateway's state");
  }
}

void connect_quote(py::handle self) {
  py::object ctx = get_attr(self, nm.quote_ctx);
  py::object set_handler = get_attr(ctx, nm.set_handler);
  call(set_handler, {make_handler(self, "QuoteHandler", pf.StockQuoteHandlerBase, nm.process_quote)});
  call(set_handler,
       {make_handler(self, "OrderBookHandler", pf.OrderBookHandlerBase, nm.process_orderbook)});
  call_method(ctx, nm.start, {});
  print_line(concat({get_attr(self, nm.NAME), py::str(" successfully connected to Quote and Orderbook.")}));
}

void connect_trade(py::handle self) {
  py::object ctx = get_attr(self, nm.trd_ctx);
  py::object set_handler = get_attr(ctx, nm.set_handler);
  call(set_handler,
       {make_handler(self, "TradeOrderHandler", pf.TradeOrderHandlerBase, nm.process_order)});
  call(set_handler,
       {make_handler(self, "TradeDealHandler", pf.TradeDealHandlerBase, nm.process_deal)});
  py::object password = get_attr(self, nm.pwd_unlock);
  try {
    py::object result = call_method(ctx, nm.unlock_trade, {password});
    // The result as text, with the password masked should the client ever echo it.
    print_line(SecretForms(password).masked(text_of(result)));
    call_method(ctx, nm.start, {});
  } catch (py::error_already_set& e) {
    rethrow_without_secret(e, password);  // the client's errors may echo what it was given
  }
  print_line(concat({get_attr(self, nm.NAME), py::str(" successfully connected to Order and Deal.")}));
}

void subscribe(py::handle self) {
  const BarInterval interval = configured_bar_interval();
  py::object securities = get_attr(self, nm.securities);
  py::list codes;
  for (py::handle security : securities) codes.append(get_attr(security, nm.code));
  py::list types;
  types.append(interval.sub_type);
  types.append(pf.SubType_QUOTE);
  types.append(pf.SubType_ORDER_BOOK);
  py::object ctx = get_attr(self, nm.quote_ctx);
  py::object answer = call_kw(get_attr(ctx, nm.subscribe), {codes, types}, kw.subscribe_push, {Py_True});
  std::vector<py::object> code_and_message = unpack(answer, 2);
  if (equals(code_and_message[0], pf.RET_OK)) {
    print_line(concat({py::str("Successfully subscribed "), interval.dfield,
                       py::str(", QUOTE, and ORDER_BOOK for "), securities}));
    return;
  }
  raise(PyExc_ValueError, concat({py::str("Subscription Error: "), code_and_message[1]}));
}

void close(py::handle self) {
  // The trade context is closed even when closing the quote context fails, and the catch-up's
  // retry timer is stopped whatever fails (after the contexts, so a round it runs fails fast);
  // the first error then reaches the caller.
  try {
    call_method(get_attr(self, nm.quote_ctx), nm.close, {});
  } catch (py::error_already_set&) {
    PyObject* trd_ctx = PyObject_GetAttr(self.ptr(), nm.trd_ctx.ptr());
    if (trd_ctx == nullptr) PyErr_Clear();
    close_quietly(py::reinterpret_steal<py::object>(trd_ctx));
    stop_catch_up(self);
    release_gateway_state(self);
    throw;
  }
  try {
    call_method(get_attr(self, nm.trd_ctx), nm.close, {});
  } catch (...) {
    stop_catch_up(self);
    release_gateway_state(self);
    throw;
  }
  stop_catch_up(self);
  release_gateway_state(self);
}

py::object trade_mode_get(py::handle self) { return get_attr(self, nm._trade_mode); }

void trade_mode_set(py::handle self, py::handle mode) {
  if (!equals(mode, pf.TradeMode_SIMULATE) && !equals(mode, pf.TradeMode_LIVETRADE)) {
    raise(PyExc_ValueError,
          concat({py::str("FutuGateway only supports `SIMULATE` or `LIVETRADE` mode, "), mode,
                  py::str(" was passed in instead.")}));
  }
  py::object env = convert_trade_mode_tk2futu(mode);
  set_attr(self, nm._trade_mode, mode);
  set_attr(self, nm.futu_trd_env, env);
}

void init(py::handle self, py::handle securities, py::handle gateway_name, py::handle start,
          py::handle end, py::handle fees, const py::kwargs& options) {
  check_constructor_arguments(securities, gateway_name);
  construct(self, securities, gateway_name, start, end, fees, options,
            ConstructionPlan{pf.FUTU, pf.OpenSecTradeContext, BaseOptions::passed,
                             KeptAccounts::every_market});
}

}  // namespace

void check_constructor_arguments(py::handle securities, py::handle gateway_name) {
  require_instance(securities, &PyList_Type, "securities", "a list");
  require_instance(gateway_name, &PyUnicode_Type, "gateway_name", "a str");
}

void construct(py::handle self, py::handle securities, py::handle gateway_name, py::handle start,
               py::handle end, py::handle fees, const py::kwargs& options,
               const ConstructionPlan& plan) {
  py::object base_init = get_attr(pf.BaseGateway, nm.dunder_init);
  py::tuple base_args = py::make_tuple(self, securities, gateway_name);
  if (plan.base_options == BaseOptions::passed) {
    steal_or_throw(PyObject_Call(base_init.ptr(), base_args.ptr(), options.ptr()));
  } else {
    steal_or_throw(PyObject_Call(base_init.ptr(), base_args.ptr(), nullptr));
  }
  set_attr(self, nm.fees, fees);
  set_attr(self, nm.start, start);
  set_attr(self, nm.end, end);
  if (PyObject* sessions = PyDict_GetItemWithError(options.ptr(), nm.trading_sessions.ptr())) {
    set_attr(self, nm.trading_sessions, sessions);
  } else if (PyErr_Occurred()) {
    throw py::error_already_set();
  }
  py::object password = entry_value(plan.entry, nm.pwd_unlock);
  set_attr(self, nm.pwd_unlock, password);

  // The contexts this construction opened; closed again if a later step fails, so a failed
  // construction leaves no connection behind. Whatever error ends it reaches the caller without
  // the password.
  py::object quote_ctx, trd_ctx;
  try {
    py::object host = entry_value(plan.entry, nm.host);
    py::object port = entry_value(plan.entry, nm.port);
    quote_ctx = call_kw(pf.OpenQuoteContext, {}, kw.host_port, {host, port});
    set_attr(self, nm.quote_ctx, quote_ctx);
    call_method(self, nm.connect_quote, {});
    call_method(self, nm.subscribe, {});
    // The entry is read again for the trade context: connect_quote and subscribe (overridable
    // Python code) ran in between, so the trade context gets the entry's host and port as they
    // are now, and a missing key fails at this step.
    host = entry_value(plan.entry, nm.host);
    port = entry_value(plan.entry, nm.port);
    trd_ctx = open_trade_context(plan, host, port);
    set_attr(self, nm.trd_ctx, trd_ctx);
    wrap_reconnect_hook(self, trd_ctx);
    call_method(self, nm.connect_trade, {});
  } catch (py::error_already_set& e) {
    close_quietly(quote_ctx);
    close_quietly(trd_ctx);
    rethrow_without_secret(e, password);
  } catch (...) {
    close_quietly(quote_ctx);
    close_quietly(trd_ctx);
    throw;
  }
}

void attach_lifecycle(const GatewayClasses& classes, MemberSet& members) {
  py::handle cls = classes.futu;
  add_member(members.futu, "__init__", make_constructor("FutuGateway.__init__", &init, pf.BaseFees));
  // The instance holds the unlock password: whatever the framework's own repr would show, ours
  // shows the class and the gateway name only.
  add_member(members.futu, cls, "__repr__", &gateway_repr);
  add_member(members.futu, cls, "__str__", &gateway_repr);
  add_member(members.futu, cls, "close", &close);
  {
    py::options documentation_only;
    documentation_only.disable_function_signatures();
    add_member(members.futu, cls, "connect_quote", &connect_quote,
               py::doc("Price subscription, including Quote and Orderbook"));
    add_member(members.futu, cls, "connect_trade", &connect_trade,
               py::doc("Trade subscription, including Order and Deal"));
  }
  add_member(members.futu, "market_datetime",
             make_property(py::cpp_function([](py::handle) { return local_now(); },
                                            py::name("market_datetime")),
                           py::none()));
  add_member(members.futu, "trade_mode",
             as_field_property(
                 make_property(py::cpp_function(&trade_mode_get, py::name("trade_mode")),
                               py::cpp_function(&trade_mode_set, py::name("trade_mode"))),
                 nm._trade_mode));
  add_member(members.futu, cls, "subscribe", &subscribe);
  add_member(members.futu, cls, "unsubscribe", [](py::handle) {});
}

}  // namespace brokerlink
