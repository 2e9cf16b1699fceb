"""CQG fee model of the tarnvek_trader framework (compiled module)."""
from typing import Union

from tarnvek_trader.core.deal import Deal
from tarnvek_trader.gateways.base_gateway import BaseFees

class CQGFees(BaseFees):
    commissions: Union[int, float]
    platform_fees: int
    system_fees: int
    settlement_fees: int
    stamp_fees: int
    trade_fees: int
    transaction_fees: int
    total_fees: Union[int, float]
    def __init__(self, *deals: Deal) -> None: ...
