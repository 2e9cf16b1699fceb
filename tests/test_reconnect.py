"""Dropped connections and daemon restarts: the reconnect hook, reconcile() catching up from the
order and deal queries, and order updates that never go backwards whatever order they come in."""
import gc
import math
import re
import threading
import weakref
from datetime import date, datetime, timedelta

import pytest

import futu
from account_rule import expected_account
from builders import deal_list_table, deal_push, order_list_table, order_push, place_order_result
from futu import testing
from futu.sim import SimBroker
from gateway_model import lots_of
from tarnvek_trader.core.constants import Direction, Exchange, OrderStatus, OrderType, TradeMode
from tarnvek_trader.core.order import Order
from tarnvek_trader.core.security import Commodity, Futures, Stock
from tarnvek_trader.gateways.futu.brokerlink import (
    FutuCryptoGateway, FutuFuturesGateway, FutuGateway)

HK_STOCK = Stock("HK.00700", "Tencent", lot_size=100, exchange=Exchange.SEHK)
US_STOCK = Stock("US.AAPL", "Apple", 1, Exchange.NASDAQ)
HK_MAIN = Futures("HK.HSImain", "HSI main", 1, Exchange.HKFE, expiry_date="20250627")
COIN = Commodity("CC.BTCUSD", "BTC/USD", 1, Exchange.CRYPTO)
T1, T2, T3 = "2024-05-02 10:30:01", "2024-05-02 10:30:02", "2024-05-02 10:30:03"
REFUSED = (futu.RET_ERROR, "the daemon refused")


def limit_buy(security=HK_STOCK, quantity=3, price=380.0):
    return Order(security=security, price=price, quantity=quantity, direction=Direction.LONG,
                 order_type=OrderType.LIMIT)


def place(gateway, broker, order_id="1", order=None):
    order = order or limit_buy()
    broker.queue("place_order", (futu.RET_OK, place_order_result(order_id)))
    assert gateway.place_order(order) == order_id
    return order


def sim_deals(gateway, order_id="1"):
    return sorted(d.filled_quantity for d in gateway.deals.values() if d.orderid == order_id)


def answers(broker, working=(), finished=(), deals=None):
    """Script one catch-up round: the two order queries, and the deal query when given."""
    broker.queue("order_list_query", (futu.RET_OK, order_list_table(working)))
    broker.queue("history_order_list_query", (futu.RET_OK, order_list_table(finished)))
    if deals is not None:
        broker.queue("deal_list_query", (futu.RET_OK, deal_list_table(deals)))


def reconnect(broker):
    broker.drop_connections(reconnect_after=0.01)
    broker.wait_reconnected()


QUERIES = ("order_list_query", "history_order_list_query", "deal_list_query")


# -- catching up ---------------------------------------------------------------------------

@pytest.mark.parametrize("mode, queries", [
    (TradeMode.SIMULATE, QUERIES[:2]),   # paper accounts have no deal queries
    (TradeMode.LIVETRADE, QUERIES),
])
@pytest.mark.parametrize("open_orders", [1, 40])
def test_a_round_costs_the_same_requests_whatever_the_number_of_orders(make_gateway, broker, mode,
                                                                       queries, open_orders):
    gateway = make_gateway(mode=mode)
    assert gateway.reconcile() == {"orders": 0, "deals": 0}   # nothing open: nothing asked
    for n in range(open_orders):
        place(gateway, broker, str(n))
    answers(broker, deals=() if len(queries) == 3 else None)
    gateway.reconcile()
    asked = [c for c in broker.calls if c.method.endswith("_query")]
    assert [c.method for c in asked] == list(queries)
    env = gateway.futu_trd_env
    yesterday = (date.today() - timedelta(days=1)).isoformat()
    assert all(c.bound["trd_env"] == env for c in asked)
    assert all(c.bound["refresh_cache"] is False for c in asked if "refresh_cache" in c.bound)
    assert (asked[1].bound["start"], asked[1].bound["end"]) == (yesterday, "")   # up to now


@pytest.mark.parametrize("days_later, first_day", [
    (0, lambda placed, now: now - timedelta(days=1)),   # placed today: the previous day
    (5, lambda placed, now: placed),                    # the day the oldest open order was placed
], ids=["previous-day", "oldest-order"])
def test_finished_orders_are_asked_for_since_the_oldest_open_order_or_the_previous_day(
        make_gateway, broker, frozen_clock, days_later, first_day):
    gateway = make_gateway()
    placed = frozen_clock.moment
    place(gateway, broker)
    frozen_clock.moment = placed + timedelta(days=1)  # a later order does not move the window
    place(gateway, broker, "2")
    frozen_clock.moment = placed + timedelta(days=days_later, seconds=1)
    answers(broker)
    gateway.reconcile()
    (asked,) = broker.calls_to("history_order_list_query")
    assert asked.bound["start"] == first_day(placed, frozen_clock.moment).strftime("%Y-%m-%d")


def finished_row(order_id):
    return {"order_id": order_id, "dealt_qty": 100.0, "dealt_avg_price": 380.0,
            "order_status": "FILLED_ALL", "updated_time": T3}


@pytest.mark.parametrize("days_open, refused", [(200, None), (200, 1), (5 * 365, None)],
                         ids=["three-queries", "second-refused", "at-most-eight"])
def test_orders_open_beyond_one_history_querys_reach_are_asked_for_in_several(
        make_gateway, broker, frozen_clock, days_open, refused):
    """A start alone reaches 90 days on: the days from the oldest open order to today go in
    windows of 91 days, both ends given, the last from its start alone; about two years at most."""
    gateway = make_gateway(mode=TradeMode.LIVETRADE)
    placed = frozen_clock.moment
    orders = [place(gateway, broker, "1")]
    frozen_clock.moment = placed + timedelta(days=days_open - 1)
    orders.append(place(gateway, broker, "2"))
    frozen_clock.moment = placed + timedelta(days=days_open, seconds=1)
    today = frozen_clock.moment.date()
    windows = 3 if days_open == 200 else 8
    # The oldest window lists the first order, the newest the second and its deal of yesterday.
    tables = [[finished_row("1")]] + [[]] * (windows - 2) + [[finished_row("2")]]
    broker.queue("order_list_query", (futu.RET_OK, order_list_table([])))
    broker.queue("history_order_list_query", *[
        REFUSED if i == refused else (futu.RET_OK, order_list_table(rows))
        for i, rows in enumerate(tables)])
    broker.queue("deal_list_query", (futu.RET_OK, deal_list_table([])))
    broker.queue("history_deal_list_query", *[(futu.RET_OK, deal_list_table([]))] * (windows - 1),
                 (futu.RET_OK, deal_list_table([{"order_id": "2", "deal_id": 21, "qty": 100.0,
                                                 "price": 380.0}])))
    caught = gateway.reconcile()
    spans = [(c.bound["start"], c.bound["end"])
             for c in broker.calls_to("history_order_list_query")]
    if refused is not None:
        assert caught is None and len(spans) == refused + 1 and not gateway.deals
        assert all(o.status != OrderStatus.FILLED for o in orders)
        return
    day = lambda n: (placed.date() + timedelta(days=n)).isoformat()   # noqa: E731
    if days_open == 200:
        assert spans == [(day(0), day(90)), (day(91), day(181)), (day(182), "")]
    else:
        assert len(spans) == 8 and spans[-1] == ((today - timedelta(days=90)).isoformat(), "")
        assert spans[0][0] == (today - timedelta(days=8 * 91 - 1)).isoformat()
    assert [(c.bound["start"], c.bound["end"])
            for c in broker.calls_to("history_deal_list_query")] == spans
    assert [o.status for o in orders] == [OrderStatus.FILLED] * 2
    assert [d.dealid for d in gateway.deals.values()] == [21]
    assert caught == {"orders": 2, "deals": 1}


@pytest.mark.parametrize("today, older, refused", [
    ([], [11], False),        # filled before midnight: only the older deals list it
    ([11], [11], False),      # listed by both: stored once
    ([12], [11], False),      # one fill each side of midnight
    ([], [11], True),         # the older deals refused: nothing is applied, the round fails
], ids=["older", "both", "each-side", "refused"])
def test_deals_of_an_order_placed_before_midnight_are_asked_for_since_its_day(
        make_gateway, broker, frozen_clock, capsys, today, older, refused):
    gateway = make_gateway(mode=TradeMode.LIVETRADE)
    placed = frozen_clock.moment
    order = place(gateway, broker)
    frozen_clock.moment = placed + timedelta(days=1)
    deal = {11: {"order_id": "1", "deal_id": 11, "qty": 100.0, "price": 380.0},
            12: {"order_id": "1", "deal_id": 12, "qty": 200.0, "price": 379.0}}
    filled = sum(deal[d]["qty"] for d in {*today, *older})
    answers(broker, finished=[{"order_id": "1", "dealt_qty": filled, "dealt_avg_price": 380.0,
                               "order_status": "FILLED_ALL" if filled == 300 else "FILLED_PART",
                               "updated_time": T3}],
            deals=[deal[d] for d in today])
    broker.queue("history_deal_list_query",
                 REFUSED if refused else (futu.RET_OK, deal_list_table([deal[d] for d in older])))
    caught = gateway.reconcile()
    asked = [c for c in broker.calls if c.method.endswith("_query")]
    assert [c.method for c in asked] == [*QUERIES, "history_deal_list_query"]
    assert (asked[3].bound["start"], asked[3].bound["end"]) == (placed.strftime("%Y-%m-%d"), "")
    if refused:
        assert caught is None and (order.filled_quantity, len(gateway.deals)) == (0, 0)
        assert "[reconcile](history_deal_list_query) failed: the daemon refused" in \
            capsys.readouterr().out
        return
    stored = sorted(gateway.deals.values(), key=lambda d: d.dealid)
    assert [d.dealid for d in stored] == sorted({*today, *older})
    assert sum(d.filled_quantity for d in stored) == lots_of(HK_STOCK, filled)
    assert caught == {"orders": 1, "deals": len(stored)}


@pytest.mark.parametrize("mode", [TradeMode.SIMULATE, TradeMode.LIVETRADE])
def test_a_round_queries_each_account_of_the_open_orders_once(make_gateway, broker, mode):
    gateway = make_gateway(mode=mode)
    live = mode is TradeMode.LIVETRADE
    for n, security in enumerate([HK_STOCK, US_STOCK, HK_STOCK, US_STOCK]):
        place(gateway, broker, str(n), limit_buy(security))
    rows = testing.DEFAULT_ACCOUNTS["sec"]
    env = gateway.futu_trd_env
    accounts = {expected_account(rows, env, code) for code in ("HK.00700", "US.AAPL")}
    for _ in accounts:   # paper accounts are per market, the real one is universal
        answers(broker, deals=() if live else None)
    gateway.reconcile()
    for method in QUERIES if live else QUERIES[:2]:
        assert sorted(c.bound["acc_id"] for c in broker.calls_to(method)) == sorted(accounts)
    assert len(accounts) == (1 if live else 2)


@pytest.mark.parametrize("mode", [TradeMode.SIMULATE, TradeMode.LIVETRADE])
def test_fills_of_the_outage_are_caught_up_and_a_replay_changes_nothing(make_gateway, broker, mode,
                                                                        capsys):
    gateway = make_gateway(mode=mode)
    order = place(gateway, broker)
    broker.push("sec", "order", order_push(order_id="1", updated_time=T1), sync=True)
    lost = [order_push(order_id="1", dealt_qty=100, dealt_avg_price=380.0,
                       order_status="FILLED_PART", updated_time=T2),
            deal_push(order_id="1", deal_id=11, qty=100, price=380.0),
            order_push(order_id="1", dealt_qty=300, dealt_avg_price=379.0,
                       order_status="FILLED_ALL", updated_time=T3),
            deal_push(order_id="1", deal_id=12, qty=200, price=378.5)]
    live = mode is TradeMode.LIVETRADE
    answers(broker, finished=[{"order_id": "1", "dealt_qty": 300.0, "dealt_avg_price": 379.0,
                               "order_status": "FILLED_ALL", "updated_time": T3}],
            deals=[{"order_id": "1", "deal_id": 11, "qty": 100.0, "price": 380.0},
                   {"order_id": "1", "deal_id": 12, "qty": 200.0, "price": 378.5}] if live else None)
    reconnect(broker)
    assert "FUTU (test-FutuGateway) caught up after reconnecting (orders changed: 1, deals " \
        f"stored: {2 if live else 1})" in capsys.readouterr().out
    state = (order.status, order.filled_quantity, order.filled_avg_price, sim_deals(gateway))
    assert state == (OrderStatus.FILLED, 3.0, 379.0, [1.0, 2.0] if live else [3.0])
    for content in lost:   # the pushes of the outage, late (paper accounts push no deals)
        if "dealt_qty" in content:
            broker.push("sec", "order", content, sync=True)
        elif live:
            broker.push("sec", "deal", content, sync=True)
    assert (order.status, order.filled_quantity, order.filled_avg_price, sim_deals(gateway)) == state
    assert len(gateway.deals) == len(state[3])


def test_foreign_orders_in_the_answers_are_ignored_and_never_held(make_gateway, broker):
    gateway = make_gateway()
    mine = place(gateway, broker)
    answers(broker, working=[{"order_id": "other", "dealt_qty": 100.0, "order_status": "FILLED_PART"}],
            finished=[{"order_id": f"gone-{n}", "order_status": "FILLED_ALL"} for n in range(3)])
    assert gateway.reconcile() == {"orders": 0, "deals": 0}
    assert mine.status is OrderStatus.SUBMITTED and len(gateway.deals) == 0
    later = place(gateway, broker, "other")   # a row of it, had it been held, would apply now
    assert later.status is OrderStatus.SUBMITTED and later.filled_quantity == 0


@pytest.mark.parametrize("failing", QUERIES)
def test_a_refused_or_rate_limited_query_leaves_everything_for_the_next_round(make_gateway, broker,
                                                                              capsys, eventually,
                                                                              failing):
    gateway = make_gateway(mode=TradeMode.LIVETRADE)
    order = place(gateway, broker)
    if failing == "get_acc_list":  # the list kept since the order is read again after this
        broker.queue("accinfo_query", (futu.RET_ERROR, "ERROR. Nonexisting acc_id 1!"))
        gateway.get_broker_balance()
    filled = [{"order_id": "1", "dealt_qty": 300.0, "order_status": "FILLED_ALL"}]
    deals = [{"order_id": "1", "deal_id": 11, "qty": 300.0}]
    for method in ("get_acc_list",) + QUERIES:
        if method == failing:
            broker.queue(method, REFUSED)
            break
        if method == "get_acc_list":
            continue   # answered from the daemon's accounts
        broker.queue(method, (futu.RET_OK, (order_list_table if "order" in method
                                            else deal_list_table)(filled if "order" in method
                                                                  else deals)))
    capsys.readouterr()
    assert gateway.reconcile() is None
    failure, retry = capsys.readouterr().out.splitlines()
    assert failure == f"FUTU (test-FutuGateway) [reconcile]({failing}) failed: the daemon refused"
    assert re.fullmatch(r"FUTU \(test-FutuGateway\) catches up again in \d+\.\d\d s", retry)
    assert (order.status, order.filled_quantity, len(gateway.deals)) == (OrderStatus.SUBMITTED, 0, 0)
    answers(broker, finished=filled, deals=deals)
    assert gateway.reconcile() == {"orders": 1, "deals": 1}
    eventually(lambda: not retry_threads())   # the framework's round took the timer's place
    assert (order.status, order.filled_quantity, len(gateway.deals)) == (OrderStatus.FILLED, 3.0, 1)


def retry_threads():
    return [t for t in threading.enumerate() if t.name.endswith("catch-up retry") and t.is_alive()]


class Output:
    """What the gateways printed so far, read from capsys without losing lines between polls."""

    def __init__(self, capsys):
        self.capsys, self.text = capsys, ""

    def __call__(self):
        self.text += self.capsys.readouterr().out
        return self.text


@pytest.fixture
def fast_retries(monkeypatch):
    """Retry waits from 1 ms instead of 1 s, for every gateway class."""
    monkeypatch.setattr(FutuGateway, "_catch_up_base_delay", 0.001, raising=False)


# (Orders keep the account they were placed in, so a round reads no account list for them.)
@pytest.mark.parametrize("failing", ["order_list_query", "history_order_list_query",
                                     "deal_list_query"])
def test_a_refused_round_is_retried_on_the_timer_until_one_succeeds(make_gateway, broker, capsys,
                                                                    eventually, fast_retries,
                                                                    failing):
    # A name of its own: lines of other gateways' timers in this process cannot be taken for its.
    gateway = make_gateway(mode=TradeMode.LIVETRADE, name="retried")
    order = place(gateway, broker)
    refusals = 3
    broker.queue(failing, *[REFUSED] * refusals)
    for _ in range(refusals):   # the queries of each refused round before the refused one
        for method in QUERIES[:QUERIES.index(failing)]:
            broker.queue(method, (futu.RET_OK, order_list_table([])))
    answers(broker, finished=[{"order_id": "1", "dealt_qty": 300.0, "order_status": "FILLED_ALL"}],
            deals=[{"order_id": "1", "deal_id": 11, "qty": 300.0}])
    output = Output(capsys)
    reconnect(broker)
    eventually(lambda: "(retried) caught up on its retry timer" in output())
    lines = [line for line in output().splitlines() if line.startswith("FUTU (retried) ")]
    assert lines.count(f"FUTU (retried) [reconcile]({failing}) failed: "
                       "the daemon refused") == refusals
    # The first success follows the refusals and catches up once (a busy machine may let one
    # surplus round run after it; it finds nothing scripted and changes nothing).
    success = "FUTU (retried) caught up on its retry timer (orders changed: 1, deals stored: 1)"
    assert [line for line in lines if "caught up" in line][0] == success
    assert (order.status, order.filled_quantity, len(gateway.deals)) == (OrderStatus.FILLED, 3.0, 1)
    if lines[-1] == success:   # nothing more is scheduled once a round succeeded
        eventually(lambda: not retry_threads())


def test_retry_waits_double_with_jitter_up_to_a_minute(make_gateway, broker, capsys, eventually):
    gateway = make_gateway()
    place(gateway, broker)
    gateway._catch_up_base_delay = 0.02
    broker.queue("order_list_query", *[REFUSED] * 4)
    output = Output(capsys)
    assert gateway.reconcile() is None
    eventually(lambda: output().count("catches up again") == 4)
    waits = [float(w) for w in re.findall(r"catches up again in (\S+) s", output())]
    for n, wait in enumerate(waits):   # the base doubled each time, times a jitter in [0.5, 1)
        assert 0.01 * 2 ** n - 0.005 <= wait <= 0.02 * 2 ** n + 0.005
    gateway._catch_up_base_delay = 1000.0
    assert gateway.reconcile() is None   # unscripted: refused
    wait = float(re.findall(r"catches up again in (\S+) s", output())[-1])
    assert 30.0 <= wait <= 60.0


def test_a_refused_unlock_is_retried_on_the_timer_until_it_succeeds(make_gateway, broker, capsys,
                                                                    eventually, fast_retries):
    gateway = make_gateway(mode=TradeMode.LIVETRADE)
    place(gateway, broker)
    secret = gateway.pwd_unlock
    broker.queue("unlock_trade", (futu.RET_ERROR, f"wrong password {secret}"),   # the client's own
                 (futu.RET_ERROR, f"still wrong {secret}"), (futu.RET_OK, None))
    for _ in range(3):
        answers(broker, deals=())
    output = Output(capsys)
    reconnect(broker)
    eventually(lambda: "unlocked trading again" in output())
    eventually(lambda: not retry_threads())
    out = output()
    assert "FUTU (test-FutuGateway) could not unlock trading after reconnecting: wrong password ***" \
        in out
    assert "FUTU (test-FutuGateway) could not unlock trading: still wrong ***" in out
    assert secret not in out and broker.context("sec").account_pushes
    assert [c.bound["password"] for c in broker.calls_to("unlock_trade")][-2:] == [secret] * 2
    answers(broker, deals=())
    gateway.reconcile()
    assert len(broker.calls_to("unlock_trade")) == 4   # not again once unlocked


def test_a_refused_unlock_is_never_tried_again_before_its_wait(make_gateway, broker, capsys):
    gateway = make_gateway(mode=TradeMode.LIVETRADE)
    gateway._catch_up_base_delay = 1000.0
    place(gateway, broker)
    broker.queue("unlock_trade", (futu.RET_ERROR, "refused"))
    answers(broker, deals=())
    reconnect(broker)
    for _ in range(3):   # the framework asks again and again: its rounds run, the unlock waits
        answers(broker, deals=())
        assert gateway.reconcile() == {"orders": 0, "deals": 0}
    assert len(broker.calls_to("unlock_trade")) == 2   # construction, the client's at reconnect
    assert not broker.context("sec").account_pushes


def test_close_stops_a_waiting_retry_at_once(make_gateway, broker, capsys):
    gateway = make_gateway()
    gateway._catch_up_base_delay = 1000.0
    place(gateway, broker)
    assert gateway.reconcile() is None
    assert len(retry_threads()) == 1
    gateway.close()
    assert not retry_threads()
    gateway.reconcile()   # closed: its records are gone and nothing is scheduled again
    assert not retry_threads()


def test_replaced_timers_are_freed_once_their_threads_end(make_gateway, broker, capsys,
                                                          eventually):
    gateway = make_gateway()
    gateway._catch_up_base_delay = 1000.0
    place(gateway, broker)
    for _ in range(5):
        assert gateway.reconcile() is None   # each refused round replaces the waiting timer

    def timer_objects():
        gc.collect()
        return sum(isinstance(o, threading.Thread) and o.name.endswith("catch-up retry")
                   for o in gc.get_objects())

    eventually(lambda: len(retry_threads()) == 1)
    eventually(lambda: timer_objects() == 1)


def test_a_dropped_gateway_is_not_kept_alive_by_its_timer(capsys, eventually):
    own = testing.ScriptedBroker()   # dropped with the gateway: it records every context
    previous = testing.set_backend(own)
    try:
        gateway = FutuGateway([HK_STOCK], "dropped")
        gateway.trade_mode = TradeMode.SIMULATE
        gateway._catch_up_base_delay = 1000.0
        place(gateway, own)
        assert gateway.reconcile() is None and retry_threads()
        gone = weakref.ref(gateway)
        own.shutdown()
    finally:
        testing.set_backend(previous)
    del gateway, own
    gc.collect()
    assert gone() is None
    eventually(lambda: not retry_threads())   # its wait was cancelled


EXIT_WHILE_RETRYING = """
import futu
from futu import testing
from builders import place_order_result
from tarnvek_trader.core.constants import Direction, Exchange, OrderType, TradeMode
from tarnvek_trader.core.order import Order
from tarnvek_trader.core.security import Stock
from tarnvek_trader.gateways.futu.brokerlink import FutuGateway
broker = testing.ScriptedBroker()
testing.set_backend(broker)
stock = Stock("HK.00700", "Tencent", lot_size=100, exchange=Exchange.SEHK)
gateway = FutuGateway([stock], "exiting")
gateway.trade_mode = TradeMode.SIMULATE
gateway._catch_up_base_delay = 0.0   # refused rounds back to back, one running at exit
broker.queue("place_order", (futu.RET_OK, place_order_result("1")))
gateway.place_order(Order(security=stock, price=1.0, quantity=1, direction=Direction.LONG,
                          order_type=OrderType.LIMIT))
gateway.reconcile()
while len(broker.calls_to("order_list_query")) < 50:
    pass
"""


def test_the_interpreter_exits_cleanly_while_a_gateway_retries(python_subprocess):
    done = python_subprocess(EXIT_WHILE_RETRYING)
    assert (done.returncode, done.stderr) == (0, "")
    assert "FUTU (exiting) catches up again in 0.00 s" in done.stdout


@pytest.mark.parametrize("closer", ["the round itself", "another thread"])
def test_close_during_a_round_on_the_timer(make_gateway, broker, capsys, eventually, fast_retries,
                                           closer):
    gateway = make_gateway(mode=TradeMode.LIVETRADE)
    order = place(gateway, broker)
    in_round = threading.Event()

    def answer(_):
        in_round.set()
        if closer == "the round itself":
            gateway.close()   # on the timer's own thread: it is not waited for
        else:
            eventually(lambda: broker.context("sec").closed)
        return futu.RET_OK, order_list_table([{"order_id": "1", "order_status": "FILLED_ALL",
                                                "dealt_qty": 300.0}])

    broker.queue("order_list_query", REFUSED, answer)
    assert gateway.reconcile() is None
    if closer == "another thread":
        assert in_round.wait(5)
        gateway.close()
        assert not retry_threads()
    eventually(lambda: not retry_threads())
    assert "failed: Connection closed" in capsys.readouterr().out
    assert order.status is OrderStatus.SUBMITTED
    assert broker.context("sec").closed and broker.context("quote").closed


def test_close_during_a_catch_up(make_gateway, broker, capsys):
    gateway = make_gateway(mode=TradeMode.LIVETRADE)
    order = place(gateway, broker)

    def close_first(_):
        gateway.close()
        return futu.RET_OK, order_list_table([{"order_id": "1", "order_status": "FILLED_ALL",
                                                "dealt_qty": 300.0}])

    broker.queue("order_list_query", close_first)
    reconnect(broker)
    assert "[reconcile](order_list_query) failed: Connection closed" in capsys.readouterr().out
    assert order.status is OrderStatus.SUBMITTED
    assert broker.context("sec").closed and broker.context("quote").closed


def test_two_gateways_lines_tell_them_apart(bl, broker, capsys):
    east, west = (FutuGateway([HK_STOCK], name) for name in ("east", "west"))
    try:
        for gateway in (east, west):
            gateway.trade_mode = TradeMode.SIMULATE
            gateway._catch_up_base_delay = 1000.0
        place(east, broker, "1")
        place(west, broker, "2")
        broker.queue("order_list_query", REFUSED)   # whichever reconnects first is refused
        answers(broker)
        broker.queue("history_order_list_query", (futu.RET_OK, order_list_table([])))
        capsys.readouterr()
        reconnect(broker)
        lines = capsys.readouterr().out.splitlines()
        failed = [line for line in lines if "failed" in line]
        assert len(failed) == 1 and re.fullmatch(
            r"FUTU \((east|west)\) \[reconcile\]\(order_list_query\) failed: the daemon refused",
            failed[0])
        other = {"east": "west", "west": "east"}[failed[0][6:10]]
        assert f"FUTU ({other}) caught up after reconnecting (orders changed: 0, deals stored: 0)" \
            in lines
    finally:
        east.close()
        west.close()


def test_a_round_asked_for_inside_a_round_returns_at_once(make_gateway, broker, monkeypatch):
    gateway = make_gateway()
    order = place(gateway, broker)
    inner = []
    store_put = type(gateway.orders).put

    def put(store, key, value):   # a store that catches up whenever an order changes
        store_put(store, key, value)
        inner.append(gateway.reconcile())

    monkeypatch.setattr(type(gateway.orders), "put", put)
    answers(broker, working=[{"order_id": "1", "dealt_qty": 100.0, "dealt_avg_price": 380.0,
                              "order_status": "FILLED_PART", "updated_time": T1}])
    assert gateway.reconcile() == {"orders": 1, "deals": 1}
    assert inner and all(result is None for result in inner)
    assert len(broker.calls_to("order_list_query")) == 1 and order.filled_quantity == 1.0


def test_rounds_on_two_threads_run_one_after_the_other(make_gateway, broker, eventually):
    gateway = make_gateway()
    place(gateway, broker)
    second_asked = threading.Event()
    results = []

    def first_answer(_):   # the second round is asked for while the first one runs
        threading.Thread(target=lambda: (second_asked.set(), results.append(gateway.reconcile())),
                         daemon=True).start()
        second_asked.wait(5)
        return futu.RET_OK, order_list_table([])

    broker.queue("order_list_query", first_answer, (futu.RET_OK, order_list_table([])))
    broker.queue("history_order_list_query", *[(futu.RET_OK, order_list_table([]))] * 2)
    results.append(gateway.reconcile())
    eventually(lambda: len(results) == 2)
    assert results == [{"orders": 0, "deals": 0}] * 2
    asked = [c.method for c in broker.calls if c.method.endswith("_query")]
    assert asked == ["order_list_query", "history_order_list_query"] * 2   # never interleaved


def test_a_reconnect_during_a_round_leaves_one_more_round_to_the_timer(make_gateway, broker,
                                                                       capsys, eventually,
                                                                       fast_retries):
    gateway = make_gateway()
    order = place(gateway, broker)
    in_round, release = threading.Event(), threading.Event()

    def held_answer(_):
        in_round.set()
        release.wait(5)
        return futu.RET_OK, order_list_table([])

    broker.queue("order_list_query", held_answer)
    broker.queue("history_order_list_query", (futu.RET_OK, order_list_table([])))
    framework = threading.Thread(target=gateway.reconcile, daemon=True)
    framework.start()
    assert in_round.wait(5)
    output = Output(capsys)
    reconnect(broker)   # returns once the hook has: it did not wait for the running round
    assert framework.is_alive() and "caught up after reconnecting" not in output()
    answers(broker, finished=[{"order_id": "1", "dealt_qty": 300.0, "order_status": "FILLED_ALL"}])
    release.set()
    eventually(lambda: "caught up on its retry timer (orders changed: 1" in output())
    framework.join(5)
    assert order.status is OrderStatus.FILLED


def test_the_clients_own_hook_raising_shows_no_password(make_gateway, broker, capsys):
    gateway = make_gateway(mode=TradeMode.LIVETRADE)
    secret = gateway.pwd_unlock
    broker.queue("unlock_trade", PermissionError(f"wrong password {secret}"))
    reconnect(broker)
    (error,) = broker.take_callback_errors()
    assert isinstance(error, PermissionError) and str(error) == "wrong password ***"
    assert secret not in capsys.readouterr().out


def test_a_failing_catch_up_is_reported_without_the_password(make_gateway, broker, capsys,
                                                            monkeypatch):
    gateway = make_gateway(mode=TradeMode.LIVETRADE)
    gateway._catch_up_base_delay = 1000.0
    place(gateway, broker)
    secret = gateway.pwd_unlock
    reported = []
    monkeypatch.setattr("sys.unraisablehook", reported.append)
    broker.queue("order_list_query", ValueError(f"cannot parse {secret}"))
    reconnect(broker)
    (report,) = reported
    assert str(report.exc_value) == "cannot parse ***"
    assert "catches up again" in capsys.readouterr().out   # a round that raised failed too


# -- nothing goes backwards -----------------------------------------------------------------------

def push(broker, dealt, status, time, **row):
    broker.push("sec", "order", order_push(order_id="1", dealt_qty=dealt, dealt_avg_price=380.0,
                                           order_status=status, updated_time=time, **row), sync=True)


@pytest.mark.parametrize("pushes, status, filled, deals", [
    ([(300, "FILLED_ALL", T2), (100, "FILLED_PART", T1)], OrderStatus.FILLED, 3.0, [3.0]),
    ([(100, "CANCELLED_PART", T2), (0, "SUBMITTED", T3)], OrderStatus.CANCELLED, 1.0, []),
    ([(100, "FILLED_PART", T1), (100, "CANCELLING_PART", T2), (200, "FILLED_PART", T3)],
     OrderStatus.PART_FILLED, 2.0, [1.0, 1.0]),
    ([(100, "CANCELLING_PART", T2), (100, "FILLED_PART", T1)], OrderStatus.CANCELLED, 1.0, []),
    ([(100, "FILLED_PART", T1), (100, "FILLED_PART", T2)], OrderStatus.PART_FILLED, 1.0, [1.0]),
    ([(300, "FILLED_ALL", T1), (300, "CANCELLED_PART", T1)], OrderStatus.CANCELLED, 3.0, [3.0]),
], ids=["older-fill", "final-then-working", "fill-while-cancelling", "older-stage", "same",
        "final-then-final"])
def test_order_updates_never_go_backwards(gateway, broker, pushes, status, filled, deals):
    order = place(gateway, broker)
    for dealt, broker_status, time in pushes:
        push(broker, dealt, broker_status, time)
    assert (order.status, order.filled_quantity, sim_deals(gateway)) == (status, filled, deals)


def test_a_rolled_back_fill_lowers_the_order_and_keeps_its_simulated_deals(gateway, broker):
    order = place(gateway, broker)
    push(broker, 300, "FILLED_ALL", T1)
    push(broker, 200, "FILL_CANCELLED", T2)
    assert (order.status, order.filled_quantity) == (OrderStatus.CANCELLED, 2.0)
    push(broker, 300, "FILLED_ALL", T1)          # the fill before the rollback, replayed
    assert order.filled_quantity == 2.0
    push(broker, 300, "FILLED_ALL", T3)          # filled again after the rollback
    assert (order.status, order.filled_quantity, sim_deals(gateway)) == (OrderStatus.FILLED, 3.0, [3.0])


@pytest.mark.parametrize("mode", [TradeMode.SIMULATE, TradeMode.LIVETRADE])
def test_an_answer_older_than_a_push_on_another_thread_changes_nothing(make_gateway, broker, mode):
    gateway = make_gateway(mode=mode)
    live = mode is TradeMode.LIVETRADE
    for n in range(30):
        order_id = str(n)
        order = place(gateway, broker, order_id)
        answers(broker, working=[{"order_id": order_id, "dealt_qty": 100.0, "dealt_avg_price": 380.0,
                                  "order_status": "FILLED_PART", "updated_time": T1}],
                deals=[{"order_id": order_id, "deal_id": 2 * n, "qty": 100.0}] if live else None)
        barrier = threading.Barrier(2)

        def newer_pushes():
            barrier.wait()
            broker.push("sec", "order", order_push(order_id=order_id, dealt_qty=300.0,
                                                   dealt_avg_price=379.0, order_status="FILLED_ALL",
                                                   updated_time=T2), sync=True)
            if live:
                for deal_id, qty in ((2 * n, 100.0), (2 * n + 1, 200.0)):
                    broker.push("sec", "deal", deal_push(order_id=order_id, deal_id=deal_id, qty=qty),
                                sync=True)

        pusher = threading.Thread(target=newer_pushes)
        pusher.start()
        barrier.wait()
        gateway.reconcile()
        pusher.join()
        assert (order.status, order.filled_quantity, order.filled_avg_price) == \
            (OrderStatus.FILLED, 3.0, 379.0)
        deals = [d for d in gateway.deals.values() if d.orderid == order_id]
        assert math.isclose(sum(d.filled_quantity for d in deals), 3.0)
        assert len(deals) == (2 if live else len({d.dealid for d in deals}))


# -- through a restart of the simulated daemon ------------------------------------------------------

CLASSES = [
    (FutuGateway, TradeMode.SIMULATE, HK_STOCK),
    (FutuGateway, TradeMode.SIMULATE, US_STOCK),   # a paper account of its own
    (FutuGateway, TradeMode.LIVETRADE, HK_STOCK),
    (FutuFuturesGateway, TradeMode.SIMULATE, HK_MAIN),
    (FutuFuturesGateway, TradeMode.LIVETRADE, HK_MAIN),
    (FutuCryptoGateway, TradeMode.LIVETRADE, COIN),
]


@pytest.fixture
def sim(capsys):
    broker = SimBroker(seed=3, tick_interval=None, push_before_return=0.0)
    previous = testing.set_backend(broker)
    yield broker
    testing.set_backend(previous)
    broker.shutdown()
    assert broker.callback_errors() == []


@pytest.mark.parametrize("cls, mode, security", CLASSES,
                         ids=[f"{c.__name__}-{m.name}-{s.code}" for c, m, s in CLASSES])
def test_orders_filled_while_the_daemon_restarts_end_in_the_broker_state(sim, cls, mode, security):
    gateway = cls([security], "restart")
    gateway.trade_mode = mode
    try:
        code = security.code
        price = sim.price(code)
        quantity = 0.01 if security is COIN else 2
        orders = [limit_buy(security, quantity, round(price * share, 1)) for share in (0.97, 0.96)]
        ids = [gateway.place_order(order) for order in orders]
        sim.wait_idle()
        assert all(order.status is OrderStatus.SUBMITTED for order in orders)
        sim.restart_daemon(downtime=0.2)
        sim.step(n=3, prices={code: round(price * 0.965, 1)})   # the first fills in the outage
        sim.step(n=3, prices={code: round(price * 0.95, 1)})    # and then the second
        sim.wait_reconnected()
        sim.wait_idle()
        for order, order_id in zip(orders, ids):
            broker = sim.order(order_id)
            assert broker["order_status"] == futu.OrderStatus.FILLED_ALL
            assert (order.status, order.filled_avg_price) == (OrderStatus.FILLED, broker["dealt_avg_price"])
            assert math.isclose(order.filled_quantity,
                                lots_of(security, broker["dealt_qty"]))
            dealt = [d.filled_quantity for d in gateway.deals.values() if d.orderid == order_id]
            assert math.isclose(sum(dealt), order.filled_quantity)
        before = {k: (d.filled_quantity, d.filled_avg_price) for k, d in gateway.deals.items()}
        assert gateway.reconcile() == {"orders": 0, "deals": 0}
        assert {k: (d.filled_quantity, d.filled_avg_price) for k, d in gateway.deals.items()} == before
    finally:
        gateway.close()

