// What the module imports at load from the framework, the broker client and the standard library.
#pragma once

#include <pybind11/pybind11.h>

namespace brokerlink {
namespace py = pybind11;

// `from module import name`, in the order bound: FROM(module, name) binds the field `name`,
// FROM_AS(field, module, name) binds the field `field`.
#define BROKERLINK_IMPORTS(FROM, FROM_AS)                                                       \
  /* Standard library. */                                                                     \
  FROM("builtins", print)                                                                     \
  FROM("datetime", timedelta)                                                                 \
  FROM("enum", Enum)                                                                          \
  FROM("os", urandom)                                                                         \
  FROM("threading", Timer)                                                                    \
  FROM("threading", get_ident)                                                                \
  FROM("collections.abc", Mapping)                                                            \
  /* Broker client. */                                                                        \
  FROM("futu", OpenQuoteContext)                                                              \
  FROM("futu", OpenSecTradeContext)                                                           \
  FROM("futu", OpenFutureTradeContext)                                                        \
  FROM("futu", OpenCryptoTradeContext)                                                        \
  FROM("futu", StockQuoteHandlerBase)                                                         \
  FROM("futu", OrderBookHandlerBase)                                                          \
  FROM("futu", TradeOrderHandlerBase)                                                         \
  FROM("futu", TradeDealHandlerBase)                                                          \
  FROM("futu", RET_OK)                                                                        \
  FROM("futu", RET_ERROR)                                                                     \
  FROM("futu", SubType)                                                                       \
  FROM("futu", KLType)                                                                        \
  FROM("futu", AuType)                                                                        \
  FROM("futu", KL_FIELD)                                                                      \
  FROM("futu", TrdSide)                                                                       \
  FROM("futu", TrdEnv)                                                                        \
  FROM("futu", TrdMarket)                                                                     \
  FROM("futu", OrderType)                                                                     \
  FROM("futu", ModifyOrderOp)                                                                 \
  FROM("futu", OrderStatus)                                                                   \
  /* Framework. */                                                                            \
  FROM("tarnvek_trader.core.balance", AccountBalance)                                         \
  FROM("tarnvek_trader.core.constants", Direction)                                            \
  FROM("tarnvek_trader.core.constants", TradeMode)                                            \
  FROM("tarnvek_trader.core.constants", Exchange)                                             \
  FROM_AS(TKOrderStatus, "tarnvek_trader.core.constants", OrderStatus)                        \
  FROM_AS(TKOrderType, "tarnvek_trader.core.constants", OrderType)                            \
  FROM("tarnvek_trader.core.deal", Deal)                                                      \
  FROM("tarnvek_trader.core.order", Order)                                                    \
  FROM("tarnvek_trader.core.position", PositionData)                                          \
  FROM("tarnvek_trader.core.security", Stock)                                                 \
  FROM("tarnvek_trader.core.security", Security)                                              \
  FROM("tarnvek_trader.core.security", Futures)                                               \
  FROM("tarnvek_trader.core.security", Commodity)                                             \
  FROM("tarnvek_trader.core.data", Bar)                                                       \
  FROM("tarnvek_trader.core.data", OrderBook)                                                 \
  FROM("tarnvek_trader.core.data", Quote)                                                     \
  FROM("tarnvek_trader.core.data", CapitalDistribution)                                       \
  FROM("tarnvek_trader.core.utility", try_parsing_datetime)                                   \
  FROM("tarnvek_trader.core.utility", get_kline_dfield_from_seconds)                          \
  FROM("tarnvek_trader_config", GATEWAYS)                                                     \
  FROM("tarnvek_trader_config", DATA_PATH)                                                    \
  FROM("tarnvek_trader_config", TIME_STEP)                                                    \
  FROM("tarnvek_trader.gateways", BaseGateway)                                                \
  FROM("tarnvek_trader.gateways.base_gateway", BaseFees)                                      \
  FROM("tarnvek_trader.gateways.futu.futu_fees", FutuFeesCrypto)

// GATEWAYS entries, ENTRY(field, key); None when absent.
#define BROKERLINK_ENTRIES(ENTRY) \
  ENTRY(FUTU, Futu) ENTRY(FUTUFUTURES, Futufutures) ENTRY(FUTUCRYPTO, Futucrypto)

// Enumeration members used by the conversions and the trading paths, MEMBER(field, class, name),
// bound after the imports above.
#define BROKERLINK_MEMBERS(MEMBER)                                                              \
  MEMBER(Direction_LONG, Direction, LONG)                                                     \
  MEMBER(Direction_SHORT, Direction, SHORT)                                                   \
  MEMBER(TradeMode_SIMULATE, TradeMode, SIMULATE)                                             \
  MEMBER(TradeMode_LIVETRADE, TradeMode, LIVETRADE)                                           \
  MEMBER(TKOrderType_MARKET, TKOrderType, MARKET)                                             \
  MEMBER(TKOrderType_LIMIT, TKOrderType, LIMIT)                                               \
  MEMBER(Exchange_CRYPTO, Exchange, CRYPTO)                                                   \
  MEMBER(TK_UNKNOWN, TKOrderStatus, UNKNOWN)                                                  \
  MEMBER(TK_SUBMITTED, TKOrderStatus, SUBMITTED)                                              \
  MEMBER(TK_FILLED, TKOrderStatus, FILLED)                                                    \
  MEMBER(TK_PART_FILLED, TKOrderStatus, PART_FILLED)                                          \
  MEMBER(TK_CANCELLED, TKOrderStatus, CANCELLED)                                              \
  MEMBER(TK_FAILED, TKOrderStatus, FAILED)                                                    \
  MEMBER(TrdSide_BUY, TrdSide, BUY)                                                           \
  MEMBER(TrdSide_SELL, TrdSide, SELL)                                                         \
  MEMBER(TrdEnv_SIMULATE, TrdEnv, SIMULATE)                                                   \
  MEMBER(TrdEnv_REAL, TrdEnv, REAL)                                                           \
  MEMBER(TrdMarket_NONE, TrdMarket, NONE)                                                     \
  MEMBER(OrderType_MARKET, OrderType, MARKET)                                                 \
  MEMBER(OrderType_NORMAL, OrderType, NORMAL)                                                 \
  MEMBER(ModifyOrderOp_CANCEL, ModifyOrderOp, CANCEL)                                         \
  MEMBER(SubType_QUOTE, SubType, QUOTE)                                                       \
  MEMBER(SubType_ORDER_BOOK, SubType, ORDER_BOOK)                                             \
  MEMBER(KLType_K_1M, KLType, K_1M)                                                           \
  MEMBER(KLType_K_DAY, KLType, K_DAY)                                                         \
  MEMBER(AuType_QFQ, AuType, QFQ)                                                             \
  MEMBER(AuType_NONE, AuType, NONE)                                                           \
  MEMBER(KL_FIELD_ALL, KL_FIELD, ALL)

/// Strong references taken once at load and kept for the life of the process (never released,
/// so no destructor runs after the interpreter is gone).
struct Imports {
// Each list is expanded twice: here into declarations, and in bind_imports into assignments, so a
// field cannot be declared without also being bound. The module is ignored here: FROM("futu",
// RET_OK) becomes `py::handle RET_OK;`, and at load the same entry becomes an import of RET_OK
// from futu. The name serves as both field and Python attribute, so it must match the module's
// spelling exactly and be unique within the struct.
#define BROKERLINK_FIELD(module, name) py::handle name;
// For names that two modules share. The broker client and the framework both export OrderStatus
// and OrderType; the client's keep the plain field names through FROM, while
// FROM_AS(TKOrderStatus, ..., OrderStatus) declares `TKOrderStatus` for the framework's. With FROM
// for both, the struct would declare the same field twice and not compile. Only `field` matters
// here; `name` is what the binding imports.
#define BROKERLINK_FIELD_AS(field, module, name) py::handle field;
// The key is unused here; the binding looks it up in GATEWAYS as `nm.key`, so a new entry also
// needs its key among the interned names. An absent key is no error: the field then holds Python's
// None, which is a non-null handle. Test such a field with is_none(), since its truth as a handle
// says only that binding has taken place.
#define BROKERLINK_ENTRY_FIELD(field, key) py::handle field;
// `cls` is the name of a field of this struct, not of a Python class: MEMBER(TK_FILLED,
// TKOrderStatus, FILLED) is read at load as the attribute FILLED of pf.TKOrderStatus, which is the
// framework's enumeration. Writing OrderStatus there would look the member up in the broker
// client's class instead. The class must therefore be in the import list, and the member's name
// must exist in `nm`.
#define BROKERLINK_MEMBER_FIELD(field, cls, name) py::handle field;
  // The order of the three expansions does not matter for the declarations, but bind_imports
  // follows the same order and depends on it: the entries read pf.GATEWAYS and the members read
  // class fields such as pf.Direction, all of which the imports must have filled first. The helper
  // macros are undefined after use so that they do not leak into files including this header; the
  // list macros stay defined because bind_imports expands them again.
  BROKERLINK_IMPORTS(BROKERLINK_FIELD, BROKERLINK_FIELD_AS)
  BROKERLINK_ENTRIES(BROKERLINK_ENTRY_FIELD)
  BROKERLINK_MEMBERS(BROKERLINK_MEMBER_FIELD)
#undef BROKERLINK_FIELD
#undef BROKERLINK_FIELD_AS
#undef BROKERLINK_ENTRY_FIELD
#undef BROKERLINK_MEMBER_FIELD
  py::handle datetime_module;
  // Taken from the C interface of datetime, so it is declared by hand and not through the import
  // list. If a test replaces `datetime.datetime` with a fake clock, a lookup through
  // `datetime_module` finds the fake, while this field still refers to the real type. The two are
  // therefore not interchangeable: one follows replacement, the other does not.
  py::handle datetime_class;  // the standard datetime type, whatever the module's attribute holds
  // Read once from sys.flags.optimize, which is 0 in a normal run, 1 with -O and 2 with -OO;
  // anything but 0 makes this false. Until bind_imports has run it holds the default, true,
  // whatever the host's flags are.
  bool assertions = true;  // false when the host runs with -O
};

// Defined once in imports.cpp, and full of null handles until bind_imports fills it. Nothing may
// use it earlier, static initialisers included; tables built from it, such as the broker status
// table in conversions.cpp, must come after. If an import throws midway, the fields after it stay
// null. A handle does not count references, so code returning one of these values as a py::object
// must borrow it with reinterpret_borrow, as the conversions do; stealing it would give away the
// reference that keeps the object alive for the process.
extern Imports pf;

/// Binds everything above in the order listed; a missing name raises ImportError.
/// GIL must be held; call once at load, after init_names().
void bind_imports();

}  // namespace brokerlink
