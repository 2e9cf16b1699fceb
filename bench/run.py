"""Benchmarks of the gateway's hot paths against a pure-Python gateway and the floor.

For each path it prints the time per call of (a) the compiled module, (b) the same method written
in plain Python with idiomatic pandas (bench/python_gateway.py), and (c) the floor: only the
framework work the method cannot avoid (record construction, try_parsing_datetime, store puts,
the host's clock) on values read the cheapest correct generic way from Python (bench/
table_reads.py), with a dict standing in for the security lookup. All three get the same inputs:
for every call a new table, built the way the client builds it just before it hands the table
over, so pandas' lazily built lookups start cold and the table's memory is warm, as in a real
push. Only the call is timed. Each figure is the median over repeated runs (the three variants
interleaved, after a warm-up run, the collector off while timing) of the mean time per call
(the slowest tenth of the calls, those another process took the core from, left out), less the
timing loop's own cost; all figures come from one run.

A breakdown follows: the floor split into its reads and its framework work, the gateway work the
method must do besides (get_security's linear scans, a history window's dates), and what the
compiled and the Python gateways spend beyond the floor; then the largest history request per
bar. Last, memory: growth of resident memory, of the C heap in use, of Python's allocator blocks
and of objects over many pushes of each kind, each kind in a fresh interpreter.

    python bench/run.py            # full run
    python bench/run.py --quick    # tiny sizes (the test suite's smoke run)
"""
import os

# numpy's BLAS threads spin on the two cores and disturb the timings; set before numpy loads.
os.environ["OPENBLAS_NUM_THREADS"] = "1"

import argparse  # noqa: E402
import array  # noqa: E402
import contextlib  # noqa: E402
import ctypes  # noqa: E402
import gc  # noqa: E402
import io  # noqa: E402
import itertools  # noqa: E402
import json  # noqa: E402
import math  # noqa: E402
import pathlib  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
from datetime import datetime, timedelta  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
for path in (ROOT / "standins", ROOT / "tests", ROOT / "bench"):
    if str(path) not in sys.path:
        sys.path.insert(0, str(path))

try:
    import pandas  # noqa: E402, F401 - the client stand-in builds its tables with it
except ModuleNotFoundError as missing:
    sys.exit(f"the benchmark needs {missing.name}: .venv/bin/pip install '.[demo]'")
import builders  # noqa: E402
from futu import RET_OK, testing  # noqa: E402
from tarnvek_trader.core.constants import (  # noqa: E402
    Direction, Exchange, Offset, OrderStatus, OrderType, TradeMode)
from tarnvek_trader.core.data import Bar, OrderBook, Quote  # noqa: E402
from tarnvek_trader.core.deal import Deal  # noqa: E402
from tarnvek_trader.core.order import Order  # noqa: E402
from tarnvek_trader.core.position import PositionData  # noqa: E402
from tarnvek_trader.core.security import Security, Stock  # noqa: E402
from tarnvek_trader.core.utility import try_parsing_datetime  # noqa: E402
from tarnvek_trader.gateways.futu import brokerlink  # noqa: E402
import numpy  # noqa: E402
import pandas  # noqa: E402
from pandas.arrays import StringArray  # noqa: E402

from python_gateway import PythonGateway  # noqa: E402

PUSH_TARGET, HISTORY_TARGET = 1.15, 1.2          # ours / floor
PUSH_SPEEDUP = 1.5                               # python / ours
# A long history request is judged against the floor alone: most of its time is the framework's
# own work per bar (try_parsing_datetime, Bar), which no gateway can skip, so python/floor bounds
# the speed-up of any implementation over the Python gateway, and it lies well below the 10 x
# once aimed at; the speed-up is shown beside that bound.
ARROW_TARGET = 1.15                              # ours on Arrow text / ours on Python strings
PAGE_ROWS = 500
# A full collection before every timed run, so that no run pays for another's garbage; a quick
# run skips it (one collection costs more than a quick run's calls).
COLLECT_BEFORE_RUNS = True


# -- measuring ----------------------------------------------------------------------------------

def timed_mean(call, make, number):
    """Mean seconds of call(make()) over `number` calls, timing only the calls, collector off.
    The slowest tenth of the calls is left out: on a shared machine those are the calls another
    process took the core from."""
    clock = time.perf_counter
    times = []
    if COLLECT_BEFORE_RUNS:
        gc.collect()
    gc.disable()
    try:
        for _ in range(number):
            argument = make()
            start = clock()
            call(argument)
            times.append(clock() - start)
    finally:
        gc.enable()
    times.sort()
    kept = times[:max(1, number - number // 10)]
    return sum(kept) / len(kept)


def _noop(argument):
    pass


def loop_cost(number=2000, repeats=5):
    """What timed_mean measures for a call doing nothing: subtracted from every figure."""
    return statistics.median(timed_mean(_noop, lambda: None, number) for _ in range(repeats))


def interleaved(variants, number, repeats, overhead):
    """Median mean time per call of each (call, make, reset) variant; one warm-up run each, then
    `repeats` rounds running every variant once, in a rotating order."""
    names = list(variants)
    runs = {name: [] for name in names}
    for round_ in range(repeats + 1):
        order = names[round_ % len(names):] + names[:round_ % len(names)]
        for name in order:
            call, make, reset = variants[name]
            if reset:
                reset()
            with contextlib.redirect_stdout(io.StringIO()):
                mean = timed_mean(call, make, number)
            if round_:
                runs[name].append(mean)
    return {name: max(statistics.median(times) - overhead, 1e-9) for name, times in runs.items()}


# -- set-up -------------------------------------------------------------------------------------

class FastContext:
    """A trade/quote context answering from prepared tables, so the client costs nothing."""

    def __init__(self):
        self.positions = self.placed = None
        self.pages = {}

    def position_list_query(self, trd_env):
        return RET_OK, self.positions

    def place_order(self, price, qty, code, trd_side, order_type, trd_env):
        return RET_OK, self.placed

    def request_history_kline(self, code, start=None, end=None, ktype=None, autype=None,
                              fields=None, max_count=1000, extended_time=False, page_req_key=None):
        return self.pages[page_req_key]

    def close(self):
        pass


SECURITIES = [Stock(f"HK.{i:05d}", f"S{i}", lot_size=100, exchange=Exchange.SEHK)
              for i in range(700, 720)] + [Security("CC.BTCUSD", "BTC/USD", 1, Exchange.CRYPTO)]
PUSHED_CODE = "HK.00719"  # the 20th of 21 configured securities: get_security scans 20
PUSHED = SECURITIES[19]


class Gateways:
    """Every gateway made for the run, against one scripted broker; closed at the end."""

    def __init__(self):
        self.broker = testing.ScriptedBroker()
        testing.set_backend(self.broker)
        self.made = []

    def make(self, cls_name="FutuGateway", mode=TradeMode.SIMULATE):
        with contextlib.redirect_stdout(io.StringIO()):
            gateway = getattr(brokerlink, cls_name)(list(SECURITIES), "bench")
        gateway.trade_mode = mode
        self.made.append(gateway)
        return gateway

    def close(self):
        for gateway in self.made:
            gateway.close()
        self.broker.shutdown()


ARROW_TEXT = {"ArrowStringArray", "ArrowStringArrayNumpySemantics"}


def items_of(values):
    """The items of a column's backing array as indexable values equal to its own items: a
    StringArray's object ndarray; for Arrow text, its items as a list with None made the dtype's
    missing-value marker (one to_pylist per column, far cheaper than __getitem__ per cell)."""
    if type(values) is StringArray:
        return values._ndarray
    if type(values).__name__ in ARROW_TEXT:
        missing = values.dtype.na_value
        return [missing if item is None else item for item in values._pa_array.to_pylist()]
    return values


def arrays_of(table):
    """column(name) -> the column's items: the cheapest correct generic column access from
    Python (bench/table_reads.py). The position comes from the list of names (no hash table of
    them is built), the array from the block manager, read through items_of; the items are what
    table[column][row] gives, value and type."""
    names, iget_values = list(items_of(table.columns._values)), table._mgr.iget_values

    def column(name):
        if names.count(name) != 1:
            raise KeyError(name)
        return items_of(iget_values(names.index(name)))
    return column


def text_world():
    """(description of the interpreter, pandas, numpy and pyarrow, whether text columns of the
    client's tables are held in Arrow arrays)."""
    try:
        import pyarrow
        arrow = f"pyarrow {pyarrow.__version__}"
    except ImportError:
        arrow = "no pyarrow"
    column = builders.order_push()["order_id"]
    storage = getattr(column.dtype, "storage", None)
    held = f"{column.dtype} ({type(column.array).__name__}" + (f", {storage} storage)"
                                                            if storage else ")")
    return (f"world: Python {sys.version.split()[0]}, pandas {pandas.__version__}, numpy "
            f"{numpy.__version__}, {arrow}; text columns: {held}", storage == "pyarrow")


def with_python_strings(make, after_arrow=False):
    """make, building its tables with pandas' Python string storage: text columns and names
    laid out as pandas lays them out without pyarrow. after_arrow: first builds (and drops) the
    same tables with Arrow text, so the call runs after the memory churn of an Arrow table."""
    def made():
        if after_arrow:
            make()
        with pandas.option_context("mode.string_storage", "python"):
            return make()
    return made


def order_for(security, quantity=1):
    return Order(security=security, price=380.0, quantity=quantity, direction=Direction.LONG,
                 offset=Offset.OPEN, order_type=OrderType.LIMIT)


class Case:
    """One benchmarked path: the three variants, and the floor's two halves for the breakdown.

    make() gives a fresh input; ours, python and floor take it. read(input) does only the floor's
    table reads and returns the values; work(values) does only the floor's framework work. reset()
    runs before every timed run, outside the timing. per: the unit of the breakdown ("call" or
    "bar") and how many of them one call holds. mandated(), where there is one, does the gateway
    work the method must do besides the floor: the security lookups through get_security, a
    linear scan of the securities per code (no index by code), with the compiled scan; the dates
    of a history window, read from the clock.
    """

    def __init__(self, name, make, ours, python, floor, read, work, number, target=None,
                 speedup=None, reset=None, per=("call", 1), mandated=None):
        self.name, self.make, self.number, self.reset, self.per = name, make, number, reset, per
        self.ours, self.python, self.floor, self.read, self.work = ours, python, floor, read, work
        self.target, self.speedup, self.mandated = target, speedup, mandated


# -- cases --------------------------------------------------------------------------------------

QUOTE_VALUES = ("last_price", "open_price", "high_price", "low_price", "prev_close_price",
                "volume", "turnover", "turnover_rate", "amplitude", "suspension", "price_spread",
                "sec_status")


def case_quote(gateways, number):
    gateway = gateways.make()
    python = PythonGateway(gateway)
    put = gateway.quote.put
    security, exchange = PUSHED, PUSHED.exchange

    def make():
        return builders.quote_push({"code": PUSHED_CODE})

    def read(table):
        array = arrays_of(table)
        return (array("code")[0], array("data_date")[0], array("data_time")[0],
                *(array(name)[0] for name in QUOTE_VALUES))

    def work(values):
        code, date, time_, *fields = values
        put(security, Quote(security, exchange, try_parsing_datetime(date + " " + time_), *fields))

    def floor(table):
        array = arrays_of(table)
        array("code")[0]  # the code the security is looked up by
        when = try_parsing_datetime(array("data_date")[0] + " " + array("data_time")[0])
        put(security, Quote(
            security=security, exchange=security.exchange, datetime=when,
            last_price=array("last_price")[0], open_price=array("open_price")[0],
            high_price=array("high_price")[0], low_price=array("low_price")[0],
            prev_close_price=array("prev_close_price")[0], volume=array("volume")[0],
            turnover=array("turnover")[0], turnover_rate=array("turnover_rate")[0],
            amplitude=array("amplitude")[0], suspension=array("suspension")[0],
            price_spread=array("price_spread")[0], sec_status=array("sec_status")[0]))

    return Case("process_quote", make, gateway.process_quote, python.process_quote, floor, read,
                work, number, PUSH_TARGET, PUSH_SPEEDUP,
                mandated=lambda _: gateway.get_security(PUSHED_CODE))


LEVEL_NAMES = {side: [(f"{side}_price_{n}", f"{side}_volume_{n}", f"{side}_num_{n}")
                      for n in range(1, 11)] for side in ("bid", "ask")}


def case_orderbook(gateways, number):
    gateway = gateways.make()
    python = PythonGateway(gateway)
    put = gateway.orderbook.put
    security, exchange = PUSHED, PUSHED.exchange
    levels = [(380.0 - i * 0.2, 1000 + i, 3 + i, {}) for i in range(10)]
    bid_names, ask_names = LEVEL_NAMES["bid"], LEVEL_NAMES["ask"]

    def make():
        return builders.orderbook_push(PUSHED_CODE, bids=levels, asks=levels)

    def read(content):
        return (content["code"], content["svr_recv_time_ask"], content["svr_recv_time_bid"],
                content["Bid"], content["Ask"])

    def work(values):
        _, ask_text, bid_text, bids, asks = values
        ask, bid = try_parsing_datetime(ask_text), try_parsing_datetime(bid_text)
        book = OrderBook(security=security, exchange=exchange, datetime=ask if ask > bid else bid)
        for level, (price, volume, count) in zip(bids, bid_names):
            setattr(book, price, level[0])
            setattr(book, volume, level[1])
            setattr(book, count, level[2])
        for level, (price, volume, count) in zip(asks, ask_names):
            setattr(book, price, level[0])
            setattr(book, volume, level[1])
            setattr(book, count, level[2])
        put(security, book)

    def floor(content):
        content["code"]
        ask = try_parsing_datetime(content["svr_recv_time_ask"])
        bid = try_parsing_datetime(content["svr_recv_time_bid"])
        book = OrderBook(security=security, exchange=security.exchange,
                         datetime=ask if ask > bid else bid)
        for level, (price, volume, count) in zip(content["Bid"], bid_names):
            setattr(book, price, level[0])
            setattr(book, volume, level[1])
            setattr(book, count, level[2])
        for level, (price, volume, count) in zip(content["Ask"], ask_names):
            setattr(book, price, level[0])
            setattr(book, volume, level[1])
            setattr(book, count, level[2])
        put(security, book)

    return Case("process_orderbook (10 levels)", make, gateway.process_orderbook,
                python.process_orderbook, floor, read, work, number, PUSH_TARGET, PUSH_SPEEDUP,
                mandated=lambda _: gateway.get_security(PUSHED_CODE))


STATUS = {"FILLED_ALL": OrderStatus.FILLED}


def case_order(gateways, number):
    """Every call is a filled push of a fresh order in SIMULATE, so every call makes a deal. The
    compiled gateway and the reference (whose stores the Python gateway and the floor use) each
    get their orders stored before the push, outside the timing."""
    gateway, reference = gateways.make(), gateways.make()
    python = PythonGateway(reference)
    ids = itertools.count()
    orders_of = reference.orders
    import uuid

    def maker(target):
        def make():
            orderid = f"B{next(ids)}"
            target.orders.put(orderid, order_for(PUSHED))
            return builders.order_push(order_id=orderid, code=PUSHED_CODE,
                                       order_status="FILLED_ALL", dealt_qty=100.0, qty=100.0,
                                       dealt_avg_price=380.0)
        return make

    def reset():
        gateway.deals = type(gateway.deals)()
        reference.deals = python.deals = type(reference.deals)()

    def read(table):
        array = arrays_of(table)
        return (array("order_id")[0], array("dealt_qty")[0],
                array("updated_time")[0], array("dealt_avg_price")[0],
                array("order_status")[0])

    def work(values):
        orderid, dealt, updated, price, status = values
        order = orders_of.get(orderid)
        security = order.security
        filled = dealt / security.lot_size
        when = try_parsing_datetime(updated)
        order.filled_quantity, order.updated_time = filled, when
        order.filled_avg_price, order.status = price, STATUS[status]
        dealid = "futu-sim-deal-" + str(uuid.uuid4())
        reference.deals.put(dealid, Deal(security, order.direction, order.offset, order.order_type,
                                         when, price, filled, dealid, orderid))
        orders_of.put(orderid, order)

    def floor(table):
        array = arrays_of(table)
        orderid = array("order_id")[0]
        order = orders_of.get(orderid)
        security = order.security
        filled = array("dealt_qty")[0] / security.lot_size
        when = try_parsing_datetime(array("updated_time")[0])
        price = array("dealt_avg_price")[0]
        order.filled_quantity, order.updated_time = filled, when
        order.filled_avg_price, order.status = price, STATUS[array("order_status")[0]]
        dealid = "futu-sim-deal-" + str(uuid.uuid4())
        reference.deals.put(dealid, Deal(
            security=security, direction=order.direction, offset=order.offset,
            order_type=order.order_type, updated_time=when, filled_avg_price=price,
            filled_quantity=filled, dealid=dealid, orderid=orderid))
        orders_of.put(orderid, order)

    case = Case("process_order (SIMULATE fill)", maker(reference), gateway.process_order,
                python.process_order, floor, read, work, number, PUSH_TARGET, PUSH_SPEEDUP, reset)
    case.makers = {"ours": maker(gateway)}
    return case


def case_deal(gateways, number):
    gateway = gateways.make()
    python = PythonGateway(gateway)
    gateway.orders.put("77", order_for(PUSHED))
    orders, put = gateway.orders, gateway.deals.put

    def make():
        return builders.deal_push(order_id="77", code=PUSHED_CODE, qty=200.0, price=380.0)

    def read(table):
        array = arrays_of(table)
        return (array("order_id")[0], array("deal_id")[0], array("qty")[0],
                array("create_time")[0], array("price")[0])

    def work(values):
        orderid, dealid, qty, created, price = values
        order = orders.get(orderid)
        put(dealid, Deal(order.security, order.direction, order.offset, order.order_type,
                         try_parsing_datetime(created), price, qty / order.security.lot_size,
                         dealid, orderid))

    def floor(table):
        array = arrays_of(table)
        orderid, dealid = array("order_id")[0], array("deal_id")[0]
        order = orders.get(orderid)
        security = order.security
        put(dealid, Deal(
            security=security, direction=order.direction, offset=order.offset,
            order_type=order.order_type,
            updated_time=try_parsing_datetime(array("create_time")[0]),
            filled_avg_price=array("price")[0],
            filled_quantity=array("qty")[0] / security.lot_size,
            dealid=dealid, orderid=orderid))

    return Case("process_deal", make, gateway.process_deal, python.process_deal, floor, read,
                work, number, PUSH_TARGET, PUSH_SPEEDUP)


POSITION_ROWS = 200
POSITION_COLUMNS = ("code", "stock_name", "position_side", "cost_price", "qty")


def case_positions(gateways, number):
    """Half the rows name configured securities, half get a record of their own."""
    gateway = gateways.make()
    python = PythonGateway(gateway)
    context = gateway.trd_ctx = python.trd_ctx = FastContext()
    by_code = {s.code: s for s in gateway.securities}
    rows = [{"code": f"HK.{700 + i % 40:05d}", "stock_name": f"S{i}", "qty": 100.0 * i,
             "cost_price": 10.0 + i, "position_side": "LONG" if i % 2 else "SHORT"}
            for i in range(POSITION_ROWS)]
    now = datetime.now

    def make():
        context.positions = builders.position_table(rows)

    def read(_):
        table = context.positions
        array = arrays_of(table)
        columns = [array(name) for name in POSITION_COLUMNS]
        return [tuple(column[row] for column in columns) for row in range(len(table.index))]

    def work(values):
        return [PositionData(by_code.get(code) or Security(code, name),
                             Direction.LONG if side == "LONG" else Direction.SHORT, cost, qty,
                             now())
                for code, name, side, cost, qty in values]

    def floor(_):
        _, table = gateway.trd_ctx.position_list_query(trd_env=gateway.futu_trd_env)
        array = arrays_of(table)
        codes, names, sides, costs, quantities = (array(name) for name in POSITION_COLUMNS)
        out = []
        for row in range(len(table.index)):
            code = codes[row]
            out.append(PositionData(
                security=by_code.get(code) or Security(code=code, security_name=names[row]),
                direction=Direction.LONG if sides[row] == "LONG" else Direction.SHORT,
                holding_price=costs[row], quantity=quantities[row], update_time=now()))
        return out

    get_security, codes = gateway.get_security, [row["code"] for row in rows]
    return Case(f"get_all_broker_positions ({POSITION_ROWS})", make,
                lambda _: gateway.get_all_broker_positions(),
                lambda _: python.get_all_broker_positions(), floor, read, work, number,
                PUSH_TARGET, PUSH_SPEEDUP, per=("row", POSITION_ROWS),
                mandated=lambda _: [get_security(code=code) for code in codes])


def case_place_order(gateways, number):
    gateway = gateways.make("FutuCryptoGateway", TradeMode.LIVETRADE)
    context = gateway.trd_ctx = FastContext()
    order = order_for(gateway.securities[-1], quantity=0.123454)
    put = gateway.orders.put

    def make():
        context.placed = builders.place_order_result(order_id="9001", code="CC.BTCUSD")
        return order

    def rounded(quantity):
        return float(format(math.ceil(quantity / 0.00001 - 1e-12) * 0.00001, ".5f"))

    def python(order):
        """What a user would write: the crypto rounding, the call, the id of the first row."""
        quantity = rounded(float(order.quantity))
        if quantity <= 0:
            print(f"[place_order]({order}) failed: quantity rounds to 0")
            return ""
        ret, data = context.place_order(
            price=order.price, qty=quantity, code=order.security.code,
            trd_side="BUY" if order.direction == Direction.LONG else "SELL",
            order_type="NORMAL" if order.order_type == OrderType.LIMIT else "MARKET",
            trd_env=gateway.futu_trd_env)
        if ret != RET_OK:
            print(f"[place_order]({order}) failed: {data}")
            return ""
        orderid = data["order_id"][0]
        order.status = OrderStatus.SUBMITTED
        gateway.orders.put(orderid, order)
        return orderid

    def read(order):
        _, data = context.place_order(price=order.price, qty=rounded(order.quantity),
                                      code=order.security.code, trd_side="BUY",
                                      order_type="NORMAL", trd_env="REAL")
        array = arrays_of(data)
        return array("order_id")[0]

    def work(orderid):
        order.status = OrderStatus.SUBMITTED
        put(orderid, order)

    def floor(order):
        _, data = context.place_order(price=order.price, qty=rounded(order.quantity),
                                      code=order.security.code, trd_side="BUY",
                                      order_type="NORMAL", trd_env="REAL")
        array = arrays_of(data)
        orderid = array("order_id")[0]
        order.status = OrderStatus.SUBMITTED
        put(orderid, order)
        return orderid

    return Case("place_order (crypto)", make, gateway.place_order, python, floor, read, work,
                number, PUSH_TARGET, PUSH_SPEEDUP)


HISTORY_COLUMNS = ("time_key", "open", "high", "low", "close", "volume")


def case_history(gateways, periods, number, target=None, speedup=None):
    """One-minute bars. The window of even one bar spans at least five days, so the context
    hands out at least 1650 rows in pages of 500, oldest first, fresh for every call."""
    gateway = gateways.make()
    python = PythonGateway(gateway)
    context = gateway.quote_ctx = python.quote_ctx = FastContext()
    security = gateway.securities[0]
    count = -(-max(periods, 1650) // PAGE_ROWS)
    start = datetime(2024, 1, 2, 9, 30)
    keys = [None] + [f"page{i}".encode() for i in range(1, count)]

    def make():
        context.pages = {
            key: (RET_OK,
                  builders.history_page(start + timedelta(minutes=PAGE_ROWS * i), PAGE_ROWS),
                  keys[i + 1] if i + 1 < count else None)
            for i, key in enumerate(keys)}

    def fetch():
        """Every page, through the context, as the window must be fetched whole."""
        pages, key = [], None
        while True:
            _, page, key = context.request_history_kline(
                code=security.code, start="2024-01-01", end="2024-01-31", ktype="K_1M",
                autype="qfq", fields=[""], max_count=PAGE_ROWS, extended_time=False,
                page_req_key=key)
            pages.append(page)
            if key is None:
                return pages

    def kept(pages):
        """(page, first kept row) of the pages holding the newest `periods` rows."""
        need, out = periods, []
        for page in reversed(pages):
            if need <= 0:
                break
            rows = len(page.index)
            out.append((page, max(rows - need, 0)))
            need -= rows
        return out[::-1]

    def read(_):
        rows = []
        for page, first in kept(fetch()):
            array = arrays_of(page)
            columns = [array(name) for name in HISTORY_COLUMNS]
            rows.extend(tuple(column[row] for column in columns)
                        for row in range(first, len(page.index)))
        return rows

    def work(rows):
        return [Bar(datetime=try_parsing_datetime(t), security=security, open=o, high=h, low=low,
                    close=c, volume=v) for t, o, h, low, c, v in rows]

    def floor(_):
        bars = []
        for page, first in kept(fetch()):
            array = arrays_of(page)
            times, opens, highs, lows, closes, volumes = (array(name)
                                                          for name in HISTORY_COLUMNS)
            for row in range(first, len(page.index)):
                bars.append(Bar(datetime=try_parsing_datetime(times[row]), security=security,
                                open=opens[row], high=highs[row], low=lows[row],
                                close=closes[row], volume=volumes[row]))
        return bars

    days = int(periods / 5.0 / 60.0) + 5

    def window_dates(_):
        """The window the method must compute: today and the first day, as texts."""
        now = datetime.now()
        return now.strftime("%Y-%m-%d"), (now - timedelta(days=days)).strftime("%Y-%m-%d")

    case = Case(f"req_historical_bars ({periods} x 1Min)", make,
                lambda _: gateway.req_historical_bars(security, periods, "1Min", None),
                lambda _: python.req_historical_bars(security, periods), floor, read, work,
                number, target, speedup, per=("bar", max(periods, 1)), mandated=window_dates)
    # For the per-bar section: the Python gateway iterating column arrays instead of rows, and the
    # framework's work split into its two parts, on values read beforehand.
    def parsed(rows):
        return [(try_parsing_datetime(t), o, h, low, c, v) for t, o, h, low, c, v in rows]

    def records(rows):
        return [Bar(datetime=t, security=security, open=o, high=h, low=low, close=c, volume=v)
                for t, o, h, low, c, v in rows]

    def texts(rows):
        return [try_parsing_datetime(row[0]) for row in rows]

    case.extras = {
        "python_arrays": (lambda _: python.req_historical_bars_by_arrays(security, periods), make),
        "parse": (texts, lambda: read(make())),
        "record": (records, lambda: parsed(read(make()))),
    }
    return case


# -- memory -------------------------------------------------------------------------------------

def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def _heap_in_use():
    """Bytes the C heap (malloc) has handed out and not got back; None where unknown."""
    try:
        libc = ctypes.CDLL(None)
        mallinfo2 = libc.mallinfo2
    except (OSError, AttributeError):
        return lambda: None
    mallinfo2.restype = _MallInfo2
    return lambda: (lambda info: info.uordblks + info.hblkhd)(mallinfo2())


heap_in_use = _heap_in_use()


class DiscardingStore:
    """Deal store for the memory run: manufactured deals are data, not growth of ours."""

    def put(self, key, value):
        pass

    def get(self, key):
        return None


def snapshot(into, at):
    """Writes resident KiB, C heap bytes in use (-1: unknown), Python allocator blocks and objects
    into into[at:at + 4], an array, so that keeping them allocates no Python objects. Resident
    memory is read first: counting the objects allocates a list of them."""
    gc.collect()
    heap = heap_in_use()
    into[at:at + 4] = array.array("q", (status_kib("VmRSS"), -1 if heap is None else heap,
                                        sys.getallocatedblocks(), len(gc.get_objects())))


MEMORY_KINDS = ("process_quote", "process_orderbook", "process_order", "process_deal")


def memory_push(gateway, kind):
    """A call making one push of `kind` into the gateway, the same content every time, except
    that order pushes report a growing filled quantity, so that every one makes a deal."""
    gateway.deals = DiscardingStore()
    gateway.orders.put("77", order_for(PUSHED))
    if kind == "process_quote":
        content = builders.quote_push({"code": PUSHED_CODE})
    elif kind == "process_orderbook":
        levels = [(380.0 - i * 0.2, 1000 + i, 3 + i, {}) for i in range(10)]
        content = builders.orderbook_push(PUSHED_CODE, bids=levels, asks=levels)
    elif kind == "process_deal":
        content = builders.deal_push(order_id="77", code=PUSHED_CODE)
    else:
        content = builders.order_push(order_id="77", code=PUSHED_CODE, order_status="FILLED_PART",
                                      qty=1e15, dealt_qty=0.0, dealt_avg_price=380.0)
        dealt = content._mgr.iget_values(content.columns.get_loc("dealt_qty"))  # a view: written
        method, filled = gateway.process_order, itertools.count(100.0, 100.0)

        def push():
            dealt[0] = next(filled)
            method(content)
        return push
    method = getattr(gateway, kind)
    return lambda: method(content)


def memory_child(kind, pushes):
    """The memory run of one kind, in an interpreter of its own: after 1000 pushes and a few
    measurements to let the measuring settle, snapshots at the start, half way and the end."""
    gateways = Gateways()
    push = memory_push(gateways.make(), kind)
    points = array.array("q", bytes(8 * 12))
    for _ in range(1000):
        push()
    for _ in range(3):
        snapshot(points, 0)
    halves = (pushes // 2, pushes - pushes // 2)
    snapshot(points, 0)
    for _ in range(halves[0]):
        push()
    snapshot(points, 4)
    for _ in range(halves[1]):
        push()
    snapshot(points, 8)
    gateways.close()
    print(json.dumps([points[0:4].tolist(), points[4:8].tolist(), points[8:12].tolist()]))


def memory_run(pushes):
    """Each kind in a fresh interpreter: what earlier runs left in the allocators stays out."""
    results = []
    for kind in MEMORY_KINDS:
        done = subprocess.run([sys.executable, __file__, "--memory-kind", kind, "--pushes",
                               str(pushes)], capture_output=True, text=True, check=True)
        results.append((kind, *json.loads(done.stdout.splitlines()[-1])))
    return results


# -- report -------------------------------------------------------------------------------------

def fmt_time(seconds):
    if seconds >= 1e-3:
        return f"{seconds * 1e3:9.2f} ms"
    return f"{seconds * 1e6:9.2f} us"


def measure(case, repeats, overhead, arrow):
    """The figures of a case; with Arrow text, also "ours_py": ours on the same tables laid out
    with Python strings, and "ours_churn": the same after an Arrow table was built, interleaved
    with the rest."""
    makers = getattr(case, "makers", {})
    reset = case.reset

    def variant(name, call):
        return call, makers.get(name, case.make), reset
    variants = {"ours": variant("ours", case.ours), "python": variant("python", case.python),
                "floor": variant("floor", case.floor)}
    if arrow:
        make = makers.get("ours", case.make)
        variants["ours_py"] = (case.ours, with_python_strings(make), reset)
        variants["ours_churn"] = (case.ours, with_python_strings(make, after_arrow=True), reset)
    figures = interleaved(variants, case.number, repeats, overhead)
    # The floor's halves: the reads on fresh inputs, the work on values read beforehand.
    halves = interleaved({"reads": (case.read, case.make, reset),
                          "work": (case.work, lambda: case.read(case.make()), reset)},
                         case.number, max(1, repeats // 2), overhead)
    figures.update(halves)
    if case.mandated:
        figures.update(interleaved({"mandated": (case.mandated, lambda: None, None)},
                                   case.number, max(1, repeats // 2), overhead))
    extras = getattr(case, "extras", {})
    if extras:
        figures.update(interleaved(
            {name: (call, make, reset) for name, (call, make) in extras.items()},
            case.number, max(1, repeats // 2), overhead))
    return figures


def judge(target, speedup_target, ratio, speedup, bound):
    """(met, verdict text) of a path with its ours/floor ratio and python/ours speed-up; a path
    without a speed-up target is judged against the floor alone, its bound (python/floor) shown."""
    if speedup_target is None:
        ok = ratio <= target
        return ok, (f"<= {target} x floor: " + ("met" if ok else "MISSED")
                    + f" (python/floor {bound:.1f} bounds any speed-up)")
    ok = ratio <= target and speedup >= speedup_target
    return ok, (f"<= {target} x floor, >= {speedup_target} x python: "
                + ("met" if ok else "MISSED"))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="tiny sizes, for a smoke run")
    parser.add_argument("--repeats", type=int, default=None, help="timed runs per variant")
    parser.add_argument("--calls", type=int, default=None, help="calls per timed run of a push")
    parser.add_argument("--pushes", type=int, default=None,
                        help="pushes per kind in the memory run (0: none)")
    parser.add_argument("--only", default=None, help="only the paths whose name contains this")
    parser.add_argument("--memory-kind", choices=MEMORY_KINDS, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.memory_kind:
        memory_child(args.memory_kind, args.pushes)
        return 0
    global COLLECT_BEFORE_RUNS
    COLLECT_BEFORE_RUNS = not args.quick
    repeats = args.repeats or (1 if args.quick else 11)
    pushes = args.pushes if args.pushes is not None else (200 if args.quick else 1_000_000)
    calls = args.calls or (3 if args.quick else 300)
    history_sizes = (1,) if args.quick else (1, 1000, 20000)

    gateways = Gateways()
    cases = [
        case_quote(gateways, calls),
        case_orderbook(gateways, calls),
        case_order(gateways, calls),
        case_deal(gateways, calls),
        case_positions(gateways, max(1, calls // 20)),
        case_place_order(gateways, calls),
    ]
    for periods in history_sizes:
        big = periods >= 20000
        cases.append(case_history(gateways, periods, 1 if big or args.quick else 5,
                                  *((HISTORY_TARGET,) if big else ())))
    if args.only:
        cases = [case for case in cases if args.only in case.name]

    overhead = loop_cost()
    results = []
    world, arrow = text_world()
    print(world)
    if arrow:
        print("py-str: ours on the same tables with Python strings (pandas' python string "
              "storage, the layout without pyarrow), timed in the same rounds")
        print("churn: ours on Python-string tables built right after the same tables with Arrow "
              "text: what building an Arrow table costs the call that follows it")
    print()
    if args.quick:
        print("quick run: sizes too small for the figures to mean anything; targets not judged")
    print(f"{'path':34} {'ours':>12} {'python':>12} {'floor':>12} {'ours/floor':>11} "
          f"{'python/ours':>12} {'ours/py-str':>12}  targets")
    missed = []
    for case in cases:
        figures = measure(case, repeats, overhead, arrow)
        results.append((case, figures))
        ratio, speedup = figures["ours"] / figures["floor"], figures["python"] / figures["ours"]
        versus = figures["ours"] / figures["ours_py"] if arrow else None
        verdicts = []
        if case.target is not None and not args.quick:
            ok, verdict = judge(case.target, case.speedup, ratio, speedup,
                                figures["python"] / figures["floor"])
            verdicts.append(verdict)
            if not ok:
                missed.append(case.name)
        if arrow and not args.quick:
            ok = versus <= ARROW_TARGET
            verdicts.append(f"<= {ARROW_TARGET} x py-str: " + ("met" if ok else "MISSED"))
            if not ok:
                missed.append(case.name + " on Arrow text")
        print(f"{case.name:34} {fmt_time(figures['ours'])} {fmt_time(figures['python'])} "
              f"{fmt_time(figures['floor'])} {ratio:11.2f} {speedup:12.1f} "
              + (f"{versus:12.2f}" if arrow else f"{'-':>12}") + "  " + "; ".join(verdicts),
              flush=True)

    print("\nbreakdown per unit: floor = reads + framework work (each measured apart); "
          "mandated = the gateway's own required work besides (get_security scans, window dates); "
          "what each gateway spends beyond the floor; python/floor bounds the speed-up any "
          "implementation can have" + ("; ours on Arrow text beyond ours on Python strings = "
                                       "churn (the Arrow table's building slowing the call after "
                                       "it) + reads (reading Arrow text)" if arrow else ""))
    print(f"{'path':34} {'unit':>5} {'reads':>12} {'framework':>12} {'floor':>12} "
          f"{'mandated':>12} {'ours-floor':>12} {'python-floor':>13} {'python/floor':>13} "
          f"{'ours-py-str':>12} {'= churn':>12} {'+ reads':>12}")
    for case, f in results:
        unit, n = case.per
        mandated = fmt_time(f["mandated"] / n) if "mandated" in f else f"{'-':>12}"
        versus = " ".join(
            fmt_time(d / n) for d in (f["ours"] - f["ours_py"], f["ours_churn"] - f["ours_py"],
                                      f["ours"] - f["ours_churn"])
        ) if arrow else " ".join([f"{'-':>12}"] * 3)
        print(f"{case.name:34} {unit:>5} {fmt_time(f['reads'] / n)} {fmt_time(f['work'] / n)} "
              f"{fmt_time(f['floor'] / n)} {mandated} {fmt_time((f['ours'] - f['floor']) / n)} "
              f"{fmt_time((f['python'] - f['floor']) / n)}  {f['python'] / f['floor']:12.1f} "
              f"{versus}")

    history = [(case, f) for case, f in results if "parse" in f]
    if history:
        case, f = history[-1]
        n = case.per[1]
        print(f"\n{case.name} per bar: what the framework costs, what each gateway adds")
        rows = [
            ("framework: try_parsing_datetime", f["parse"]),
            ("framework: Bar(...)", f["record"]),
            ("reads, the cheapest (6 cells)", f["reads"]),
            ("floor (all of the above)", f["floor"]),
            ("ours", f["ours"]),
            ("  ours - floor", f["ours"] - f["floor"]),
            ("python (iterrows)", f["python"]),
            ("  python - floor", f["python"] - f["floor"]),
            ("python over column arrays", f["python_arrays"]),
            ("  python over column arrays - floor", f["python_arrays"] - f["floor"]),
        ]
        for label, seconds in rows:
            print(f"  {label:40} {fmt_time(seconds / n)}")
        print(f"  no implementation doing the framework's work is more than "
              f"{f['python'] / f['floor']:.1f} x faster than python (iterrows), "
              f"{f['python_arrays'] / f['floor']:.1f} x than python over column arrays")

    if pushes:
        print(f"\nmemory over {pushes:,} pushes of each kind (after 1000), each kind in a fresh "
              "interpreter: growth from start to end [over the second half]")
        print(f"{'kind':34} {'RSS':>20} {'C heap in use':>20} {'Python blocks':>18} "
              f"{'objects':>14}  targets")
        for name, start, middle, end in memory_run(pushes):
            grown = [e - s if s >= 0 else None for s, e in zip(start, end)]
            late = [e - m if m >= 0 else None for m, e in zip(middle, end)]
            ok = grown[0] < 1024 and grown[3] <= 0
            if not ok and not args.quick:
                missed.append(name + " memory")

            def pair(total, second, scale=1, unit=""):
                if total is None:
                    return "n/a"
                return f"{total / scale:.0f}{unit} [{second / scale:.0f}{unit}]"
            # A quick run is too short to judge growth (and a sanitizer build keeps freed memory).
            verdict = "" if args.quick else ("RSS < 1 MiB, no object growth: "
                                             + ("met" if ok else "MISSED"))
            print(f"{name:34} {pair(grown[0], late[0], 1, ' KiB'):>20} "
                  f"{pair(grown[1], late[1], 1024, ' KiB'):>20} {pair(grown[2], late[2]):>18} "
                  f"{pair(grown[3], late[3]):>14}  " + verdict)
    gateways.close()
    if missed:
        print("\nmissed: " + ", ".join(missed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
