"""The per-order records over their lifetime: bounded after many finished orders, late replays
inside and past the window of recent final orders, a closed gateway let go; hostile fills and
prices refused on both paths; each order's account kept for its cancel and its catch-up."""
import gc
import math
import weakref

import numpy as np
import pytest

import futu
from builders import deal_list_table, order_list_table, order_push, place_order_result
from futu.accounts import account_row
from tarnvek_trader.core.constants import Direction, Exchange, OrderStatus, OrderType, TradeMode
from tarnvek_trader.core.order import Order
from tarnvek_trader.core.security import Stock

HK_STOCK = Stock("HK.00700", "Tencent", lot_size=100, exchange=Exchange.SEHK)
US_STOCK = Stock("US.AAPL", "Apple", 1, Exchange.NASDAQ)
T1, T2, T3 = "2024-05-02 10:30:01", "2024-05-02 10:30:02", "2024-05-02 10:30:03"
WINDOW = 2048   # recent final orders whose records are kept


def limit_buy(security=HK_STOCK, quantity=3):
    return Order(security=security, price=380.0, quantity=quantity, direction=Direction.LONG,
                 order_type=OrderType.LIMIT)


def place(gateway, broker, order_id="1", security=HK_STOCK):
    order = limit_buy(security)
    broker.queue("place_order", (futu.RET_OK, place_order_result(order_id)))
    assert gateway.place_order(order) == order_id
    return order


def push(order_id, dealt, status, time=T1, price=380.0):
    """An order push as a plain column mapping: cheap to make by the thousand."""
    return {"order_id": [order_id], "dealt_qty": [dealt], "dealt_avg_price": [price],
            "updated_time": [time], "order_status": [status]}


def finish_many(gateway, count, first=0):
    """Stores and fills `count` orders through the push path."""
    for n in range(first, first + count):
        order_id = f"many-{n}"
        gateway.orders.put(order_id, limit_buy(US_STOCK))
        gateway.process_order(push(order_id, 1.0, "FILLED_PART"))
        gateway.process_order(push(order_id, 3.0, "FILLED_ALL", T2))


def deals_of(gateway, order_id="1"):
    return sorted(d.filled_quantity for d in gateway.deals.values() if d.orderid == order_id)


# -- lifetime -----------------------------------------------------------------------------------

def test_records_stay_bounded_however_many_orders_finish(gateway, broker):
    for n in range(50):
        place(gateway, broker, f"placed-{n}")
        gateway.process_order(push(f"placed-{n}", 300.0, "CANCELLED_PART"))
    finish_many(gateway, WINDOW + 500)
    assert gateway._order_record_count() == WINDOW
    open_order = place(gateway, broker, "open")
    finish_many(gateway, WINDOW, first=WINDOW + 500)
    assert gateway._order_record_count() == WINDOW + 1   # the open order stays
    gateway.process_order(push("open", 300.0, "FILLED_ALL"))
    assert open_order.status is OrderStatus.FILLED


@pytest.mark.parametrize("later", [0, WINDOW + 10], ids=["inside-window", "past-window"])
def test_a_late_replay_changes_nothing_visible(gateway, broker, later):
    order = place(gateway, broker)
    gateway.process_order(push("1", 100.0, "FILLED_PART", T1))
    gateway.process_order(push("1", 300.0, "FILLED_ALL", T2))
    finish_many(gateway, later)
    state = (order.status, order.filled_quantity, order.filled_avg_price, order.updated_time)
    for replay in (push("1", 100.0, "FILLED_PART", T1), push("1", 300.0, "FILLED_ALL", T2),
                   push("1", 100.0, "CANCELLING_PART", T3), push("1", 300.0, "SUBMITTED", T3)):
        gateway.process_order(replay)
    assert (order.status, order.filled_quantity, order.filled_avg_price,
            order.updated_time) == state
    assert deals_of(gateway) == [1.0, 2.0]


def test_a_late_replay_of_a_partly_cancelled_order_in_lots_changes_nothing(gateway, broker):
    order = place(gateway, broker)
    gateway.process_order(push("1", 115.0, "FILLED_PART", T1))     # 1.15 lots
    gateway.process_order(push("1", 115.0, "CANCELLED_PART", T2))
    finish_many(gateway, WINDOW + 10)
    gateway.process_order(push("1", 115.0, "FILLED_PART", T1))
    assert (order.status, order.filled_quantity, deals_of(gateway)) == \
        (OrderStatus.CANCELLED, 1.15, [1.15])


def test_a_rolled_back_fill_keeps_its_record_until_final_again(gateway, broker):
    order = place(gateway, broker)
    gateway.process_order(push("1", 300.0, "FILLED_ALL", T1))
    gateway.process_order(push("1", 200.0, "FILL_CANCELLED", T2))
    finish_many(gateway, WINDOW + 10)
    gateway.process_order(push("1", 100.0, "FILLED_PART", T1))     # before the rollback: outdated
    assert order.filled_quantity == 2.0
    gateway.process_order(push("1", 300.0, "FILLED_ALL", T3))
    assert (order.status, order.filled_quantity, deals_of(gateway)) == (OrderStatus.FILLED, 3.0, [3.0])


def test_a_closed_gateway_is_collected_while_its_contexts_live_on(bl, broker, capsys):
    gateway = bl.FutuGateway([HK_STOCK], "collected")   # not kept by a fixture
    gateway.trade_mode = TradeMode.SIMULATE
    place(gateway, broker)
    gateway.process_order(push("1", 100.0, "FILLED_PART"))
    contexts = [broker.context("sec"), broker.context("quote")]
    gateway.close()
    assert gateway._order_record_count() == 0
    gone = weakref.ref(gateway)
    del gateway
    gc.collect()
    assert gone() is None and all(c is not None for c in contexts)


# -- hostile fills and prices ---------------------------------------------------------------------

HOSTILE = [
    pytest.param(math.nan, ValueError, "is not finite", id="nan"),
    pytest.param(math.inf, ValueError, "is not finite", id="inf"),
    pytest.param(-100.0, ValueError, "is negative", id="negative"),
    pytest.param(np.ma.masked, TypeError, "is not a number", id="masked"),
    pytest.param(None, TypeError, "is not a number", id="missing"),
    pytest.param("lots", TypeError, "is text that is not a number", id="text"),
]


@pytest.mark.parametrize("column", ["dealt_qty", "dealt_avg_price"])
@pytest.mark.parametrize("value, error, _", HOSTILE)
def test_a_push_with_a_hostile_fill_fails_and_changes_nothing(gateway, broker, column, value,
                                                              error, _):
    order = place(gateway, broker)
    gateway.process_order(push("1", 100.0, "FILLED_PART", T1))
    hostile = push("1", 200.0, "FILLED_PART", T2)
    hostile[column] = [value]
    with pytest.raises(error):
        gateway.process_order(hostile)
    gateway.process_order(push("1", 100.0, "FILLED_PART", T3))
    assert (order.filled_quantity, order.filled_avg_price, deals_of(gateway)) == (1.0, 380.0, [1.0])


def answer_round(broker, working, deals=None):
    broker.queue("order_list_query", (futu.RET_OK, order_list_table(working)))
    broker.queue("history_order_list_query", (futu.RET_OK, order_list_table([])))
    if deals is not None:
        broker.queue("deal_list_query", (futu.RET_OK, deal_list_table(deals)))


@pytest.mark.parametrize("column", ["dealt_qty", "dealt_avg_price"])
@pytest.mark.parametrize("value, _, problem", HOSTILE)
def test_a_hostile_catch_up_row_is_skipped_with_a_line(gateway, broker, capsys, column, value, _,
                                                       problem):
    order = place(gateway, broker)
    row = {"order_id": "1", "dealt_qty": 300.0, "dealt_avg_price": 380.0,
           "order_status": "FILLED_PART", "updated_time": T2, column: value}
    answer_round(broker, [row])
    capsys.readouterr()
    assert gateway.reconcile() == {"orders": 0, "deals": 0}
    assert capsys.readouterr().out.startswith(
        f"test-FutuGateway skipped a caught-up order row of order 1: {column} {problem} (")
    gateway.process_order(push("1", 100.0, "FILLED_PART", T1))   # an older push still applies
    assert (order.filled_quantity, deals_of(gateway)) == (1.0, [1.0])


@pytest.mark.parametrize("value", [math.nan, -5.0, np.ma.masked], ids=["nan", "negative", "masked"])
def test_a_hostile_deal_row_is_skipped(make_gateway, broker, capsys, value):
    gateway = make_gateway(mode=TradeMode.LIVETRADE)
    place(gateway, broker)
    answer_round(broker, [], deals=[{"order_id": "1", "deal_id": 7, "qty": value},
                                    {"order_id": "1", "deal_id": 8, "qty": 100.0}])
    capsys.readouterr()
    assert gateway.reconcile() == {"orders": 0, "deals": 1}
    assert "skipped a caught-up deal row of order 1: qty" in capsys.readouterr().out
    assert sorted(gateway.deals.keys()) == [8]


def test_a_store_that_catches_up_in_put_is_not_looped_by_a_nan_row(gateway, broker, capsys):
    place(gateway, broker)
    inner = gateway.orders
    rounds = []

    class Store:
        def put(self, key, value):
            inner.put(key, value)
            if len(rounds) < 5:
                rounds.append(gateway.reconcile())

        def __getattr__(self, name):
            return getattr(inner, name)

    gateway.orders = Store()
    nan_row = [{"order_id": "1", "dealt_qty": math.nan, "order_status": "FILLED_PART"}]
    for _ in range(6):
        answer_round(broker, nan_row)
    assert gateway.reconcile() == {"orders": 0, "deals": 0}
    assert rounds == []


# -- withdrawn and corrected deals in the catch-up --------------------------------------------------

def test_a_withdrawn_deal_row_is_no_fill_and_a_corrected_one_is_stored(make_gateway, broker):
    gateway = make_gateway(mode=TradeMode.LIVETRADE)
    place(gateway, broker)
    answer_round(broker, [], deals=[{"order_id": "1", "deal_id": 7, "qty": 100.0,
                                     "status": "CANCELLED"},
                                    {"order_id": "1", "deal_id": 8, "qty": 200.0,
                                     "status": "CHANGED"}])
    assert gateway.reconcile() == {"orders": 0, "deals": 1}
    assert [(k, d.filled_quantity) for k, d in gateway.deals.items()] == [(8, 2.0)]


# -- each order's account ----------------------------------------------------------------------------

PAPER_HK, PAPER_HK_NEW = 11, 15


def test_cancel_and_catch_up_use_the_account_the_order_was_placed_in(gateway, broker):
    broker.set_accounts("sec", (account_row(PAPER_HK, futu.TrdEnv.SIMULATE, [futu.TrdMarket.HK]),))
    order = place(gateway, broker)
    assert broker.calls_to("place_order")[-1].bound["acc_id"] == PAPER_HK
    # A new paper account listed first would be chosen for a new order now.
    broker.set_accounts("sec", (account_row(PAPER_HK_NEW, futu.TrdEnv.SIMULATE,
                                            [futu.TrdMarket.HK]),
                                account_row(PAPER_HK, futu.TrdEnv.SIMULATE, [futu.TrdMarket.HK])))
    broker.queue("modify_order", (futu.RET_OK, None))
    gateway.cancel_order("1")
    assert broker.calls_to("modify_order")[-1].bound["acc_id"] == PAPER_HK
    answer_round(broker, [{"order_id": "1", "dealt_qty": 300.0, "dealt_avg_price": 380.0,
                           "order_status": "FILLED_ALL", "updated_time": T1}])
    assert gateway.reconcile() == {"orders": 1, "deals": 1}
    assert {c.bound["acc_id"] for c in broker.calls if c.method.endswith("_query")} == {PAPER_HK}
    assert order.status is OrderStatus.FILLED
