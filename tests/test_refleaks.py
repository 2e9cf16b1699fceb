"""Reference and memory leaks: every public member, on success and on each failure path, called
many times over, leaves the number of live objects, the traced memory and the reference counts
of what it handles where a warm-up left them.

Each case is measured in runs of REFLEAK_CALLS / 2 calls (REFLEAK_CALLS is 2 000 by default;
10 000 for the full check) until two runs in a row leave nothing behind, at most four runs.
"""
import contextlib
import gc
import os
import sys
import threading
import time
import tracemalloc
from datetime import datetime

import pandas as pd
import pytest

import builders
from builders import (
    accinfo_table, capital_table, deal_push, history_page, kline_table, order_push,
    orderbook_push, place_order_result, position_table, quote_push,
)
from conftest import default_securities
from futu import RET_ERROR, RET_OK, testing
from tarnvek_trader.core.constants import Direction, Exchange, Offset, OrderType, TradeMode
from tarnvek_trader.core.deal import Deal
from tarnvek_trader.core.order import Order
from tarnvek_trader.core.security import Futures
from tarnvek_trader.gateways.cqg.tariffcard import CQGFees
from tarnvek_trader.gateways.futu import brokerlink as bl

CALLS = int(os.environ.get("REFLEAK_CALLS", "2000"))
WARMUP = 100
# More calls than pushes the gateway holds for orders it has not stored (1 000), so the warm-up
# fills that bounded queue and the measured calls only cycle it.
HELD_WARMUP = 1100
OBJECT_SLACK = 5  # objects a measurement itself may leave
# Bytes: pandas and the interpreter resize caches now and then, a few kilobytes at a time; one
# leaked small object per call leaves 16 kB and more.
MEMORY_SLACK = 12 * 1024
CLASS_MAKING_SLACK = 48 * 1024
MAX_RUNS = 6  # a leak grows in every run; one transient bump (a cache resized) must not fail

HK, US, HSI, BTC = default_securities()
# The error of a failed precondition; none under python -O, where the checks are skipped.
FAILED_CHECK = AssertionError if __debug__ else ()
NOW = datetime(2024, 5, 2, 10, 30)


class SteadyBroker(testing.ScriptedBroker):
    """The scripted broker, answering every call of a method with one fixed response and
    recording nothing, so many calls leave it as they found it."""

    def __init__(self):
        super().__init__()
        self.answers = {}
        self.account_tables = {}

    def account_table(self, kind):
        with self._lock:
            if kind not in self.account_tables:
                self.account_tables[kind] = self.account_list(kind)
            return self.account_tables[kind]

    def handle(self, ctx, method, arguments):
        if method == "__init__":
            with self._lock:
                self.contexts.append(ctx)
                del self.contexts[:-8]  # the contexts of the last few gateways are enough
            return None
        if arguments.refusal is not None:
            return arguments.refusal
        # One account table per context kind, handed out on every request: the client then
        # works out its account choice once per table, not on every trade call. The tables are
        # among the watched objects, so a reference the gateway keeps to one is still seen.
        default = ((RET_OK, self.account_table(ctx.kind)) if method == "get_acc_list"
                   else testing._default_response(method))
        answer = self.answers.get(method, default)
        return testing._resolve(answer, arguments)


@pytest.fixture(scope="module", autouse=True)
def frozen_heap():
    """Moves what lives before the first case (the interpreter, pandas, the test modules) out of
    the collector's reach, so each of the many collections scans only what the cases make; new
    objects, a leak among them, are counted and collected as before."""
    gc.collect()
    gc.freeze()
    yield
    gc.unfreeze()


@pytest.fixture
def steady():
    broker = SteadyBroker()
    previous = testing.set_backend(broker)
    yield broker
    broker.shutdown()
    testing.set_backend(previous)


class Discard:
    """An output stream that keeps nothing: a buffered one would hold lines for a while and show
    them as memory."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


def gateway_of(cls_name="FutuGateway", mode=TradeMode.SIMULATE):
    with contextlib.redirect_stdout(Discard()):
        gateway = getattr(bl, cls_name)(default_securities(), "leaks")
    gateway.trade_mode = mode
    # A refused round schedules a retry: it must not fire while objects are counted (a round
    # running on the timer's thread would count as growth), so its wait outlasts the test.
    gateway._catch_up_base_delay = 1000.0
    return gateway


def limit_order(security=HK, quantity=3, order_type=OrderType.LIMIT, direction=Direction.LONG):
    return Order(security, 380.0, quantity, direction, Offset.OPEN, order_type)


class Case:
    """One path of one member: `call(broker, gateway)`, the broker's answers it needs, the error
    it must raise on every call (if any), and the security of an order stored under "1"."""

    def __init__(self, call, raises=(), order_of=None, content=(), makes_classes=False,
                 warmup=WARMUP, **answers):
        self.call, self.raises, self.order_of, self.answers = call, raises, order_of, answers
        self.content, self.warmup = content, warmup
        # Each call makes new handler classes; the client's handler bases keep the grown
        # capacity of their registries of subclasses, some kilobytes that do not grow with calls.
        self.memory_slack = CLASS_MAKING_SLACK if makes_classes else MEMORY_SLACK

    def inputs(self):
        """The tables and other objects of its own that the broker hands the gateway on every
        call (numbers and texts are shared with the whole interpreter)."""
        found = []
        for answer in self.answers.values():
            found += list(answer) if isinstance(answer, tuple) else [answer]
        return [o for o in found + list(self.content)
                if not isinstance(o, (int, float, str, type, type(None)))]

    def prepare(self, broker, gateway):
        broker.answers.update(self.answers)
        if self.order_of is not None:
            gateway.orders.put("1", limit_order(self.order_of))

        def once():
            try:
                self.call(broker, gateway)
            except self.raises:
                return
            if self.raises:
                raise AssertionError(f"no {self.raises} raised")
        return once


def push(kind, push_kind, content, ret_code=RET_OK, **options):
    return Case(lambda b, g: b.push(kind, push_kind, content, ret_code=ret_code, sync=True),
                content=(content,), **options)


def member(call, **options):
    """A call of the gateway alone."""
    return Case(lambda b, g: call(g), **options)


ORDER_BOOK_25 = orderbook_push(bids=[(380.0 - i, 100, 1) for i in range(25)])
PAGE = history_page("2024-05-02 09:30:00", 10)

CASES = {
    # pushes, through the handlers
    "quote": push("quote", "quote", quote_push()),
    "quote, two securities": push("quote", "quote", quote_push({}, {"code": "US.AAPL"})),
    "quote, unknown code": push("quote", "quote", quote_push(code="HK.99999")),
    "quote, no time": push("quote", "quote", quote_push(data_date="", data_time="")),
    "quote, missing column": push("quote", "quote", quote_push().drop(columns=["last_price"]),
                                  raises=KeyError),
    "quote, empty table": push("quote", "quote", quote_push().iloc[0:0], raises=IndexError),
    "quote, bad time": push("quote", "quote", quote_push(data_time="25:00:00"), raises=ValueError),
    "quote, not a table": push("quote", "quote", None, raises=TypeError),
    "quote, refused push": push("quote", "quote", "error text", ret_code=RET_ERROR),
    "orderbook, 25 levels": push("quote", "orderbook", ORDER_BOOK_25),
    "orderbook, unknown code": push("quote", "orderbook", orderbook_push(code="HK.99999")),
    "orderbook, not a map": push("quote", "orderbook", [1], raises=TypeError),
    "orderbook, missing key": push("quote", "orderbook", {"code": "HK.00700"}, raises=KeyError),
    "orderbook, short level": push("quote", "orderbook", {**orderbook_push(),
                                                          "Bid": [(380.0, 100)]},
                                   raises=IndexError),
    "orderbook, bad time": push("quote", "orderbook", orderbook_push(bid_time="yesterday"),
                                raises=ValueError),
    "order": push("sec", "order", order_push(order_id="1"), order_of=HK),
    "order, simulated fill": push("sec", "order", order_push(
        order_id="1", dealt_qty=300, dealt_avg_price=380.0, order_status="FILLED_ALL"),
        order_of=HK),
    "order, unknown status": push("sec", "order", order_push(order_id="1", order_status="LOST"),
                                  order_of=HK, raises=ValueError),
    "order, missing column": push("sec", "order", order_push(order_id="1").drop(
        columns=["dealt_qty"]), order_of=HK, raises=KeyError),
    "order, bad time": push("sec", "order", order_push(order_id="1", updated_time="noon"),
                            order_of=HK, raises=ValueError),
    "order, never stored": push("sec", "order", order_push(order_id="ghost"), warmup=HELD_WARMUP),
    "deal": push("sec", "deal", deal_push(order_id="1"), order_of=HK),
    "deal, missing column": push("sec", "deal", deal_push(order_id="1").drop(columns=["qty"]),
                                 order_of=HK, raises=KeyError),
    "deal, bad time": push("sec", "deal", deal_push(order_id="1", create_time="noon"),
                           order_of=HK, raises=ValueError),

    # orders
    "place_order": member(lambda g: g.place_order(limit_order()),
                          place_order=(RET_OK, place_order_result("1"))),
    "place_order, main contract": member(lambda g: g.place_order(limit_order(HSI)),
                                         place_order=(RET_OK, place_order_result("1"))),
    "place_order, refused": member(lambda g: g.place_order(limit_order()),
                                   place_order=(RET_ERROR, "no money")),
    "place_order, unsupported type": member(
        lambda g: g.place_order(limit_order(order_type=OrderType.STOP)), raises=ValueError),
    "place_order, unsupported direction": member(
        lambda g: g.place_order(limit_order(direction=Direction.NET)), raises=ValueError),
    "place_order, no quantity": member(lambda g: g.place_order(limit_order(quantity=None)),
                                       raises=TypeError),
    "place_order, answer not a pair": member(lambda g: g.place_order(limit_order()),
                                             place_order=None, raises=TypeError),
    "place_order, answer without id": member(
        lambda g: g.place_order(limit_order()),
        place_order=(RET_OK, pd.DataFrame({"code": ["HK.00700"]})), raises=KeyError),
    "place_order, no account for the market": member(lambda g: g.place_order(limit_order(BTC))),
    "place_order, account list refused": member(lambda g: g.place_order(limit_order()),
                                                get_acc_list=(RET_ERROR, "down")),
    "place_order, account list without a column": member(
        lambda g: g.place_order(limit_order()),
        get_acc_list=(RET_OK, pd.DataFrame({"acc_id": [1]})), raises=KeyError),
    "cancel_order": member(lambda g: g.cancel_order("1"),
                           modify_order=(RET_OK, builders.modify_order_result("1"))),
    "cancel_order, stored order": member(lambda g: g.cancel_order("1"), order_of=US,
                                         modify_order=(RET_OK, builders.modify_order_result("1"))),
    "cancel_order, stored order, account list refused": member(
        lambda g: g.cancel_order("1"), order_of=US, get_acc_list=(RET_ERROR, "down")),
    "cancel_order, refused": member(lambda g: g.cancel_order("1"),
                                    modify_order=(RET_ERROR, "unknown order")),

    # catching up
    "reconcile": member(lambda g: (g.place_order(limit_order()), g.reconcile()),
                        place_order=(RET_OK, place_order_result("1")),
                        order_list_query=(RET_OK, builders.order_list_table(
                            [{"order_id": "1", "dealt_qty": 100.0, "order_status": "FILLED_PART"}])),
                        history_order_list_query=(RET_OK, builders.order_list_table(
                            [{"order_id": "2", "order_status": "FILLED_ALL"}]))),
    "reconcile, refused": member(lambda g: (g.place_order(limit_order()), g.reconcile()),
                                 place_order=(RET_OK, place_order_result("1")),
                                 order_list_query=(RET_ERROR, "rate limited")),

    # recent data
    "get_recent_bar": member(lambda g: g.get_recent_bar(HK), get_cur_kline=(RET_OK, kline_table())),
    "get_recent_bar, refused": member(lambda g: g.get_recent_bar(HK),
                                      get_cur_kline=(RET_ERROR, "no")),
    "get_recent_bar, two rows": member(lambda g: g.get_recent_bar(HK),
                                       get_cur_kline=(RET_OK, kline_table(({}, {}))),
                                       raises=FAILED_CHECK),
    "get_recent_bar, bad time": member(lambda g: g.get_recent_bar(HK),
                                       get_cur_kline=(RET_OK, kline_table(({"time_key": "noon"},))),
                                       raises=ValueError),
    "get_recent_capital_distribution": member(lambda g: g.get_recent_capital_distribution(HK),
                                              get_capital_distribution=(RET_OK, capital_table())),
    "get_recent_capital_distribution, refused": member(
        lambda g: g.get_recent_capital_distribution(HK), get_capital_distribution=(RET_ERROR, "no")),
    "get_recent_capital_distribution, missing column": member(
        lambda g: g.get_recent_capital_distribution(HK),
        get_capital_distribution=(RET_OK, capital_table().drop(columns=["update_time"])),
        raises=KeyError),
    "get_recent_data": member(lambda g: g.get_recent_data(HK, dfield="kline"),
                              get_cur_kline=(RET_OK, kline_table())),
    "get_recent_data, no dfield": member(lambda g: g.get_recent_data(HK, other=1),
                                         raises=(AssertionError, KeyError)),
    "get_recent_data, unknown dfield": member(lambda g: g.get_recent_data(HK, dfield="ticks"),
                                              raises=KeyError),

    # history
    "req_historical_bars": member(lambda g: g.req_historical_bars(HK, 5, "1Min", NOW),
                                  request_history_kline=(RET_OK, PAGE, None)),
    "req_historical_bars, freq not allowed": member(
        lambda g: g.req_historical_bars(HK, 5, "5Min", NOW), raises=(AssertionError, ValueError)),
    "req_historical_bars, no sessions": member(lambda g: g.req_historical_bars(HK, 5, "1Day", NOW),
                                               raises=ValueError),
    "req_historical_bars, periods not a number": member(
        lambda g: g.req_historical_bars(HK, "5", "1Min", NOW), raises=TypeError),
    "req_historical_bars, no data": member(lambda g: g.req_historical_bars(HK, 5, "1Min", NOW),
                                           request_history_kline=(RET_ERROR, "quota", None),
                                           raises=RuntimeError),
    "req_historical_bars, too few rows": member(
        lambda g: g.req_historical_bars(HK, 50, "1Min", NOW),
        request_history_kline=(RET_OK, PAGE, None), raises=FAILED_CHECK),
    "_api_get_historical_bar": member(
        lambda g: g._api_get_historical_bar("HK.00700", "Equity_SEHK", periods=5),
        request_history_kline=(RET_OK, PAGE, None)),
    "_api_get_historical_bar, asset type": member(
        lambda g: g._api_get_historical_bar("CC.BTCUSD", "Security_CRYPTO"),
        request_history_kline=(RET_OK, PAGE, None), raises=FAILED_CHECK),
    "_api_get_historical_bar, bad freq": member(
        lambda g: g._api_get_historical_bar("HK.00700", "Equity_SEHK", freq="1Week"),
        raises=ValueError),
    "_api_req_historical_bar": member(
        lambda g: list(g._api_req_historical_bar("HK.00700", "2024-05-01", "2024-05-02")),
        request_history_kline=(RET_OK, PAGE, None)),
    "_api_req_historical_bar, left unfinished": member(
        lambda g: next(g._api_req_historical_bar("HK.00700", "2024-05-01", "2024-05-02")),
        request_history_kline=(RET_OK, PAGE, "next page")),
    "_api_req_historical_bar, no start": member(
        lambda g: g._api_req_historical_bar("HK.00700", None, "2024-05-02"), raises=TypeError),

    # account
    "get_broker_balance": member(lambda g: g.get_broker_balance(),
                                 accinfo_query=(RET_OK, accinfo_table())),
    "get_broker_balance, refused": member(lambda g: g.get_broker_balance(),
                                          accinfo_query=(RET_ERROR, "no")),
    "get_broker_balance, missing column": member(
        lambda g: g.get_broker_balance(),
        accinfo_query=(RET_OK, accinfo_table().drop(columns=["power"])), raises=KeyError),
    "get_all_broker_positions": member(
        lambda g: g.get_all_broker_positions(), position_list_query=(RET_OK, position_table(
            ({}, {"code": "HK.HSI2506"}, {"code": "US.TSLA"})))),
    "get_all_broker_positions, refused": member(lambda g: g.get_all_broker_positions(),
                                                position_list_query=(RET_ERROR, "no")),
    "get_all_broker_positions, missing column": member(
        lambda g: g.get_all_broker_positions(),
        position_list_query=(RET_OK, position_table().drop(columns=["qty"])), raises=KeyError),
    "get_broker_position": member(lambda g: g.get_broker_position(HK, Direction.LONG),
                                  position_list_query=(RET_OK, position_table())),
    "get_broker_position, none": member(lambda g: g.get_broker_position(HK, Direction.SHORT),
                                        position_list_query=(RET_OK, position_table())),

    # lookups, trade mode, subscription, handlers
    "get_security": member(lambda g: g.get_security("US.AAPL")),
    "get_security, none": member(lambda g: g.get_security("US.TSLA")),
    "get_security, not a code": member(lambda g: g.get_security(7), raises=TypeError),
    "get_quote": member(lambda g: g.get_quote(HK)),
    "get_orderbook": member(lambda g: g.get_orderbook(HK)),
    "trade_mode": member(lambda g: setattr(g, "trade_mode", TradeMode.LIVETRADE)),
    "trade_mode, unsupported": member(lambda g: setattr(g, "trade_mode", TradeMode.BACKTEST),
                                      raises=ValueError),
    "market_datetime": member(lambda g: g.market_datetime),
    "subscribe": member(lambda g: g.subscribe()),
    "subscribe, refused": member(lambda g: g.subscribe(), subscribe=(RET_ERROR, "no quota"),
                                 raises=ValueError),
    "unsubscribe": member(lambda g: g.unsubscribe()),
    "connect_quote": member(lambda g: g.connect_quote(), makes_classes=True),
    "connect_trade": member(lambda g: g.connect_trade(), makes_classes=True),
    "connect_trade, refused unlock": member(lambda g: g.connect_trade(), makes_classes=True,
                                            unlock_trade=(RET_ERROR, "wrong password 123456")),

    # construction and close
    "construct and close": member(lambda g: gateway_of().close(), makes_classes=True),
    "construct and close, futures": member(lambda g: gateway_of("FutuFuturesGateway").close(),
                                           makes_classes=True),
    "construct and close, crypto": member(
        lambda g: gateway_of("FutuCryptoGateway", TradeMode.LIVETRADE).close(),
        makes_classes=True),
    "construct, securities not a list": member(
        lambda g: bl.FutuGateway(tuple(default_securities()), "leaks"), raises=TypeError),
    "construct, subscription refused": member(lambda g: gateway_of(), makes_classes=True,
                                              subscribe=(RET_ERROR, "no quota"), raises=ValueError),
    # A fresh exception each time: one instance raised again would keep every traceback.
    "construct, unlock fails": member(lambda g: gateway_of(), makes_classes=True,
                                      unlock_trade=ConnectionError, raises=ConnectionError),
    "close": member(lambda g: g.close()),

    # conversions and the fee model
    "convert_direction_tk2futu": member(lambda g: bl.convert_direction_tk2futu(Direction.SHORT)),
    "convert_direction_tk2futu, unsupported": member(
        lambda g: bl.convert_direction_tk2futu(Direction.NET), raises=ValueError),
    "convert_trade_mode_tk2futu": member(
        lambda g: bl.convert_trade_mode_tk2futu(TradeMode.SIMULATE)),
    "convert_trade_mode_tk2futu, unsupported": member(
        lambda g: bl.convert_trade_mode_tk2futu(TradeMode.BACKTEST), raises=ValueError),
    "convert_orderstatus_futu2tk": member(lambda g: bl.convert_orderstatus_futu2tk("FILLED_PART")),
    "convert_orderstatus_futu2tk, unknown": member(
        lambda g: bl.convert_orderstatus_futu2tk("LOST"), raises=ValueError),
    "get_hk_futures_code": member(lambda g: bl.get_hk_futures_code(HSI)),
    "get_hk_futures_code, no expiry": member(lambda g: bl.get_hk_futures_code(
        Futures("HK.HSImain", "HSI", 1, Exchange.HKFE, expiry_date=None)), raises=TypeError),
    "CQGFees": member(lambda g: CQGFees(Deal(HK, Direction.LONG, Offset.OPEN, OrderType.LIMIT, NOW,
                                             380.0, 2, "d", "1"))),
}

CRYPTO_CASES = {
    "place_order": member(lambda g: g.place_order(limit_order(BTC, 0.000012)),
                          place_order=(RET_OK, place_order_result("1"))),
    "place_order, not positive": member(lambda g: g.place_order(limit_order(BTC, 0))),
    "place_order, rounds to 0": member(lambda g: g.place_order(limit_order(BTC, 1e-17))),
    "place_order, not finite": member(lambda g: g.place_order(limit_order(BTC, float("inf"))),
                                      raises=OverflowError),
    "order": push("crypto", "order", order_push(order_id="1", dealt_qty="0.25",
                                                order_status="FILLED_ALL"), order_of=BTC),
    "deal": push("crypto", "deal", deal_push(order_id="1", qty=0.25), order_of=BTC),
    "get_recent_bar": member(lambda g: g.get_recent_bar(BTC),
                             get_cur_kline=(RET_OK, kline_table())),
    "get_all_broker_positions": member(lambda g: g.get_all_broker_positions(), position_list_query=(
        RET_OK, position_table(({"code": "CC.BTCUSD"}, {"code": "CC.ETHUSD"})))),
    "trade_mode, unsupported": member(lambda g: setattr(g, "trade_mode", TradeMode.SIMULATE),
                                      raises=ValueError),
}


def retry_timers():
    """The catch-up retry timers still alive as objects: a thread leaves threading.enumerate()
    a moment before its last frame lets go of it."""
    gc.collect()
    return sum(isinstance(o, threading.Thread) and o.name.endswith("catch-up retry")
               for o in gc.get_objects())


def settle_retry_timers():
    """Waits (2 s at most) until no catch-up retry timer is left but the one the last call
    scheduled: a cancelled timer's thread takes a moment to end, and its objects would count."""
    deadline = time.monotonic() + 2.0
    while time.monotonic() < deadline and retry_timers() > 1:
        time.sleep(0.001)


def snapshot(watched):
    settle_retry_timers()
    gc.collect()
    return (len(gc.get_objects()), tracemalloc.get_traced_memory()[0],
            [sys.getrefcount(o) for o in watched])


def growth(call, watched, case):
    """What runs of CALLS / 2 calls each left behind after a warm-up: the growth of the live
    objects, of the traced memory and of each watched object's reference count, per run. A leak
    grows in every run; caches of the interpreter and of pandas fill during the first runs and
    then stay, so measuring stops once two runs in a row grew nothing."""
    for _ in range(case.warmup):
        call()
    runs = []
    before = snapshot(watched)
    for _ in range(MAX_RUNS):
        for _ in range(CALLS // 2):
            call()
        after = snapshot(watched)
        runs.append((after[0] - before[0], after[1] - before[1],
                     [b - a for a, b in zip(before[2], after[2])]))
        before = after
        if len(runs) >= 2 and all(flat(run, case.memory_slack) for run in runs[-2:]):
            break
    return runs


def flat(run, memory_slack):
    objects, memory, references = run
    return objects <= OBJECT_SLACK and memory <= memory_slack and not any(references)


def measure(steady, cls_name, mode, case):
    gateway = gateway_of(cls_name, mode)
    call = case.prepare(steady, gateway)
    # The objects every call hands around: the gateway, its securities, the broker's answers.
    watched = [gateway, *gateway.securities, *case.inputs(), *steady.account_tables.values()]
    with contextlib.redirect_stdout(Discard()):
        tracemalloc.start()
        try:
            runs = growth(call, watched, case)
        finally:
            tracemalloc.stop()
    assert all(flat(run, case.memory_slack) for run in runs[-2:]), (
        f"growth (objects, bytes, references of {len(watched)} objects) per {CALLS // 2} calls: "
        f"{runs}")


@pytest.mark.parametrize("name", list(CASES))
def test_members_leave_nothing_behind(steady, name):
    measure(steady, "FutuGateway", TradeMode.SIMULATE, CASES[name])


@pytest.mark.parametrize("name", list(CRYPTO_CASES))
def test_crypto_members_leave_nothing_behind(steady, name):
    measure(steady, "FutuCryptoGateway", TradeMode.LIVETRADE, CRYPTO_CASES[name])
