// What the module binds at load from the framework, the broker client and the standard library.
#pragma once

#include <pybind11/pybind11.h>

namespace brokerlink {
namespace py = pybind11;

/// Strong references taken once at load and kept for the life of the process (never released,
/// so no destructor runs after the interpreter is gone).
struct Platform {
  // Standard library.
  py::handle print, datetime_module, timedelta, urandom;
  bool assertions = true;  // false when the host runs with -O
  py::handle Mapping;      // collections.abc.Mapping

  // Broker client.
  py::handle OpenQuoteContext, OpenSecTradeContext, OpenFutureTradeContext, OpenCryptoTradeContext;
  py::handle StockQuoteHandlerBase, OrderBookHandlerBase, TradeOrderHandlerBase,
      TradeDealHandlerBase;
  py::handle RET_OK, RET_ERROR, SubType, KLType, AuType, KL_FIELD, TrdSide, TrdEnv, TrdMarket, OrderType,
      ModifyOrderOp, OrderStatus;

  // Framework.
  py::handle AccountBalance, Direction, TradeMode, Exchange, TKOrderStatus, TKOrderType, Deal,
      Order, PositionData, Stock, Security, Futures, Commodity, Bar, OrderBook, Quote,
      CapitalDistribution, try_parsing_datetime, get_kline_dfield_from_seconds;
  py::handle GATEWAYS, DATA_PATH, TIME_STEP, BaseGateway, BaseFees, FutuFeesCrypto;

  // Configuration entries (None when absent).
  py::handle FUTU, FUTUFUTURES, FUTUCRYPTO;

  // Enumeration members used by the conversions and the trading paths.
  py::handle Direction_LONG, Direction_SHORT, TradeMode_SIMULATE, TradeMode_LIVETRADE;
  py::handle TKOrderType_MARKET, TKOrderType_LIMIT, Exchange_CRYPTO;
  py::handle TK_UNKNOWN, TK_SUBMITTED, TK_FILLED, TK_PART_FILLED, TK_CANCELLED, TK_FAILED;
  py::handle TrdSide_BUY, TrdSide_SELL, TrdEnv_SIMULATE, TrdEnv_REAL, TrdMarket_NONE;
  py::handle OrderType_MARKET, OrderType_NORMAL, ModifyOrderOp_CANCEL;
  py::handle SubType_QUOTE, SubType_ORDER_BOOK, KLType_K_1M, KLType_K_DAY, AuType_QFQ,
      AuType_NONE, KL_FIELD_ALL;
};

extern Platform pf;

/// Binds everything above in the documented order; a missing name raises ImportError.
/// GIL must be held; call once at load, after init_names().
void bind_platform();

}  // namespace brokerlink
