"""Loads both gateway modules against the stand-ins and prices a few CQG deals."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "standins"))

from tarnvek_trader.core.constants import Direction, Offset, OrderType  # noqa: E402
from tarnvek_trader.core.deal import Deal  # noqa: E402
from tarnvek_trader.core.security import Futures  # noqa: E402
from tarnvek_trader.gateways.cqg.tariffcard import CQGFees  # noqa: E402
from tarnvek_trader.gateways.futu import brokerlink  # noqa: E402


def main():
    for cls in (brokerlink.FutuGateway, brokerlink.FutuFuturesGateway, brokerlink.FutuCryptoGateway):
        print(f"{cls.__name__}: NAME={cls.NAME} KL_ALLOWED={cls.KL_ALLOWED}")
    future = Futures("HK.HSImain", "HSI main", 1, expiry_date="20250627")
    deals = [Deal(security=future, direction=Direction.LONG, offset=Offset.OPEN,
                  order_type=OrderType.MARKET, updated_time=None, filled_avg_price=17000.0,
                  filled_quantity=q, dealid=f"d{i}", orderid="o1") for i, q in enumerate((3, 2))]
    fees = CQGFees(*deals)
    print(f"CQG fees of {len(deals)} deals: commissions={fees.commissions} total={fees.total_fees}")


if __name__ == "__main__":
    main()
