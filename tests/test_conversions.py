"""Module-level conversions between framework and broker values."""
import pytest

from futu import OrderStatus, TrdEnv, TrdSide
from gateway_model import ORDER_STATUS
from tarnvek_trader.core.constants import Direction, OrderStatus as TKOrderStatus, TradeMode
from tarnvek_trader.core.constants import Exchange
from tarnvek_trader.core.security import Futures


@pytest.mark.parametrize("direction, side", [
    (Direction.SHORT, TrdSide.SELL), (Direction.LONG, TrdSide.BUY)])
def test_direction(bl, direction, side):
    assert bl.convert_direction_tk2futu(direction) == side


@pytest.mark.parametrize("mode, env", [
    (TradeMode.SIMULATE, TrdEnv.SIMULATE), (TradeMode.LIVETRADE, TrdEnv.REAL)])
def test_trade_mode(bl, mode, env):
    assert bl.convert_trade_mode_tk2futu(mode) == env


@pytest.mark.parametrize("fn, value, message", [
    ("convert_direction_tk2futu", Direction.NET, f"Direction {Direction.NET} is not supported."),
    ("convert_trade_mode_tk2futu", TradeMode.BACKTEST,
     f"TradeMode {TradeMode.BACKTEST} is not supported."),
    ("convert_orderstatus_futu2tk", "EXPIRED", "Order status EXPIRED is not recognized."),
    ("convert_orderstatus_futu2tk", None, "Order status None is not recognized."),
    ("convert_direction_tk2futu", "LONG", "Direction LONG is not supported."),
])
def test_unsupported_values(bl, fn, value, message):
    with pytest.raises(ValueError) as err:
        getattr(bl, fn)(value)
    assert str(err.value) == message


@pytest.mark.parametrize("text, status", sorted(ORDER_STATUS.items()))
def test_every_broker_status(bl, text, status):
    assert bl.convert_orderstatus_futu2tk(text) is status


def test_status_table_covers_the_client():
    texts = [getattr(OrderStatus, n) for n in vars(OrderStatus) if n.isupper()]
    assert sorted(texts) == sorted(ORDER_STATUS)


def test_status_compared_by_equality(bl):
    class Text(str):
        pass

    assert bl.convert_orderstatus_futu2tk(Text("FILLED_ALL")) is TKOrderStatus.FILLED
    assert bl.convert_orderstatus_futu2tk(OrderStatus.NONE) is TKOrderStatus.UNKNOWN  # "N/A"


@pytest.mark.parametrize("code, expiry, expected", [
    ("HK.HSImain", "20240627", "HK.HSI2406"),
    ("HK.MHImain", "20251230", "HK.MHI2512"),
    ("HK.HSI2406", "20240627", "HK.HSI2406"),       # already dated: unchanged
    ("HK.mainmain", "20240627", "HK.24062406"),     # every occurrence
    ("HK.HSImain", "2024", "HK.HSI24"),             # short expiry: what lies from position 2
    ("HK.HSImain", "2", "HK.HSI"),
    ("HK.HSImain", "", "HK.HSI"),
    ("HK.HSImain", "20é40627", "HK.HSIé406"),       # positions count characters
])
def test_hk_futures_code(bl, code, expiry, expected):
    security = Futures(code, "f", 1, Exchange.HKFE, expiry_date=expiry)
    assert bl.get_hk_futures_code(security) == expected


def test_hk_futures_code_needs_texts(bl):
    with pytest.raises(TypeError, match="expiry_date"):
        bl.get_hk_futures_code(Futures("HK.HSImain", "f", 1, Exchange.HKFE, expiry_date=None))
    with pytest.raises(AttributeError):
        bl.get_hk_futures_code(object())


@pytest.mark.parametrize("fn, keyword, value, expected", [
    ("convert_direction_tk2futu", "direction", Direction.LONG, TrdSide.BUY),
    ("convert_trade_mode_tk2futu", "trade_mode", TradeMode.LIVETRADE, TrdEnv.REAL),
    ("convert_orderstatus_futu2tk", "status", OrderStatus.FILLED_ALL, TKOrderStatus.FILLED),
    ("get_hk_futures_code", "security",
     Futures("HK.HSImain", "f", 1, Exchange.HKFE, expiry_date="20240627"), "HK.HSI2406"),
])
def test_each_takes_one_argument_by_its_name(bl, fn, keyword, value, expected):
    convert = getattr(bl, fn)
    assert convert(**{keyword: value}) == expected
    for wrong in ({}, {"value": value}, {keyword: value, "extra": 1}):
        with pytest.raises(TypeError):
            convert(**wrong)
    with pytest.raises(TypeError):
        convert(value, value)


def test_a_client_without_the_two_late_statuses(python_subprocess):
    # Older clients have no CANCELLING_ALL and no FILL_CANCELLED: the table is built without
    # them, and the texts are then statuses like any other unknown one.
    run = python_subprocess("""
import futu
del futu.OrderStatus.CANCELLING_ALL, futu.OrderStatus.FILL_CANCELLED
from tarnvek_trader.gateways.futu import brokerlink as bl
print(bl.convert_orderstatus_futu2tk(futu.OrderStatus.CANCELLING_PART).name)
print(bl.convert_orderstatus_futu2tk(futu.OrderStatus.FILLED_ALL).name)
for text in ("CANCELLING_ALL", "FILL_CANCELLED"):
    try:
        bl.convert_orderstatus_futu2tk(text)
    except ValueError as error:
        print(error)
""")
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "CANCELLED", "FILLED", "Order status CANCELLING_ALL is not recognized.",
        "Order status FILL_CANCELLED is not recognized."]
