"""Orders as the framework tracks them; mutable, compared by identity."""
from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from tarnvek_trader.core.constants import Offset, OrderStatus, OrderType


@dataclass(eq=False)
class Order:
    security: Any
    price: float
    quantity: float
    direction: Any
    offset: Offset = Offset.NONE
    order_type: OrderType = OrderType.MARKET
    status: OrderStatus = OrderStatus.UNKNOWN
    filled_quantity: float = 0
    filled_avg_price: float = 0
    updated_time: Any = None
    create_time: Any = None
    orderid: Any = None
