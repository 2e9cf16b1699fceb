"""Fee model for crypto trades at the broker."""
from tarnvek_trader.gateways.base_gateway import BaseFees

COMMISSION_RATE = 0.001


class FutuFeesCrypto(BaseFees):
    """A flat commission on the traded value of the deals."""

    def __init__(self, *deals):
        super().__init__(*deals)
        for deal in deals:
            self.commissions += COMMISSION_RATE * deal.filled_quantity * deal.filled_avg_price
        self.total_fees = self.commissions
