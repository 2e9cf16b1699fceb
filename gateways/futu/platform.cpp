// Binds the framework's, the broker client's and the standard library's names once, at load.
#include "platform.hpp"

#include "names.hpp"
#include "pyhelpers.hpp"

namespace brokerlink {

Platform pf;

namespace {

py::handle keep(py::object o) { return o.release(); }

py::handle import_kept(const char* module, const char* name) {
  return keep(pyhelpers::import_from(module, name));
}

py::handle member(py::handle cls, py::handle name) {
  return keep(py::reinterpret_borrow<py::object>(cls).attr(name));
}

py::handle gateway_entry(const char* key) {
  PyObject* gateways = pf.GATEWAYS.ptr();
  // The lookup never fails: an absent key (or a GATEWAYS without a `get`) gives None.
  py::object getter = py::getattr(gateways, "get", py::none());
  if (getter.is_none()) return keep(py::none());
  return keep(getter(key, py::none()));
}

}  // namespace

void bind_platform() {
  pf.print = import_kept("builtins", "print");
  pf.datetime_module = keep(py::module_::import("datetime"));
  pf.timedelta = import_kept("datetime", "timedelta");
  pf.urandom = import_kept("os", "urandom");
  pf.assertions = py::module_::import("sys").attr("flags").attr("optimize").cast<long>() == 0;
  pf.Mapping = import_kept("collections.abc", "Mapping");

  pf.OpenQuoteContext = import_kept("futu", "OpenQuoteContext");
  pf.OpenSecTradeContext = import_kept("futu", "OpenSecTradeContext");
  pf.OpenFutureTradeContext = import_kept("futu", "OpenFutureTradeContext");
  pf.OpenCryptoTradeContext = import_kept("futu", "OpenCryptoTradeContext");
  pf.StockQuoteHandlerBase = import_kept("futu", "StockQuoteHandlerBase");
  pf.OrderBookHandlerBase = import_kept("futu", "OrderBookHandlerBase");
  pf.TradeOrderHandlerBase = import_kept("futu", "TradeOrderHandlerBase");
  pf.TradeDealHandlerBase = import_kept("futu", "TradeDealHandlerBase");
  pf.RET_OK = import_kept("futu", "RET_OK");
  pf.RET_ERROR = import_kept("futu", "RET_ERROR");
  pf.SubType = import_kept("futu", "SubType");
  pf.KLType = import_kept("futu", "KLType");
  pf.AuType = import_kept("futu", "AuType");
  pf.KL_FIELD = import_kept("futu", "KL_FIELD");
  pf.TrdSide = import_kept("futu", "TrdSide");
  pf.TrdEnv = import_kept("futu", "TrdEnv");
  pf.OrderType = import_kept("futu", "OrderType");
  pf.ModifyOrderOp = import_kept("futu", "ModifyOrderOp");
  pf.OrderStatus = import_kept("futu", "OrderStatus");

  pf.AccountBalance = import_kept("tarnvek_trader.core.balance", "AccountBalance");
  pf.Direction = import_kept("tarnvek_trader.core.constants", "Direction");
  pf.TradeMode = import_kept("tarnvek_trader.core.constants", "TradeMode");
  pf.Exchange = import_kept("tarnvek_trader.core.constants", "Exchange");
  pf.TKOrderStatus = import_kept("tarnvek_trader.core.constants", "OrderStatus");
  pf.TKOrderType = import_kept("tarnvek_trader.core.constants", "OrderType");
  pf.Deal = import_kept("tarnvek_trader.core.deal", "Deal");
  pf.Order = import_kept("tarnvek_trader.core.order", "Order");
  pf.PositionData = import_kept("tarnvek_trader.core.position", "PositionData");
  pf.Stock = import_kept("tarnvek_trader.core.security", "Stock");
  pf.Security = import_kept("tarnvek_trader.core.security", "Security");
  pf.Futures = import_kept("tarnvek_trader.core.security", "Futures");
  pf.Commodity = import_kept("tarnvek_trader.core.security", "Commodity");
  pf.Bar = import_kept("tarnvek_trader.core.data", "Bar");
  pf.OrderBook = import_kept("tarnvek_trader.core.data", "OrderBook");
  pf.Quote = import_kept("tarnvek_trader.core.data", "Quote");
  pf.CapitalDistribution = import_kept("tarnvek_trader.core.data", "CapitalDistribution");
  pf.try_parsing_datetime = import_kept("tarnvek_trader.core.utility", "try_parsing_datetime");
  pf.get_kline_dfield_from_seconds =
      import_kept("tarnvek_trader.core.utility", "get_kline_dfield_from_seconds");
  pf.GATEWAYS = import_kept("tarnvek_trader_config", "GATEWAYS");
  pf.DATA_PATH = import_kept("tarnvek_trader_config", "DATA_PATH");
  pf.TIME_STEP = import_kept("tarnvek_trader_config", "TIME_STEP");
  pf.BaseGateway = import_kept("tarnvek_trader.gateways", "BaseGateway");
  pf.BaseFees = import_kept("tarnvek_trader.gateways.base_gateway", "BaseFees");
  pf.FutuFeesCrypto = import_kept("tarnvek_trader.gateways.futu.futu_fees", "FutuFeesCrypto");

  pf.FUTU = gateway_entry("Futu");
  pf.FUTUFUTURES = gateway_entry("Futufutures");
  pf.FUTUCRYPTO = gateway_entry("Futucrypto");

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
