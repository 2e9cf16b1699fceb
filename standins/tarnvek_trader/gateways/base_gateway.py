"""Base classes every broker gateway and fee model of the framework derives from."""
from tarnvek_trader.core.store import Store


class BaseFees:
    """Fees of a group of deals; a fee model fills these in from the deals it is given."""

    def __init__(self, *deals):
        self.commissions = 0
        self.platform_fees = 0
        self.system_fees = 0
        self.settlement_fees = 0
        self.stamp_fees = 0
        self.trade_fees = 0
        self.transaction_fees = 0
        self.total_fees = 0


class BaseGateway:
    """Holds the securities a gateway serves and the stores its pushes fill."""

    def __init__(self, securities, gateway_name, **kwargs):
        self.securities = securities
        self.gateway_name = gateway_name
        # Options are kept as given, so what a subclass passed on can be checked.
        self.base_kwargs = dict(kwargs)
        self.quote = Store()
        self.orderbook = Store()
        self.orders = Store()
        self.deals = Store()
