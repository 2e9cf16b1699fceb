"""Order and deal pushes: the orders and deals they produce, simulated fills, and pushes that
reach the gateway before place_order has stored their order."""
import collections
import itertools
import math
import os
import re
import sys
import threading
import warnings
from datetime import datetime

import numpy as np
import pandas as pd
import pytest

import futu
from builders import deal_push, order_push, place_order_result
from tarnvek_trader.core.constants import Direction, Exchange, Offset, OrderStatus, OrderType, TradeMode
from tarnvek_trader.core.order import Order
from tarnvek_trader.core.security import Futures, Stock

HK_STOCK = Stock("HK.00700", "Tencent", lot_size=100, exchange=Exchange.SEHK)
US_STOCK = Stock("US.AAPL", "Apple", 1, Exchange.NASDAQ)
HK_MAIN = Futures("HK.HSImain", "HSI main", 1, Exchange.HKFE, expiry_date="20250627")

SIM_DEAL_ID = re.compile(r"^futu-sim-deal-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
PUSH_TIME = datetime(2024, 5, 2, 10, 30)


class TracedOrder(Order):
    """A framework order that remembers every status written to it after construction."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.__dict__["statuses"] = []

    def __setattr__(self, name, value):
        if name == "status" and "statuses" in self.__dict__:
            self.statuses.append(value)
        super().__setattr__(name, value)


def new_order(security=HK_STOCK, quantity=3, cls=Order):
    return cls(security, 380.0, quantity, Direction.LONG, offset=Offset.OPEN,
               order_type=OrderType.LIMIT)


def stored(gateway, order_id="1", security=HK_STOCK):
    order = new_order(security)
    gateway.orders.put(order_id, order)
    return order


def push_order(broker, kind="sec", **row):
    broker.push(kind, "order", order_push(**row), sync=True)


def deals_of(gateway):
    return sorted(gateway.deals.values(), key=lambda d: (str(d.orderid), d.filled_quantity))


# -- order pushes ---------------------------------------------------------------------------------

@pytest.mark.parametrize("security, dealt, filled", [
    (HK_STOCK, 300, 3.0),
    (HK_STOCK, 150, 1.5),
    (US_STOCK, 10, 10),
    (HK_MAIN, 7, 7),  # futures are counted in contracts on both sides
])
def test_order_push_updates_the_stored_order_and_puts_it_again(gateway, broker, security, dealt,
                                                              filled):
    order = stored(gateway, security=security)
    push_order(broker, order_id="1", dealt_qty=dealt, dealt_avg_price=380.5,
               updated_time="2024-05-02 10:31:02", order_status="SUBMITTED")
    assert (order.filled_quantity, order.filled_avg_price) == (filled, 380.5)
    assert order.updated_time == datetime(2024, 5, 2, 10, 31, 2)
    assert order.status is OrderStatus.SUBMITTED and gateway.orders.get("1") is order


def test_only_the_first_row_of_an_order_push_is_read(gateway, broker):
    order = stored(gateway)
    table = pd.concat([order_push(order_id="1", dealt_qty=100),
                       order_push(order_id="1", dealt_qty=300)], ignore_index=True)
    broker.push("sec", "order", table, sync=True)
    assert order.filled_quantity == 1.0


@pytest.mark.parametrize("bad", [
    {"order_status": "NOT_A_STATUS"},
    {"updated_time": "yesterday"},
])
def test_a_failing_order_push_changes_nothing(gateway, broker, bad):
    order = stored(gateway)
    before = (order.filled_quantity, order.filled_avg_price, order.updated_time, order.status)
    push = {"order_id": "1", "dealt_qty": 300, "dealt_avg_price": 380.5,
            "order_status": "FILLED_ALL", **bad}
    with pytest.raises(ValueError):
        push_order(broker, **push)
    assert (order.filled_quantity, order.filled_avg_price, order.updated_time, order.status) == before
    assert len(gateway.deals) == 0


def test_simulated_fill_becomes_a_deal_of_the_order(gateway, broker):
    order = stored(gateway)
    push_order(broker, order_id="1", dealt_qty=300, dealt_avg_price=380.5, order_status="FILLED_ALL")
    ((dealid, deal),) = gateway.deals.items()
    assert SIM_DEAL_ID.match(dealid) and len(dealid) == 50 and deal.dealid == dealid
    assert (deal.security, deal.direction, deal.offset, deal.order_type) == \
        (HK_STOCK, Direction.LONG, Offset.OPEN, OrderType.LIMIT)
    assert (deal.updated_time, deal.filled_avg_price, deal.filled_quantity, deal.orderid) == \
        (PUSH_TIME, 380.5, 3.0, "1")
    assert order.status is OrderStatus.FILLED


def test_simulated_deals_carry_what_each_push_newly_filled(gateway, broker):
    stored(gateway)
    for dealt, average, status in [(100, 10.0, "FILLED_PART"), (300, 11.0, "FILLED_PART"),
                                   (300, 11.0, "FILLED_ALL"), (300, 11.0, "FILLED_ALL")]:
        push_order(broker, order_id="1", dealt_qty=dealt, dealt_avg_price=average,
                   order_status=status)
    fills = sorted((d.filled_quantity, d.filled_avg_price) for d in gateway.deals.values())
    # 100 at 10.0, then 200 more at (300 * 11.0 - 100 * 10.0) / 200; repeats add nothing.
    assert fills == [(1.0, 10.0), (2.0, 11.5)]
    assert len({d.dealid for d in gateway.deals.values()}) == 2


def simulated_deal_ids(gateway, broker, count, first=0):
    """The ids of the deals `count` filled pushes of fresh orders make, in order."""
    ids = []
    for n in range(first, first + count):
        stored(gateway, order_id=str(n))
        push_order(broker, order_id=str(n), dealt_qty=100, order_status="FILLED_ALL")
        ids.append(next(d.dealid for d in gateway.deals.values() if d.orderid == str(n)))
    return ids


def test_simulated_deal_ids_are_all_new(gateway, broker):
    # More deals than one draw of random bytes serves.
    ids = simulated_deal_ids(gateway, broker, 600)
    assert len(set(ids)) == 600 and all(SIM_DEAL_ID.match(i) for i in ids)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork here")
def test_a_forked_process_draws_deal_ids_of_its_own(gateway, broker):
    simulated_deal_ids(gateway, broker, 1)  # the parent made ids before the fork
    read_end, write_end = os.pipe()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads running
        pid = os.fork()
    if pid == 0:  # the child: report its next ids, touch nothing else
        try:
            os.write(write_end, "\n".join(simulated_deal_ids(gateway, broker, 3, 1)).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as child:
        child_ids = child.read().split("\n")
    os.waitpid(pid, 0)
    parent_ids = simulated_deal_ids(gateway, broker, 3, 1)
    assert len(child_ids) == 3 and not set(child_ids) & set(parent_ids)


@pytest.mark.parametrize("mode, status", [
    (TradeMode.SIMULATE, "SUBMITTED"),
    (TradeMode.SIMULATE, "CANCELLED_PART"),
    (TradeMode.LIVETRADE, "FILLED_ALL"),
    (TradeMode.LIVETRADE, "FILLED_PART"),
])
def test_no_simulated_deal_without_a_simulated_fill(make_gateway, broker, mode, status):
    gateway = make_gateway(mode=mode)
    order = stored(gateway)
    push_order(broker, order_id="1", dealt_qty=100, order_status=status)
    assert len(gateway.deals) == 0 and order.filled_quantity == 1.0


@pytest.mark.parametrize("made, reported, deals", [
    (TradeMode.LIVETRADE, TradeMode.SIMULATE, 1),
    (TradeMode.SIMULATE, TradeMode.LIVETRADE, 0),
])
def test_simulated_deals_follow_the_trade_mode_the_class_reports(make_gateway, broker, monkeypatch,
                                                                 made, reported, deals):
    # A class that reports its trade mode its own way is asked, never its field behind it.
    gateway = make_gateway(mode=made)
    monkeypatch.setattr(type(gateway), "trade_mode", property(lambda self: reported))
    order = stored(gateway)
    push_order(broker, order_id="1", dealt_qty=300, order_status="FILLED_ALL")
    assert len(gateway.deals) == deals and order.status is OrderStatus.FILLED


@pytest.mark.parametrize("dealt", [0.25, "0.25"])
def test_crypto_order_push_takes_a_float_and_never_makes_deals(make_gateway, broker, dealt):
    gateway = make_gateway("FutuCryptoGateway")
    order = stored(gateway, security=HK_STOCK)  # no lot rescale on the crypto gateway
    push_order(broker, "crypto", order_id="1", dealt_qty=dealt, order_status="FILLED_ALL")
    assert order.filled_quantity == 0.25 and type(order.filled_quantity) is float
    assert order.status is OrderStatus.FILLED and len(gateway.deals) == 0


@pytest.mark.parametrize("order_id", ["1", 7, "caf\u00e9", "lone-\udcff"])
def test_order_ids_of_any_kind_find_their_order(gateway, broker, order_id):
    order = stored(gateway, order_id=order_id)
    push_order(broker, order_id=order_id, dealt_qty=100, order_status="FILLED_PART")
    assert order.status is OrderStatus.PART_FILLED and len(gateway.deals) == 1


def test_processing_pushes_keeps_no_references(gateway, broker):
    order = stored(gateway)
    content = order_push(order_id="1", dealt_qty=100, order_status="FILLED_PART")
    deal = deal_push(order_id="1")
    push_order(broker, order_id="1", order_status="SUBMITTED")
    counts = sys.getrefcount(order), sys.getrefcount(content), sys.getrefcount(deal)
    for _ in range(50):
        broker.push("sec", "order", content, sync=True)
        broker.push("sec", "deal", deal, sync=True)
    assert (sys.getrefcount(order), sys.getrefcount(content), sys.getrefcount(deal)) == counts


# -- deal pushes -----------------------------------------------------------------------------------

@pytest.mark.parametrize("qty, lots", [(200, 2.0), (150, 1.5), (50, 0.5)])  # true division
def test_deal_push_becomes_a_deal_in_lots_and_leaves_the_order_alone(gateway, broker, qty, lots):
    order = stored(gateway)
    broker.push("sec", "deal", deal_push(order_id="1", deal_id=42, qty=qty, price=380.4,
                                         create_time="2024-05-02 10:30:01"), sync=True)
    deal = gateway.deals.get(42)
    assert (deal.security, deal.direction, deal.offset, deal.order_type) == \
        (HK_STOCK, Direction.LONG, Offset.OPEN, OrderType.LIMIT)
    assert (deal.filled_quantity, deal.filled_avg_price, deal.dealid, deal.orderid) == \
        (lots, 380.4, 42, "1")
    assert deal.updated_time == datetime(2024, 5, 2, 10, 30, 1)
    assert order.status is OrderStatus.UNKNOWN and order.filled_quantity == 0


@pytest.mark.parametrize("again", [42, np.int64(42), 42.0], ids=["int", "int64", "float"])
def test_a_deal_pushed_again_replaces_the_stored_one(gateway, broker, again):
    stored(gateway, security=US_STOCK)
    broker.push("sec", "deal", deal_push(order_id="1", deal_id=42, qty=5), sync=True)
    broker.push("sec", "deal", deal_push(order_id="1", deal_id=42, qty=5), sync=True)   # replay
    assert len(gateway.deals) == 1 and gateway.deals.get(42).filled_quantity == 5
    broker.push("sec", "deal", deal_push(order_id="1", deal_id=again, qty=7, status="CHANGED"),
                sync=True)
    assert len(gateway.deals) == 1 and gateway.deals.get(42).filled_quantity == 7


# The withdrawal names the stored deal by an equal id of another kind or size.
@pytest.mark.parametrize("dealid, withdrawn", [(42, np.int64(42)), (-3, -3.0),
                                               (2 ** 70, float(2 ** 70)), (2 ** 63, 2 ** 63)],
                         ids=["int64", "negative", "beyond-64-bits", "just-beyond"])
def test_a_withdrawn_deal_is_never_stored_and_a_stored_one_is_told(gateway, broker, capsys,
                                                                    dealid, withdrawn):
    stored(gateway, security=US_STOCK)
    broker.push("sec", "deal", deal_push(order_id="1", deal_id=41, qty=5, status="CANCELLED"),
                sync=True)
    assert len(gateway.deals) == 0 and capsys.readouterr().out == ""
    broker.push("sec", "deal", deal_push(order_id="1", deal_id=dealid, qty=5), sync=True)
    broker.push("sec", "deal", deal_push(order_id="1", deal_id=dealid - 1, qty=5), sync=True)
    broker.push("sec", "deal", deal_push(order_id="1", deal_id=withdrawn, qty=5,
                                         status="CANCELLED"), sync=True)
    assert capsys.readouterr().out == (
        f"test-FutuGateway: the broker withdrew deal {withdrawn} of order 1; the stored deal is "
        "kept (a deal store cannot take one back)\n")
    assert len(gateway.deals) == 2 and gateway.deals.get(dealid).filled_quantity == 5


@pytest.mark.parametrize("qty", [0.25, "0.25"])
def test_crypto_deal_push_takes_a_float_without_lot_rescale(make_gateway, broker, qty):
    gateway = make_gateway("FutuCryptoGateway")
    stored(gateway, security=HK_STOCK)
    broker.push("crypto", "deal", deal_push(order_id="1", deal_id=9, qty=qty), sync=True)
    assert gateway.deals.get(9).filled_quantity == 0.25


# -- pushes that overtake place_order ------------------------------------------------------------

def overtaking(broker, pushes, order_id="1", kind="sec", sync=False):
    """A place_order answer that first has the broker push (kind, content) pairs for the new
    order and lets them be handled, as a fast broker does before the request returns."""
    def answer(bound):
        for push_kind, content in pushes:
            broker.push(kind, push_kind, content, sync=sync)
        if not sync:
            broker.context(kind).wait_idle()
        return futu.RET_OK, place_order_result(order_id)
    return answer


@pytest.mark.parametrize("sync", [False, True], ids=["delivery-thread", "caller-thread"])
def test_pushes_before_place_order_returns_are_applied_in_arrival_order(make_gateway, broker,
                                                                       sync):
    gateway = make_gateway(mode=TradeMode.LIVETRADE)
    broker.queue("place_order", overtaking(broker, [
        ("order", order_push(order_id="1", dealt_qty=100, order_status="FILLED_PART")),
        ("deal", deal_push(order_id="1", deal_id=5, qty=100)),
        ("order", order_push(order_id="1", dealt_qty=300, order_status="FILLED_ALL")),
        ("deal", deal_push(order_id="1", deal_id=6, qty=200)),
    ], sync=sync))
    order = new_order(cls=TracedOrder)
    assert gateway.place_order(order) == "1"
    assert order.statuses == [OrderStatus.SUBMITTED, OrderStatus.PART_FILLED, OrderStatus.FILLED]
    assert order.filled_quantity == 3.0
    assert [(d.dealid, d.filled_quantity) for d in deals_of(gateway)] == [(5, 1.0), (6, 2.0)]


def test_overtaking_simulated_fills_make_each_deal_once(gateway, broker):
    broker.queue("place_order", overtaking(broker, [
        ("order", order_push(order_id="1", dealt_qty=100, order_status="FILLED_PART")),
        ("order", order_push(order_id="1", dealt_qty=300, order_status="FILLED_ALL")),
    ]))
    gateway.place_order(new_order())
    push_order(broker, order_id="1", dealt_qty=300, order_status="FILLED_ALL")  # pushed again
    assert [d.filled_quantity for d in deals_of(gateway)] == [1.0, 2.0]


def test_push_arriving_while_held_pushes_are_applied_waits_its_turn(gateway, broker):
    second = order_push(order_id="1", dealt_qty=300, order_status="FILLED_ALL")

    class PushesMidway(TracedOrder):
        def __setattr__(self, name, value):
            super().__setattr__(name, value)
            if name == "status" and value is OrderStatus.PART_FILLED:
                # While place_order applies the first push, the second one arrives.
                broker.push("sec", "order", second)
                broker.context("sec").wait_idle()

    broker.queue("place_order", overtaking(broker, [
        ("order", order_push(order_id="1", dealt_qty=100, order_status="FILLED_PART"))]))
    order = new_order(cls=PushesMidway)
    gateway.place_order(order)
    assert order.statuses == [OrderStatus.SUBMITTED, OrderStatus.PART_FILLED, OrderStatus.FILLED]
    assert [d.filled_quantity for d in deals_of(gateway)] == [1.0, 2.0]


def test_failing_held_push_is_reported_and_the_later_ones_still_apply(gateway, broker, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    broker.queue("place_order", overtaking(broker, [
        ("order", order_push(order_id="1", dealt_qty=100, order_status="NOT_A_STATUS")),
        ("order", order_push(order_id="1", dealt_qty=300, order_status="FILLED_ALL")),
    ]))
    order = new_order()
    assert gateway.place_order(order) == "1"
    assert order.status is OrderStatus.FILLED and order.filled_quantity == 3.0
    (report,) = reported
    assert report.exc_type is ValueError and "NOT_A_STATUS" in str(report.exc_value)


def test_pushes_held_before_someone_else_stores_the_order_go_first(gateway, broker):
    push_order(broker, order_id="ext", dealt_qty=100, order_status="FILLED_PART")
    order = new_order(cls=TracedOrder)
    gateway.orders.put("ext", order)
    push_order(broker, order_id="ext", dealt_qty=300, order_status="FILLED_ALL")
    assert order.statuses == [OrderStatus.PART_FILLED, OrderStatus.FILLED]
    assert [d.filled_quantity for d in deals_of(gateway)] == [1.0, 2.0]


def test_pushes_of_orders_never_stored_are_ignored_and_bounded(gateway, broker, capsys):
    first = order_push(order_id="ghost-0", order_status="FILLED_ALL")
    references = sys.getrefcount(first)
    broker.push("sec", "order", first, sync=True)
    broker.push("sec", "deal", deal_push(order_id="N/A"), sync=True)
    for i in range(1, 1000):  # 1001 held pushes in all: the oldest one goes
        push_order(broker, order_id=f"ghost-{i}", order_status="FILLED_ALL")
    assert len(gateway.orders) == 0 and len(gateway.deals) == 0
    assert capsys.readouterr().out == ""
    assert sys.getrefcount(first) == references  # the evicted push was released

    for order_id in ("ghost-0", "ghost-999"):
        broker.queue("place_order", (futu.RET_OK, place_order_result(order_id)))
    evicted, kept = new_order(), new_order()
    gateway.place_order(evicted)
    gateway.place_order(kept)
    assert evicted.status is OrderStatus.SUBMITTED
    assert kept.status is OrderStatus.FILLED


def test_applied_held_pushes_are_released(gateway, broker):
    content = order_push(order_id="1", order_status="SUBMITTED")
    references = sys.getrefcount(content)
    broker.queue("place_order", overtaking(broker, [("order", content)], sync=True))
    gateway.place_order(new_order())
    assert sys.getrefcount(content) == references


@pytest.mark.parametrize("mode", [TradeMode.SIMULATE, TradeMode.LIVETRADE])
def test_orders_placed_from_many_threads_end_in_their_last_pushed_state(make_gateway, broker, mode):
    """Every order's pushes (and deal pushes in live trading) race its place_order on the
    broker's delivery thread; no push may be lost, applied twice or out of order."""
    gateway = make_gateway(mode=mode)
    threads, per_thread = 8, 25
    ids = itertools.count(1)
    ids_lock = threading.Lock()

    def answer(bound):
        with ids_lock:
            order_id = str(next(ids))
        pushes = [("order", order_push(order_id=order_id, dealt_qty=100, order_status="FILLED_PART")),
                  ("order", order_push(order_id=order_id, dealt_qty=300, dealt_avg_price=2.0,
                                       order_status="FILLED_ALL"))]
        if mode is TradeMode.LIVETRADE:
            pushes += [("deal", deal_push(order_id=order_id, deal_id=int(order_id) * 10, qty=100)),
                       ("deal", deal_push(order_id=order_id, deal_id=int(order_id) * 10 + 1, qty=200))]
        for kind, content in pushes:
            broker.push("sec", kind, content)
        if int(order_id) % 2:  # half of them surely overtake; the others race place_order
            broker.context("sec").wait_idle(timeout=60)
        return futu.RET_OK, place_order_result(order_id)

    broker.queue("place_order", *[answer] * (threads * per_thread))
    start = threading.Barrier(threads)
    placed = collections.defaultdict(list)

    def place():
        start.wait()
        for _ in range(per_thread):
            order = new_order(cls=TracedOrder)
            placed[gateway.place_order(order)].append(order)

    workers = [threading.Thread(target=place) for _ in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    broker.wait_idle()

    assert len(placed) == threads * per_thread
    deals = collections.defaultdict(list)
    for deal in gateway.deals.values():
        deals[deal.orderid].append(deal.filled_quantity)
    for order_id, (order,) in placed.items():
        assert order.statuses == [OrderStatus.SUBMITTED, OrderStatus.PART_FILLED, OrderStatus.FILLED]
        assert (order.filled_quantity, order.filled_avg_price) == (3.0, 2.0)
        assert sorted(deals[order_id]) == [1.0, 2.0]
    assert len(gateway.deals) == 2 * threads * per_thread


# -- simulated fills, whatever the interleaving --------------------------------------------------

class HookedStore:
    """A framework store whose put also runs `hook(key, value)` (framework code may do anything
    there): before storing, or once the value is stored."""

    def __init__(self, inner, hook, before=False):
        self.inner, self.hook, self.before = inner, hook, before

    def put(self, key, value):
        if self.before:
            self.hook(key, value)
        self.inner.put(key, value)
        if not self.before:
            self.hook(key, value)

    def __getattr__(self, name):
        return getattr(self.inner, name)


def dealt_lots(gateway):
    return sorted(d.filled_quantity for d in gateway.deals.values())


def test_a_push_delivered_inside_the_deal_store_claims_only_its_own_increment(gateway, broker):
    stored(gateway)
    inner = [order_push(order_id="1", dealt_qty=300, order_status="FILLED_ALL")]

    def deliver_next(key, deal):
        if inner:
            broker.push("sec", "order", inner.pop(), sync=True)

    gateway.deals = HookedStore(gateway.deals, deliver_next)
    push_order(broker, order_id="1", dealt_qty=100, order_status="FILLED_PART")
    push_order(broker, order_id="1", dealt_qty=300, order_status="FILLED_ALL")  # repeated
    assert dealt_lots(gateway) == [1.0, 2.0]
    assert gateway.orders.get("1").status is OrderStatus.FILLED


@pytest.mark.parametrize("round_", range(5))
def test_pushes_of_one_order_on_many_threads_deal_each_increment_once(gateway, round_):
    stored(gateway, security=US_STOCK)
    totals = [100, 250, 400, 400, 300, 400]
    start = threading.Barrier(len(totals))

    def slow_put(key, deal):
        threading.Event().wait(0.001)  # other threads run while this deal is stored

    gateway.deals = HookedStore(gateway.deals, slow_put, before=True)

    def process(total):
        start.wait()
        gateway.process_order(order_push(order_id="1", dealt_qty=total, dealt_avg_price=2.0,
                                         order_status="FILLED_PART"))

    workers = [threading.Thread(target=process, args=(t,)) for t in totals]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    dealt = dealt_lots(gateway)
    assert sum(dealt) == 400 and all(q > 0 for q in dealt)
    assert all(d.filled_avg_price == 2.0 for d in gateway.deals.values())


@pytest.mark.parametrize("failing, pushes, deals", [
    # The first fill's deal cannot be stored: the next push deals it with its own increment.
    (0, [(100, 10.0, "FILLED_PART"), (300, 11.0, "FILLED_ALL")], [(3.0, 11.0)]),
    # The last fill's deal cannot be stored: the same push, repeated, deals it.
    (1, [(100, 10.0, "FILLED_PART"), (300, 11.0, "FILLED_ALL"), (300, 11.0, "FILLED_ALL")],
     [(1.0, 10.0), (2.0, 11.5)]),
    # A push that fills nothing more still deals what an earlier one could not store.
    (0, [(100, 10.0, "FILLED_PART"), (100, 10.0, "CANCELLED_PART")], [(1.0, 10.0)]),
])
def test_a_fill_whose_deal_was_not_stored_is_dealt_by_the_next_push(gateway, broker, failing,
                                                                   pushes, deals):
    stored(gateway)
    puts = itertools.count()

    def fail_once(key, deal):
        if next(puts) == failing:
            raise RuntimeError("deal store unavailable")

    gateway.deals = HookedStore(gateway.deals, fail_once, before=True)
    errors = 0
    for dealt, average, status in pushes:
        try:
            gateway.process_order(order_push(order_id="1", dealt_qty=dealt,
                                             dealt_avg_price=average, order_status=status))
        except RuntimeError:
            errors += 1
    assert errors == 1
    assert sorted((d.filled_quantity, d.filled_avg_price) for d in gateway.deals.values()) == deals


def test_place_order_marks_the_order_submitted_before_storing_it(gateway, broker):
    """A fill pushed while the order store's put runs (the order already stored) must not be
    overwritten by the submitted status."""
    pushed = []

    def fill_now(key, order):
        if not pushed:
            pushed.append(key)
            broker.push("sec", "order", order_push(order_id=key, dealt_qty=300,
                                                   order_status="FILLED_ALL"), sync=True)

    gateway.orders = HookedStore(gateway.orders, fill_now)
    broker.queue("place_order", (futu.RET_OK, place_order_result("1")))
    order = new_order(cls=TracedOrder)
    assert gateway.place_order(order) == "1"
    assert order.statuses == [OrderStatus.SUBMITTED, OrderStatus.FILLED]
    assert order.status is OrderStatus.FILLED and order.filled_quantity == 3.0


# -- numbers in pushes ---------------------------------------------------------------------------

@pytest.mark.parametrize("value", ["300", b"300", [300], None],
                         ids=["str", "bytes", "list", "None"])
@pytest.mark.parametrize("cls_name, kind, column, security", [
    ("FutuGateway", "order", "dealt_qty", HK_STOCK),
    ("FutuGateway", "order", "dealt_qty", US_STOCK),
    ("FutuGateway", "order", "dealt_avg_price", US_STOCK),
    ("FutuGateway", "deal", "qty", HK_STOCK),
    ("FutuGateway", "deal", "qty", US_STOCK),
    ("FutuGateway", "deal", "price", US_STOCK),
    ("FutuCryptoGateway", "order", "dealt_avg_price", US_STOCK),
    ("FutuCryptoGateway", "deal", "price", US_STOCK),
])
def test_a_push_with_text_where_a_number_belongs_fails_and_stores_nothing(
        make_gateway, cls_name, kind, column, security, value):
    gateway = make_gateway(cls_name)
    order = stored(gateway, security=security)
    build = order_push if kind == "order" else deal_push
    content = build(order_id="1", order_status="FILLED_ALL", **{column: value}) \
        if kind == "order" else build(order_id="1", **{column: value})
    with pytest.raises(TypeError, match=f"^column '{column}' must be a number, not "):
        getattr(gateway, f"process_{kind}")(content)
    assert len(gateway.deals) == 0
    assert order.status is OrderStatus.UNKNOWN and order.filled_quantity == 0


@pytest.mark.parametrize("value", [b"0.25", [0.25], None], ids=["bytes", "list", "None"])
@pytest.mark.parametrize("kind, column", [("order", "dealt_qty"), ("deal", "qty")])
def test_crypto_quantities_take_numeric_text_but_nothing_else(make_gateway, kind, column, value):
    gateway = make_gateway("FutuCryptoGateway")
    order = stored(gateway, security=US_STOCK)
    content = (order_push if kind == "order" else deal_push)(order_id="1", **{column: value})
    with pytest.raises(TypeError, match=f"^column '{column}' must be a number, not "):
        getattr(gateway, f"process_{kind}")(content)
    assert len(gateway.deals) == 0 and order.filled_quantity == 0


def test_a_lot_size_that_is_not_a_number_fails_the_push(gateway):
    order = stored(gateway, security=Stock("HK.00005", "HSBC", lot_size="400"))
    with pytest.raises(TypeError, match="^lot_size must be a number, not str$"):
        gateway.process_order(order_push(order_id="1", dealt_qty=400, order_status="FILLED_ALL"))
    assert len(gateway.deals) == 0 and order.filled_quantity == 0


def test_a_lot_size_that_is_not_finite_still_makes_the_simulated_deal_once(gateway):
    order = stored(gateway, security=Stock("HK.00005", "HSBC", lot_size=math.nan))
    for _ in range(2):   # the replay makes none
        gateway.process_order(order_push(order_id="1", dealt_qty=1, dealt_avg_price=380.0,
                                         order_status="FILLED_ALL"))
    (deal,) = gateway.deals.values()
    assert math.isnan(deal.filled_quantity) and deal.filled_avg_price == 380.0
    assert math.isnan(order.filled_quantity) and order.status is OrderStatus.FILLED


@pytest.mark.parametrize("kind", ["order", "deal"])
def test_a_resorted_push_is_read_from_its_first_row(gateway, kind):
    order = stored(gateway, security=US_STOCK)
    if kind == "order":
        rows = [order_push(order_id="1", dealt_qty=10, dealt_avg_price=2.0,
                           order_status="FILLED_ALL"),
                order_push(order_id="1", dealt_qty=4, dealt_avg_price=1.0,
                           order_status="FILLED_PART")]
    else:
        rows = [deal_push(order_id="1", deal_id=7, qty=10, price=2.0),
                deal_push(order_id="1", deal_id=8, qty=4, price=1.0)]
    content = pd.concat(rows)
    content.index = [1, 0]  # re-sorted: the row labelled 0 is the second
    getattr(gateway, f"process_{kind}")(content)
    if kind == "order":
        assert (order.filled_quantity, order.filled_avg_price, order.status) == \
            (10, 2.0, OrderStatus.FILLED)
    else:
        (deal,) = gateway.deals.values()
        assert (deal.dealid, deal.filled_quantity, deal.filled_avg_price) == (7, 10, 2.0)
