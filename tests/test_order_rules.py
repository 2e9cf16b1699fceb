"""The ordering rules of order updates, each in a sequence where it alone decides the outcome:
with that one rule left out, the order (or its simulated deals, or the catch-up's count) ends
differently."""
import itertools
import threading

import numpy as np
import pandas as pd
import pytest

import futu
from builders import order_list_table, order_push, place_order_result
from tarnvek_trader.core.constants import Direction, Exchange, OrderStatus, OrderType, TradeMode
from tarnvek_trader.core.order import Order
from tarnvek_trader.core.security import Security, Stock

HK_STOCK = Stock("HK.00700", "Tencent", lot_size=100, exchange=Exchange.SEHK)
COIN = Security("CC.BTCUSD", "BTC/USD", 1, Exchange.CRYPTO)
T1, T2, T3 = "2024-05-02 10:30:01", "2024-05-02 10:30:02", "2024-05-02 10:30:03"


def with_cell(table, column, value):
    """The one-row table with `value` in `column`, kept as that exact Python type."""
    table[column] = pd.Series([value], dtype=object)
    return table


def fill(dealt, status, time, kind=float):
    """An order push step: the fill in `kind` (float, int, numpy.int64, str, ...)."""
    return ("push", kind(dealt), status, time)


def caught_up(dealt, status, time):
    """A catch-up round answering one working-order row."""
    return ("round", float(dealt), status, time)


class FailingStore:
    """A deal store whose first `failures` puts raise, then store."""

    def __init__(self, inner, failures):
        self.inner, self.left = inner, itertools.count(failures, -1)

    def put(self, key, value):
        if next(self.left) > 0:
            raise RuntimeError("deal store unavailable")
        self.inner.put(key, value)

    def __getattr__(self, name):
        return getattr(self.inner, name)


def run(gateway, broker, steps, kind="sec"):
    """Applies `steps`; returns the catch-up summaries, in order."""
    summaries = []
    for step, dealt, status, time in steps:
        if step == "push":
            content = with_cell(order_push(order_id="1", dealt_avg_price=380.0, order_status=status,
                                           updated_time=time), "dealt_qty", dealt)
            try:
                broker.push(kind, "order", content, sync=True)
            except RuntimeError:
                pass   # a deal store that refused: the fill is owed
        else:
            broker.queue("order_list_query", (futu.RET_OK, order_list_table(
                [{"order_id": "1", "dealt_qty": dealt, "dealt_avg_price": 380.0,
                  "order_status": status, "updated_time": time}])))
            broker.queue("history_order_list_query", (futu.RET_OK, order_list_table([])))
            summaries.append(gateway.reconcile())
    return summaries


def place(gateway, broker, security=HK_STOCK, quantity=3):
    order = Order(security=security, price=380.0, quantity=quantity, direction=Direction.LONG,
                  order_type=OrderType.LIMIT)
    broker.queue("place_order", (futu.RET_OK, place_order_result("1")))
    assert gateway.place_order(order) == "1"
    return order


def sim_deals(gateway):
    return sorted(d.filled_quantity for d in gateway.deals.values())


LOWER_FILL_LATER = [
    pytest.param([fill(300, "FILLED_PART", T1, kind), fill(100, "FILLED_PART", T2, kind)],
                 0, (OrderStatus.PART_FILLED, 3.0), [3.0], [], id=f"lower-fill-stamped-later-{name}")
    for name, kind in [("float", float), ("int", int), ("int64", np.int64)]
]

RULES = LOWER_FILL_LATER + [
    pytest.param([fill(100, "CANCELLED_PART", T1), fill(200, "FILLED_PART", T2)],
                 0, (OrderStatus.CANCELLED, 1.0), [], [], id="final-then-working-higher-fill"),
    pytest.param([fill(300, "FILLED_ALL", T1), fill(200, "FILL_CANCELLED", T2),
                  fill(300, "FILLED_ALL", T3), fill(200, "FILL_CANCELLED", T2)],
                 0, (OrderStatus.FILLED, 3.0), [3.0], [], id="old-rollback-after-refill"),
    pytest.param([fill(300, "FILLED_ALL", T1), fill(200, "FILL_CANCELLED", T2),
                  fill(300, "FILLED_ALL", T1)],
                 0, (OrderStatus.CANCELLED, 2.0), [3.0], [], id="fill-before-rollback-replayed"),
    pytest.param([fill(300, "CANCELLING_PART", T2), caught_up(300, "FILLED_ALL", T1)],
                 0, (OrderStatus.FILLED, 3.0), [3.0], [{"orders": 1, "deals": 1}],
                 id="cancelling-caught-up-as-filled"),
    pytest.param([fill(100, "FILLED_PART", T1), fill(300, "FILLED_ALL", T2),
                  fill(300, "FILLED_ALL", T2)],
                 1, (OrderStatus.FILLED, 3.0), [3.0], [], id="owed-deal-dealt-once"),
    pytest.param([fill(100, "FILLED_PART", T1), fill(200, "FILLED_PART", T2),
                  fill(300, "FILLED_ALL", T3), fill(300, "FILLED_ALL", T3)],
                 2, (OrderStatus.FILLED, 3.0), [3.0], [], id="two-claims-given-back"),
    pytest.param([fill(100, "FILLED_PART", T1), caught_up(200, "FILLED_PART", T2)],
                 0, (OrderStatus.PART_FILLED, 2.0), [1.0, 1.0], [{"orders": 1, "deals": 1}],
                 id="fill-only-change-counted"),
]


@pytest.mark.parametrize("steps, refusals, state, deals, summaries", RULES)
def test_each_ordering_rule_decides_alone(gateway, broker, steps, refusals, state, deals,
                                          summaries):
    order = place(gateway, broker)
    gateway.deals = FailingStore(gateway.deals, refusals)
    assert run(gateway, broker, steps) == summaries
    assert (order.status, order.filled_quantity) == state
    assert sim_deals(gateway) == deals


@pytest.mark.parametrize("steps, state", [
    ([fill("0.5", "FILLED_PART", T1, str), fill("0.25", "FILLED_PART", T2, str)],
     (OrderStatus.PART_FILLED, 0.5)),
    ([fill("0.5", "FILLED_PART", T1, str), fill("0.75", "FILLED_ALL", T2, str)],
     (OrderStatus.FILLED, 0.75)),
], ids=["lower-text-fill-later", "higher-text-fill"])
def test_crypto_fills_given_as_text_are_ordered_as_numbers(make_gateway, broker, steps, state):
    gateway = make_gateway("FutuCryptoGateway")
    order = place(gateway, broker, COIN, 1)
    run(gateway, broker, steps, kind="crypto")
    assert (order.status, order.filled_quantity) == state


def test_an_update_accepted_while_the_order_is_written_is_written_after(gateway, broker):
    order = place(gateway, broker)
    seen = []
    inner = gateway.orders

    class Store:
        def put(self, key, value):
            seen.append((value.status, value.filled_quantity))
            if len(seen) == 1:   # the first write delivers a newer push from inside put
                broker.push("sec", "order", order_push(order_id="1", dealt_qty=300.0,
                                                       order_status="FILLED_ALL",
                                                       updated_time=T2), sync=True)
            inner.put(key, value)

        def __getattr__(self, name):
            return getattr(inner, name)

    gateway.orders = Store()
    broker.push("sec", "order", order_push(order_id="1", dealt_qty=100.0, order_status="FILLED_PART",
                                           updated_time=T1), sync=True)
    assert seen == [(OrderStatus.PART_FILLED, 1.0), (OrderStatus.FILLED, 3.0)]
    assert (order.status, order.filled_quantity, sim_deals(gateway)) == (OrderStatus.FILLED, 3.0,
                                                                         [1.0, 2.0])


def test_an_order_of_another_trade_mode_is_not_caught_up(gateway, broker):
    order = place(gateway, broker)          # placed in SIMULATE
    gateway.trade_mode = TradeMode.LIVETRADE
    assert gateway.reconcile() == {"orders": 0, "deals": 0}
    assert not [c for c in broker.calls if c.method.endswith("_query")]
    gateway.trade_mode = TradeMode.SIMULATE
    run(gateway, broker, [caught_up(300, "FILLED_ALL", T1)])
    assert (order.status, order.filled_quantity, sim_deals(gateway)) == (OrderStatus.FILLED, 3.0,
                                                                         [3.0])


def test_an_update_accepted_on_another_thread_before_this_one_writes_is_written_last(gateway,
                                                                                     broker):
    order = place(gateway, broker)
    inner = gateway.deals
    newer = []

    class Store:
        def put(self, key, value):
            inner.put(key, value)
            if not newer:   # the first deal stored: a newer push runs to its end meanwhile
                newer.append(threading.Thread(target=broker.push, args=("sec", "order", order_push(
                    order_id="1", dealt_qty=300.0, order_status="FILLED_ALL", updated_time=T2)),
                    kwargs={"sync": True}))
                newer[0].start()
                newer[0].join()

        def __getattr__(self, name):
            return getattr(inner, name)

    gateway.deals = Store()
    broker.push("sec", "order", order_push(order_id="1", dealt_qty=100.0, order_status="FILLED_PART",
                                           updated_time=T1), sync=True)
    assert (order.status, order.filled_quantity, sim_deals(gateway)) == (OrderStatus.FILLED, 3.0,
                                                                         [1.0, 2.0])
