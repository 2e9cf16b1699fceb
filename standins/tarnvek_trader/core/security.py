"""Tradable instruments. Securities are hashable value records: they key the stores."""
from __future__ import annotations

from dataclasses import dataclass

from tarnvek_trader.core.constants import Exchange


@dataclass(unsafe_hash=True)
class Security:
    code: str
    security_name: str = ""
    lot_size: int = 1
    exchange: Exchange = Exchange.SMART
    expiry_date: str = ""


@dataclass(unsafe_hash=True)
class Equity(Security):
    pass


# The framework exports equities under both names; the class reports "Equity",
# which is what asset-type texts such as "Equity_SEHK" are built from.
Stock = Equity


@dataclass(unsafe_hash=True)
class Futures(Security):
    pass


@dataclass(unsafe_hash=True)
class Commodity(Security):
    pass
