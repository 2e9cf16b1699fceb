"""Market-data records the gateways put into the framework's stores."""
from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Optional

# Depth stored in named fields; deeper levels may still be set by name on an
# instance (bid_price_11, ...), which is why these records have no __slots__.
ORDERBOOK_NAMED_LEVELS = 10


@dataclass
class Bar:
    datetime: Any
    security: Any
    open: float
    high: float
    low: float
    close: float
    volume: float


@dataclass
class Quote:
    security: Any
    exchange: Any
    datetime: Any
    last_price: float
    open_price: float
    high_price: float
    low_price: float
    prev_close_price: float
    volume: float
    turnover: float
    turnover_rate: float
    amplitude: float
    suspension: bool
    price_spread: float
    sec_status: str


@dataclass
class CapitalDistribution:
    datetime: Any
    security: Any
    capital_in_big: float
    capital_in_mid: float
    capital_in_small: float
    capital_out_big: float
    capital_out_mid: float
    capital_out_small: float


def _orderbook_level_names():
    for side in ("bid", "ask"):
        for what in ("price", "volume", "num"):
            for level in range(1, ORDERBOOK_NAMED_LEVELS + 1):
                yield f"{side}_{what}_{level}"


class OrderBook:
    security: Any = None
    exchange: Any = None
    datetime: Any = None


for _name in _orderbook_level_names():
    OrderBook.__annotations__[_name] = Optional[float]
    setattr(OrderBook, _name, None)
del _name

OrderBook = dataclass(OrderBook)
