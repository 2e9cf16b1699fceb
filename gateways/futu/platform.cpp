// Binds the framework's, the broker client's and the standard library's names once, at load.
#include "platform.hpp"

#include <string>

#include "names.hpp"

namespace brokerlink {

// Every handle starts as null and stays so until bind_platform() fills it. A py::handle has no
// destructor of its own, so tearing this global down at process exit touches no Python object.
Platform pf;

namespace {

// release() hands back the pointer without lowering the reference count, so that one reference is
// never given up and the returned handle stays valid.
py::handle keep(py::object o) { return o.release(); }

/// `from module import name`, with the ImportError that statement raises when the name is absent.
py::handle import_from(const char* module, const char* name) {
  py::module_ m = py::module_::import(module);
  // PyObject_GetAttrString gives a new reference, which is why the pointer can be returned below
  // as it is, with no further count taken.
  PyObject* v = PyObject_GetAttrString(m.ptr(), name);
  if (v == nullptr) {
    // Only a missing name is translated. Another error, such as one raised by a module-level
    // __getattr__, goes on to the caller unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    // For example, a futu package without RET_OK gives "cannot import name 'RET_OK' from 'futu'".
    std::string msg = std::string("cannot import name '") + name + "' from '" + module + "'";
    PyErr_SetString(PyExc_ImportError, msg.c_str());
    // error_already_set takes over the error that is pending when it is built, so the ImportError
    // has to be set before this throw.
    throw py::error_already_set();
  }
  return v;  // kept for the life of the process
}

// The class is borrowed for the lookup, so its count ends where it began; only the member found
// gains a lasting reference. An absent member raises AttributeError, not the ImportError of
// import_from.
py::handle member(py::handle cls, py::handle name) {
  return keep(py::reinterpret_borrow<py::object>(cls).attr(name));
}

// Reads pf.GATEWAYS, so that field must be bound before the first call.
py::handle gateway_entry(const char* key) {
  PyObject* gateways = pf.GATEWAYS.ptr();
  // The lookup never fails: an absent key (or a GATEWAYS without a `get`) gives None.
  py::object getter = py::getattr(gateways, "get", py::none());
  // The result is the None object and not a null handle, so later code can test it with is_none().
  if (getter.is_none()) return keep(py::none());
  // An entry whose stored value is None cannot be told from an absent one.
  return keep(getter(key, py::none()));
}

}  // namespace

// Works in three stages whose order matters: plain imports, then the GATEWAYS entries, then the
// members read from classes bound in the first stage. An error stops it at once, leaving the
// fields already bound set and the rest null.
void bind_platform() {
  pf.print = import_from("builtins", "print");
  pf.datetime_module = keep(py::module_::import("datetime"));
  pf.timedelta = import_from("datetime", "timedelta");
  pf.urandom = import_from("os", "urandom");
  // sys.flags.optimize is 0 in a normal run, 1 under -O and 2 under -OO, so this is true only for
  // the normal run.
  pf.assertions = py::module_::import("sys").attr("flags").attr("optimize").cast<long>() == 0;
  pf.Mapping = import_from("collections.abc", "Mapping");

  pf.OpenQuoteContext = import_from("futu", "OpenQuoteContext");
  pf.OpenSecTradeContext = import_from("futu", "OpenSecTradeContext");
  pf.OpenFutureTradeContext = import_from("futu", "OpenFutureTradeContext");
  pf.OpenCryptoTradeContext = import_from("futu", "OpenCryptoTradeContext");
  pf.StockQuoteHandlerBase = import_from("futu", "StockQuoteHandlerBase");
  pf.OrderBookHandlerBase = import_from("futu", "OrderBookHandlerBase");
  pf.TradeOrderHandlerBase = import_from("futu", "TradeOrderHandlerBase");
  pf.TradeDealHandlerBase = import_from("futu", "TradeDealHandlerBase");
  pf.RET_OK = import_from("futu", "RET_OK");
  pf.RET_ERROR = import_from("futu", "RET_ERROR");
  pf.SubType = import_from("futu", "SubType");
  pf.KLType = import_from("futu", "KLType");
  pf.AuType = import_from("futu", "AuType");
  pf.KL_FIELD = import_from("futu", "KL_FIELD");
  pf.TrdSide = import_from("futu", "TrdSide");
  pf.TrdEnv = import_from("futu", "TrdEnv");
  pf.TrdMarket = import_from("futu", "TrdMarket");
  pf.OrderType = import_from("futu", "OrderType");
  pf.ModifyOrderOp = import_from("futu", "ModifyOrderOp");
  pf.OrderStatus = import_from("futu", "OrderStatus");

  pf.AccountBalance = import_from("tarnvek_trader.core.balance", "AccountBalance");
  pf.Direction = import_from("tarnvek_trader.core.constants", "Direction");
  pf.TradeMode = import_from("tarnvek_trader.core.constants", "TradeMode");
  pf.Exchange = import_from("tarnvek_trader.core.constants", "Exchange");
  // The broker client also has an OrderStatus and an OrderType, bound above under those names; the
  // TK prefix keeps the framework's pair apart from them.
  pf.TKOrderStatus = import_from("tarnvek_trader.core.constants", "OrderStatus");
  pf.TKOrderType = import_from("tarnvek_trader.core.constants", "OrderType");
  pf.Deal = import_from("tarnvek_trader.core.deal", "Deal");
  pf.Order = import_from("tarnvek_trader.core.order", "Order");
  pf.PositionData = import_from("tarnvek_trader.core.position", "PositionData");
  pf.Stock = import_from("tarnvek_trader.core.security", "Stock");
  pf.Security = import_from("tarnvek_trader.core.security", "Security");
  pf.Futures = import_from("tarnvek_trader.core.security", "Futures");
  pf.Commodity = import_from("tarnvek_trader.core.security", "Commodity");
  pf.Bar = import_from("tarnvek_trader.core.data", "Bar");
  pf.OrderBook = import_from("tarnvek_trader.core.data", "OrderBook");
  pf.Quote = import_from("tarnvek_trader.core.data", "Quote");
  pf.CapitalDistribution = import_from("tarnvek_trader.core.data", "CapitalDistribution");
  pf.try_parsing_datetime = import_from("tarnvek_trader.core.utility", "try_parsing_datetime");
  pf.get_kline_dfield_from_seconds =
      import_from("tarnvek_trader.core.utility", "get_kline_dfield_from_seconds");
  pf.GATEWAYS = import_from("tarnvek_trader_config", "GATEWAYS");
  pf.DATA_PATH = import_from("tarnvek_trader_config", "DATA_PATH");
  pf.TIME_STEP = import_from("tarnvek_trader_config", "TIME_STEP");
  pf.BaseGateway = import_from("tarnvek_trader.gateways", "BaseGateway");
  pf.BaseFees = import_from("tarnvek_trader.gateways.base_gateway", "BaseFees");
  pf.FutuFeesCrypto = import_from("tarnvek_trader.gateways.futu.futu_fees", "FutuFeesCrypto");

  // Each entry is fetched once here, so replacing it in GATEWAYS later does not change these
  // fields.
  pf.FUTU = gateway_entry("Futu");
  pf.FUTUFUTURES = gateway_entry("Futufutures");
  pf.FUTUCRYPTO = gateway_entry("Futucrypto");

  // From here on the class handles and the names in nm must both be filled; a null handle in
  // either place would break the lookup.
  pf.Direction_LONG = member(pf.Direction, nm.LONG);
  pf.Direction_SHORT = member(pf.Direction, nm.SHORT);
  pf.TradeMode_SIMULATE = member(pf.TradeMode, nm.SIMULATE);
  pf.TradeMode_LIVETRADE = member(pf.TradeMode, nm.LIVETRADE);
  pf.TKOrderType_MARKET = member(pf.TKOrderType, nm.MARKET);
  pf.TKOrderType_LIMIT = member(pf.TKOrderType, nm.LIMIT);
  pf.Exchange_CRYPTO = member(pf.Exchange, nm.CRYPTO);
  pf.TK_UNKNOWN = member(pf.TKOrderStatus, nm.UNKNOWN);
  pf.TK_SUBMITTED = member(pf.TKOrderStatus, nm.SUBMITTED);
  pf.TK_FILLED = member(pf.TKOrderStatus, nm.FILLED);
  pf.TK_PART_FILLED = member(pf.TKOrderStatus, nm.PART_FILLED);
  pf.TK_CANCELLED = member(pf.TKOrderStatus, nm.CANCELLED);
  pf.TK_FAILED = member(pf.TKOrderStatus, nm.FAILED);
  pf.TrdSide_BUY = member(pf.TrdSide, nm.BUY);
  pf.TrdSide_SELL = member(pf.TrdSide, nm.SELL);
  pf.TrdEnv_SIMULATE = member(pf.TrdEnv, nm.SIMULATE);
  pf.TrdEnv_REAL = member(pf.TrdEnv, nm.REAL);
  pf.TrdMarket_NONE = member(pf.TrdMarket, nm.NONE);
  // This is the broker's market order type; TKOrderType_MARKET above is the framework's, a
  // different object reached through the same attribute name.
  pf.OrderType_MARKET = member(pf.OrderType, nm.MARKET);
  pf.OrderType_NORMAL = member(pf.OrderType, nm.NORMAL);
  pf.ModifyOrderOp_CANCEL = member(pf.ModifyOrderOp, nm.CANCEL);
  pf.SubType_QUOTE = member(pf.SubType, nm.QUOTE);
  pf.SubType_ORDER_BOOK = member(pf.SubType, nm.ORDER_BOOK);
  pf.KLType_K_1M = member(pf.KLType, nm.K_1M);
  pf.KLType_K_DAY = member(pf.KLType, nm.K_DAY);
  pf.AuType_QFQ = member(pf.AuType, nm.QFQ);
  pf.AuType_NONE = member(pf.AuType, nm.NONE);
  pf.KL_FIELD_ALL = member(pf.KL_FIELD, nm.ALL);
}

}  // namespace brokerlink
