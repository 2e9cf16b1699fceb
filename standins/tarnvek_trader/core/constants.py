"""Framework enumerations. ``str(member)`` is the text form, e.g. ``"Direction.LONG"``.

Each enumeration the gateway converts to the broker's values carries at least one
member the gateway does not support (NET, BACKTEST, STOP), so the refusal paths
can be exercised.
"""
from enum import Enum


class Direction(Enum):
    LONG = "l"
    SHORT = "s"
    NET = "n"


class TradeMode(Enum):
    BACKTEST = "backtest"
    SIMULATE = "simulate"
    LIVETRADE = "livetrade"


class OrderType(Enum):
    MARKET = "market"
    LIMIT = "limit"
    STOP = "stop"


class OrderStatus(Enum):
    UNKNOWN = "unknown"
    SUBMITTED = "submitted"
    FILLED = "filled"
    PART_FILLED = "part_filled"
    CANCELLED = "cancelled"
    FAILED = "failed"


class Offset(Enum):
    NONE = "none"
    OPEN = "open"
    CLOSE = "close"


class Exchange(Enum):
    SEHK = "SEHK"          # Hong Kong stock exchange
    HKFE = "HKFE"          # Hong Kong futures exchange
    SSE = "SSE"
    SZSE = "SZSE"
    NASDAQ = "NASDAQ"
    NYSE = "NYSE"
    AMEX = "AMEX"
    ARCA = "ARCA"
    SGX = "SGX"
    CME = "CME"
    CBOT = "CBOT"
    NYMEX = "NYMEX"
    COMEX = "COMEX"
    IDEALPRO = "IDEALPRO"  # foreign exchange
    SMART = "SMART"        # broker-side routing
    CRYPTO = "CRYPTO"
