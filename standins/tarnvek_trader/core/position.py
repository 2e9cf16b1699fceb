"""Holdings reported by a broker."""
from __future__ import annotations

from dataclasses import dataclass
from typing import Any


@dataclass
class PositionData:
    security: Any
    direction: Any
    holding_price: float
    quantity: float
    update_time: Any
