"""Catch-up rows applied by the gateway's own processing straight from the answers' columns, or,
when process_order or process_deal is overridden, handed to the override as one-row tables: the
same stores either way; and pushes arriving while a long round runs applied in order."""
import math
import threading

import pytest

import futu
from builders import deal_list_table, order_list_table, order_push, place_order_result
from tarnvek_trader.core.constants import Direction, Exchange, OrderType, TradeMode
from tarnvek_trader.core.order import Order
from tarnvek_trader.core.security import Commodity, Futures, Stock

HK_STOCK = Stock("HK.00700", "Tencent", lot_size=100, exchange=Exchange.SEHK)
HK_MAIN = Futures("HK.HSImain", "HSI main", 1, Exchange.HKFE, expiry_date="20250627")
COIN = Commodity("CC.BTCUSD", "BTC/USD", 1, Exchange.CRYPTO)
T1, T2, T3 = "2024-05-02 10:30:01", "2024-05-02 10:30:02", "2024-05-02 10:30:03"


def place(gateway, broker, order_id, security, quantity):
    broker.queue("place_order", (futu.RET_OK, place_order_result(order_id)))
    gateway.place_order(Order(security=security, price=380.0, quantity=quantity,
                              direction=Direction.LONG, order_type=OrderType.LIMIT))


def queue_answers(broker, working, finished, deals):
    broker.queue("order_list_query", (futu.RET_OK, order_list_table(working)))
    broker.queue("history_order_list_query", (futu.RET_OK, order_list_table(finished)))
    if deals is not None:
        broker.queue("deal_list_query", (futu.RET_OK, deal_list_table(deals)))


def round_answers(unit):
    """Rows of every kind a round meets, for orders "1".."5" of 3 * unit each: a partial fill, a
    fill, a partial cancel, a NaN fill (skipped), a replay of a push already applied; foreign
    rows; deals stored, withdrawn, corrected, of a foreign order, with an infinite quantity."""
    def row(order_id, dealt, status, time=T2, price=380.0):
        return {"order_id": order_id, "dealt_qty": dealt * unit, "dealt_avg_price": price,
                "order_status": status, "updated_time": time}
    working = [row("1", 1, "FILLED_PART"), row("4", math.nan, "FILLED_PART"),
               row("5", 1, "FILLED_PART", T1), {"order_id": "other", "order_status": "SUBMITTED"}]
    finished = [row("2", 3, "FILLED_ALL", price=379.5), row("3", 2, "CANCELLED_PART"),
                {"order_id": "gone", "order_status": "FILLED_ALL"}]
    deals = [{"order_id": "1", "deal_id": 11, "qty": unit, "price": 380.0},
             {"order_id": "2", "deal_id": 21, "qty": 2 * unit, "price": 379.0},
             {"order_id": "2", "deal_id": 22, "qty": unit, "price": 380.5, "status": "CHANGED"},
             {"order_id": "3", "deal_id": 31, "qty": 2 * unit, "status": "CANCELLED"},
             {"order_id": "3", "deal_id": 32, "qty": math.inf},
             {"order_id": "other", "deal_id": 99, "qty": unit}]
    return working, finished, deals


VARIANTS = [
    ("FutuGateway", TradeMode.SIMULATE, HK_STOCK, 100),
    ("FutuGateway", TradeMode.LIVETRADE, HK_STOCK, 100),
    ("FutuFuturesGateway", TradeMode.SIMULATE, HK_MAIN, 1),
    ("FutuFuturesGateway", TradeMode.LIVETRADE, HK_MAIN, 1),
    ("FutuCryptoGateway", TradeMode.LIVETRADE, COIN, 0.25),
]


def caught_up_stores(bl, broker, capsys, cls_name, mode, security, unit, override):
    """What a round leaves: its answer, its lines, the orders' and the deals' states, and the
    types of the tables the overriding methods were handed."""
    handed = []
    cls = getattr(bl, cls_name)
    if override == "subclass":   # process_order overridden in a subclass
        class Overriding(cls):
            def process_order(self, content):
                handed.append(type(content))
                super().process_order(content)
        cls = Overriding
    gateway = cls([security], "rows")
    try:
        gateway.trade_mode = mode
        if override == "instance":   # process_deal overridden on the instance alone
            own_deal = gateway.process_deal

            def process_deal(content):
                handed.append(type(content))
                own_deal(content)
            gateway.process_deal = process_deal
        for order_id in "12345":
            place(gateway, broker, order_id, security, 3 * unit / (unit if unit == 100 else 1))
        broker.push(gateway.trd_ctx, "order", order_push(order_id="5", dealt_qty=2 * unit,
                                               dealt_avg_price=380.0, order_status="FILLED_PART",
                                               updated_time=T3), sync=True)
        live = mode is TradeMode.LIVETRADE
        working, finished, deals = round_answers(unit)
        queue_answers(broker, working, finished, deals if live else None)
        capsys.readouterr()
        caught = gateway.reconcile()
        lines = capsys.readouterr().out
        orders = {i: (o.status, o.filled_quantity, o.filled_avg_price, o.updated_time)
                  for i, o in gateway.orders.items()}
        deals = sorted((d.orderid, d.filled_quantity, d.filled_avg_price, d.updated_time,
                        d.dealid if live else None) for d in gateway.deals.values())
        return caught, lines, orders, deals, handed
    finally:
        gateway.close()


@pytest.mark.parametrize("cls_name, mode, security, unit", VARIANTS,
                         ids=[f"{c}-{m.name}" for c, m, _, _ in VARIANTS])
def test_own_and_overriding_methods_leave_the_same_stores(bl, broker, capsys, cls_name, mode,
                                                          security, unit):
    own = caught_up_stores(bl, broker, capsys, cls_name, mode, security, unit, None)
    caught, lines, orders, deals, handed = own
    assert handed == []
    assert caught["orders"] == 3   # "1", "2" and "3"; the NaN row and the replay change nothing
    assert "rows skipped a caught-up order row of order 4: dealt_qty" in lines
    assert orders["4"][1] == 0 and orders["5"][1] == 2 * (1 if unit == 100 else unit)
    for override in ("subclass", "instance"):
        other = caught_up_stores(bl, broker, capsys, cls_name, mode, security, unit, override)
        assert other[:4] == own[:4], override
        live = mode is TradeMode.LIVETRADE
        if override == "subclass" or live:   # paper accounts have no deal rows
            assert other[4] and set(other[4]) == {type(order_list_table())}, override


@pytest.mark.parametrize("mode", [TradeMode.SIMULATE, TradeMode.LIVETRADE])
def test_pushes_during_a_long_round_are_applied_in_order(make_gateway, broker, mode):
    gateway = make_gateway(mode=mode)
    count = 600
    for n in range(count):
        place(gateway, broker, str(n), HK_STOCK, 3)
    puts = {}   # order id -> the fills and statuses put, in order
    own_put = gateway.orders.put

    def put(orderid, order):
        puts.setdefault(orderid, []).append((order.filled_quantity, order.status))
        own_put(orderid, order)
    gateway.orders.put = put
    row = {"dealt_avg_price": 380.0, "order_status": "FILLED_PART", "updated_time": T2}
    queue_answers(broker, [{**row, "order_id": str(n), "dealt_qty": 100.0} for n in range(count)],
                  [], [] if mode is TradeMode.LIVETRADE else None)
    # Orders late in the answer: pushes newer than their rows (filled) and older (nothing yet).
    newer, older = [str(n) for n in range(count - 40, count, 2)], [str(n) for n in range(1, 40, 2)]
    started = threading.Event()

    def pushes():
        started.wait()
        for newer_id, older_id in zip(newer, older):
            broker.push(gateway.trd_ctx, "order", order_push(order_id=newer_id, dealt_qty=300.0,
                                                   dealt_avg_price=379.0, order_status="FILLED_ALL",
                                                   updated_time=T3), sync=True)
            broker.push(gateway.trd_ctx, "order", order_push(order_id=older_id, dealt_qty=0.0,
                                                   order_status="SUBMITTED", updated_time=T1),
                        sync=True)
    pusher = threading.Thread(target=pushes)
    pusher.start()
    first_put = gateway.orders.put

    def starting_put(orderid, order):
        started.set()
        first_put(orderid, order)
    gateway.orders.put = starting_put
    try:
        gateway.reconcile()
    finally:
        started.set()
        pusher.join()
    for order_id, history in puts.items():
        fills = [filled for filled, _ in history]
        assert fills == sorted(fills), order_id   # never stepped back
    orders = gateway.orders
    assert all(orders.get(i).filled_quantity == 3.0 for i in newer)
    assert all(orders.get(str(n)).filled_quantity == 1.0 for n in range(count) if str(n) not in newer)
    simulated = mode is TradeMode.SIMULATE
    assert math.isclose(sum(d.filled_quantity for d in gateway.deals.values()),
                        (len(newer) * 3.0 + (count - len(newer))) if simulated else 0.0)
