"""Placing and cancelling orders: what the broker receives, what the gateway stores and returns."""
import ctypes
import math
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

import futu
from builders import modify_order_result, order_push, place_order_result
from futu import testing
from futu.accounts import account_row
from gateway_model import crypto_quantity
from tarnvek_trader.core.constants import Direction, Exchange, OrderStatus, OrderType
from tarnvek_trader.core.order import Order
from tarnvek_trader.core.security import Futures, Security, Stock

HK_STOCK = Stock("HK.00700", "Tencent", lot_size=100, exchange=Exchange.SEHK)
US_STOCK = Stock("US.AAPL", "Apple", 1, Exchange.NASDAQ)
HK_MAIN = Futures("HK.HSImain", "HSI main", 1, Exchange.HKFE, expiry_date="20250627")
BTC = Security("CC.BTCUSD", "BTC/USD", 1, Exchange.CRYPTO)

PLACE_KEYWORDS = ["price", "qty", "code", "trd_side", "order_type", "trd_env"]


def order(security=US_STOCK, quantity=10, price=123.4, order_type=OrderType.LIMIT,
          direction=Direction.LONG):
    return Order(security, price, quantity, direction, order_type=order_type)


def accept(broker, order_id="8851253467412108811"):
    broker.queue("place_order", (futu.RET_OK, place_order_result(order_id)))


@pytest.fixture
def crypto(make_gateway):
    return make_gateway("FutuCryptoGateway")


def sent(broker):
    """The one place_order request, checked for its exact keyword form: a securities order
    names its account, the others name none, and every order ends with the gateway's remark.
    The keywords without acc_id and remark."""
    (call,) = broker.calls_to("place_order")
    named = ["acc_id"] if call.kind == "sec" else []
    assert call.args == () and list(call.kwargs) == PLACE_KEYWORDS + named + ["remark"]
    assert call.kwargs["remark"].startswith("tk-")
    return {k: v for k, v in call.kwargs.items() if k not in ("acc_id", "remark")}


# -- securities ---------------------------------------------------------------------------------

@pytest.mark.parametrize("kind, security, quantity, price, expected", [
    (OrderType.MARKET, US_STOCK, 10, 0.01, {"qty": 10, "order_type": futu.OrderType.MARKET}),
    (OrderType.LIMIT, HK_STOCK, 3, 123.4, {"qty": 300, "order_type": futu.OrderType.NORMAL}),
])
def test_order_type_decides_price_and_broker_type(gateway, broker, kind, security, quantity,
                                                  price, expected):
    accept(broker)
    gateway.place_order(order(security, quantity, price=123.4, order_type=kind))
    kwargs = sent(broker)
    assert kwargs == {"price": price, "code": security.code, "trd_side": futu.TrdSide.BUY,
                      "trd_env": futu.TrdEnv.SIMULATE, **expected}


@pytest.mark.parametrize("security, quantity, shares", [
    (HK_STOCK, 2.5, 250),
    (HK_STOCK, 1.15, 115),          # 1.15 * 100 is 114.99999999999999 in binary
    (HK_STOCK, 0.29, 29),           # 0.29 * 100 is 28.999999999999996
    (HK_STOCK, np.float64(1.15), 115),
    (HK_STOCK, Decimal("1.15"), 115),
    (HK_STOCK, -1.15, -115),
    (HK_STOCK, 10 ** 20, 10 ** 22),  # exact integer arithmetic
    (Stock("HK.00005", "HSBC", lot_size=np.int64(400)), 1.15, 460),
    (Stock("HK.00005", "HSBC", lot_size=400.0), 1.15, 460),
    (US_STOCK, 10.7, 10),
    (US_STOCK, 0.5, 0),
    (US_STOCK, -2.9, -2),
    (HK_MAIN, 3.7, 3),              # futures are not counted in lots
    (Security("HK.00005", "HSBC", lot_size=400), 2, 2),  # only a framework Stock has lots
])
def test_quantity_is_whole_shares_truncated_toward_zero(gateway, broker, security, quantity, shares):
    accept(broker)
    gateway.place_order(order(security, quantity))
    qty = sent(broker)["qty"]
    assert qty == shares and type(qty) is int


@pytest.mark.parametrize("security", [HK_STOCK, US_STOCK])
@pytest.mark.parametrize("quantity, error", [(math.nan, ValueError), (math.inf, OverflowError)])
def test_quantity_that_is_not_finite_raises_and_sends_nothing(gateway, broker, security, quantity,
                                                             error):
    with pytest.raises(error):
        gateway.place_order(order(security, quantity))
    assert broker.calls_to("place_order") == []


@pytest.mark.parametrize("security, code", [
    (HK_MAIN, "HK.HSI2506"),
    (Futures("SG.CNmain", "A50", 1, Exchange.SGX, expiry_date="20250627"), "SG.CNmain"),
    (Stock("HK.main1", "odd", lot_size=1), "HK.main1"),
])
def test_only_hong_kong_main_contracts_are_resolved(gateway, broker, security, code):
    broker.set_accounts("sec", [*testing.DEFAULT_ACCOUNTS["sec"],
                                account_row(5, futu.TrdEnv.SIMULATE, [futu.TrdMarket.SG])])
    accept(broker)
    gateway.place_order(order(security, 2))
    assert sent(broker)["code"] == code


def test_accepted_order_is_submitted_stored_and_its_id_returned(gateway, broker, capsys):
    first = place_order_result("111")
    table = pd.concat([first, place_order_result("222")], ignore_index=True)
    broker.queue("place_order", (futu.RET_OK, table))
    placed = order(HK_STOCK, 1)
    assert gateway.place_order(placed) == "111"
    assert placed.status is OrderStatus.SUBMITTED
    assert gateway.orders.get("111") is placed and gateway.orders.get("222") is None
    assert capsys.readouterr().out == ""


def test_refused_order_writes_one_line_and_changes_nothing(gateway, broker, capsys):
    broker.queue("place_order", (futu.RET_ERROR, "insufficient buying power"))
    placed = order(HK_STOCK, 1)
    assert gateway.place_order(placed) == ""
    assert capsys.readouterr().out == f"[place_order]({placed}) failed: insufficient buying power\n"
    assert placed.status is OrderStatus.UNKNOWN and len(gateway.orders) == 0


@pytest.mark.parametrize("cls_name, text", [("FutuGateway", "Futu Gateway"),
                                            ("FutuCryptoGateway", "FutuCryptoGateway")])
def test_unsupported_order_type_raises_before_anything_is_read_or_sent(make_gateway, broker,
                                                                      cls_name, text):
    gateway = make_gateway(cls_name)
    # Neither the quantity nor the direction is looked at for a rejected order.
    rejected = order(HK_STOCK, quantity=None, order_type=OrderType.STOP, direction=Direction.NET)
    with pytest.raises(ValueError) as raised:
        gateway.place_order(rejected)
    assert str(raised.value) == f"Order type OrderType.STOP is not supported in {text}."
    assert broker.calls_to("place_order") == []


@pytest.mark.parametrize("cls_name", ["FutuGateway", "FutuCryptoGateway"])
def test_unsupported_direction_raises_and_sends_nothing(make_gateway, broker, cls_name):
    gateway = make_gateway(cls_name)
    with pytest.raises(ValueError, match="^Direction Direction.NET is not supported.$"):
        gateway.place_order(order(HK_MAIN, 1, direction=Direction.NET))
    assert broker.calls_to("place_order") == []


def test_sell_orders_go_out_as_sell(gateway, broker):
    accept(broker)
    gateway.place_order(order(US_STOCK, 5, direction=Direction.SHORT))
    assert sent(broker)["trd_side"] == futu.TrdSide.SELL


# -- what counts as a number -----------------------------------------------------------------------

class Whole:
    """An integer only through __index__."""

    def __index__(self):
        return 4


class Real:
    """A number only through __float__."""

    def __float__(self):
        return 2.5


@pytest.mark.parametrize("security, quantity, shares", [
    (US_STOCK, True, 1),
    (US_STOCK, np.int64(7), 7),
    (US_STOCK, np.float32(7.5), 7),
    (US_STOCK, Decimal("7.9"), 7),
    (US_STOCK, Fraction(15, 2), 7),
    (US_STOCK, Whole(), 4),
    (US_STOCK, Real(), 2),
    (HK_STOCK, 1.156, 115),          # truncated after scaling, never rounded to nearest
    (HK_STOCK, -1.156, -115),
    (HK_STOCK, Fraction(23, 20), 115),
    (HK_STOCK, Whole(), 400),
    (HK_STOCK, Real(), 250),
    (Stock("HK.00005", "HSBC", lot_size=Decimal("400")), 1.15, 460),
    (Stock("HK.00005", "HSBC", lot_size=Real()), 2, 5),
])
def test_every_kind_of_number_is_a_quantity(gateway, broker, security, quantity, shares):
    accept(broker)
    gateway.place_order(order(security, quantity))
    qty = sent(broker)["qty"]
    assert qty == shares and type(qty) is int


NOT_NUMBERS = ["3", b"3", bytearray(b"3"), [3], (3,), np.array([3]), None, {"q": 3}]
NOT_NUMBER_IDS = ["str", "bytes", "bytearray", "list", "tuple", "array", "None", "dict"]


@pytest.mark.parametrize("value", NOT_NUMBERS, ids=NOT_NUMBER_IDS)
@pytest.mark.parametrize("cls_name, security, field", [
    ("FutuGateway", HK_STOCK, "quantity"),
    ("FutuGateway", US_STOCK, "quantity"),
    ("FutuGateway", US_STOCK, "price"),
    ("FutuGateway", "lot size", "lot_size"),
    ("FutuCryptoGateway", BTC, "quantity"),
    ("FutuCryptoGateway", BTC, "price"),
])
def test_what_is_not_a_number_is_refused_before_anything_is_sent(make_gateway, broker, cls_name,
                                                                 security, field, value):
    # "3" * 100 would be a hundred digits and b"3" a run of bytes: neither may reach the broker.
    gateway = make_gateway(cls_name)
    if field == "lot_size":
        placed = order(Stock("HK.00005", "HSBC", lot_size=value), 3)
    else:
        placed = order(security, **{field: value})
    with pytest.raises(TypeError, match=f"^{field} must be a number, not "):
        gateway.place_order(placed)
    assert broker.calls_to("place_order") == []
    assert placed.status is OrderStatus.UNKNOWN and len(gateway.orders) == 0


def test_a_market_order_does_not_read_its_price(gateway, broker):
    accept(broker)
    gateway.place_order(order(US_STOCK, 1, price="not read", order_type=OrderType.MARKET))
    assert sent(broker)["price"] == 0.01


# -- crypto -------------------------------------------------------------------------------------

@pytest.mark.parametrize("quantity, qty", [
    (0.000012, 0.00002),
    (0.000005, 0.00001),
    (0.00003, 0.00003),
    (1.23456789, 1.23457),
    (0.123454, 0.12346),
    (0.1 + 0.2, 0.30001),   # 0.30000000000000004 is above 0.3 by more than the tolerance
    (Decimal("0.25"), 0.25),
    (Fraction(1, 4), 0.25),
    (np.float32(0.5), 0.5),
    (3, 3.0),
    (98765.43210987, 98765.43211),
    (12345678901234.567, crypto_quantity(12345678901234.567)),  # past exact scaling by 1e5
])
def test_crypto_quantity_is_rounded_up_to_the_step(crypto, broker, quantity, qty):
    accept(broker)
    assert crypto.place_order(order(BTC, quantity)) == "8851253467412108811"
    kwargs = sent(broker)
    assert kwargs["qty"] == qty and type(kwargs["qty"]) is float
    assert kwargs["trd_env"] == futu.TrdEnv.REAL


@pytest.mark.parametrize("quantity, message", [
    (0, "quantity must be > 0"),
    (-1, "quantity must be > 0"),
    (-math.inf, "quantity must be > 0"),
    (1e-17, "quantity rounds to 0 (min tick is usually 0.00001 for BTC pairs)"),
])
def test_crypto_quantity_not_positive_after_rounding_is_refused_locally(crypto, broker, capsys,
                                                                       quantity, message):
    placed = order(BTC, quantity)
    assert crypto.place_order(placed) == ""
    assert capsys.readouterr().out == f"[place_order]({placed}) failed: {message}\n"
    assert broker.calls_to("place_order") == [] and placed.status is OrderStatus.UNKNOWN


@pytest.mark.parametrize("quantity, error", [
    (math.nan, ValueError), (math.inf, OverflowError), (1e304, OverflowError),
])
def test_crypto_quantity_that_cannot_be_rounded_raises_like_math_ceil(crypto, broker, quantity,
                                                                     error):
    with pytest.raises(error):
        crypto_quantity(float(quantity))
    with pytest.raises(error):
        crypto.place_order(order(BTC, quantity))
    assert broker.calls_to("place_order") == []


def test_crypto_codes_are_sent_unchanged(crypto, broker):
    accept(broker)
    crypto.place_order(order(HK_MAIN, 1))
    assert sent(broker)["code"] == "HK.HSImain"


def test_crypto_refusal_and_acceptance_store_like_securities(crypto, broker, capsys):
    broker.queue("place_order", (futu.RET_ERROR, "pair not tradeable"),
                 (futu.RET_OK, place_order_result("c-1")))
    refused, accepted = order(BTC, 0.5), order(BTC, 0.5)
    assert crypto.place_order(refused) == ""
    assert capsys.readouterr().out == f"[place_order]({refused}) failed: pair not tradeable\n"
    assert crypto.place_order(accepted) == "c-1"
    assert accepted.status is OrderStatus.SUBMITTED and crypto.orders.get("c-1") is accepted
    assert refused.status is OrderStatus.UNKNOWN


# -- cancelling ------------------------------------------------------------------------------------

def test_cancel_sends_one_modify_request_and_is_silent_on_success(gateway, broker, capsys):
    broker.queue("modify_order", (futu.RET_OK, modify_order_result("77")))
    assert gateway.cancel_order("77") is None
    (call,) = broker.calls_to("modify_order")
    assert call.args == (futu.ModifyOrderOp.CANCEL, "77", 0, 0)
    assert call.kwargs == {"trd_env": futu.TrdEnv.SIMULATE}
    assert capsys.readouterr().out == ""


def test_cancel_refused_writes_one_line_and_touches_no_order(gateway, broker, capsys):
    placed = order(US_STOCK, 1)
    gateway.orders.put("77", placed)
    broker.queue("modify_order", (futu.RET_ERROR, "order not found"))
    assert gateway.cancel_order("77") is None
    assert capsys.readouterr().out == "[cancel_order](77) failed: order not found\n"
    assert placed.status is OrderStatus.UNKNOWN and gateway.orders.get("77") is placed


# -- the order tracker ---------------------------------------------------------------------------

def test_an_interrupt_from_a_held_push_comes_after_the_later_held_pushes(gateway, broker):
    # Both pushes arrive before place_order stores the order, so both are held; the first one
    # is then interrupted, and the second still applies before the interrupt reaches the caller.
    pushes = [("FILLED_PART", 100), ("FILLED_ALL", 300)]
    applied = gateway.process_order
    seen = []

    def process_order(content):
        status = content["order_status"][0]
        seen.append(status)
        if seen.count(status) == 2 and status == "FILLED_PART":
            raise KeyboardInterrupt
        return applied(content)

    def answer(bound):
        for status, dealt in pushes:
            broker.push("sec", "order", order_push(order_id="1", dealt_qty=dealt,
                                                   order_status=status))
        broker.context("sec").wait_idle()
        return futu.RET_OK, place_order_result("1")

    gateway.process_order = process_order
    broker.queue("place_order", answer)
    placed = order(HK_STOCK, 3)
    with pytest.raises(KeyboardInterrupt):
        gateway.place_order(placed)
    assert seen == ["FILLED_PART", "FILLED_ALL"] * 2
    assert (placed.status, placed.filled_quantity) == (OrderStatus.FILLED, 3.0)


def capsule_named(name):
    new = ctypes.pythonapi.PyCapsule_New
    new.restype = ctypes.py_object
    new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    return new(ctypes.c_void_p(1), name, None)


CAPSULE_NAME = b"elsewhere.records"  # the capsule keeps a pointer to these bytes


@pytest.mark.parametrize("foreign", [object, lambda: None, lambda: capsule_named(CAPSULE_NAME)],
                         ids=["object", "None", "capsule"])
def test_foreign_order_records_are_refused(gateway, broker, foreign):
    gateway._order_records = foreign()
    with pytest.raises(TypeError, match="_order_records is not this gateway's order records"):
        gateway.process_order(order_push(order_id="1", dealt_qty=100, order_status="FILLED_PART"))
    accept(broker, "1")
    with pytest.raises(TypeError, match="_order_records is not this gateway's order records"):
        gateway.place_order(order(HK_STOCK, 3))
