"""Stand-in of the broker's Python API client: the names, values, signatures and
result tables of the real client, driven by a broker backend (see futu.testing)."""
from futu.constants import (
    RET_ERROR, RET_OK, AuType, Currency, DealStatus, KL_FIELD, KLType, ModifyOrderOp,
    OrderStatus, OrderType, PositionSide, SecurityFirm, Session, SimAccType, SubType, TimeInForce,
    TrdAccRole, TrdAccType, TrdEnv, TrdMarket, TrdSide,
)
from futu.handlers import (
    OrderBookHandlerBase, StockQuoteHandlerBase, TradeDealHandlerBase, TradeOrderHandlerBase,
)
from futu.context import (
    OpenCryptoTradeContext, OpenFutureTradeContext, OpenQuoteContext, OpenSecTradeContext,
)

__all__ = [
    "RET_ERROR", "RET_OK", "AuType", "Currency", "DealStatus", "KL_FIELD", "KLType",
    "ModifyOrderOp", "OrderStatus", "OrderType", "PositionSide", "SecurityFirm", "Session",
    "SimAccType", "SubType", "TimeInForce", "TrdAccRole", "TrdAccType", "TrdEnv", "TrdMarket",
    "TrdSide",
    "OrderBookHandlerBase", "StockQuoteHandlerBase", "TradeDealHandlerBase",
    "TradeOrderHandlerBase",
    "OpenCryptoTradeContext", "OpenFutureTradeContext", "OpenQuoteContext", "OpenSecTradeContext",
]
