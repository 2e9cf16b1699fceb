"""Executions (fills) reported by a broker."""
from __future__ import annotations

from dataclasses import dataclass
from typing import Any


@dataclass
class Deal:
    security: Any
    direction: Any
    offset: Any
    order_type: Any
    updated_time: Any
    filled_avg_price: float
    filled_quantity: float
    dealid: Any
    orderid: Any
