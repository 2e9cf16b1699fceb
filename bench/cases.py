"""The benchmarked paths: for each, the compiled gateway, the Python gateway and the floor on
the same fresh inputs, and the floor's two halves (reads, framework work) for the breakdown;
with the set-up they share (the gateways against one scripted broker, fast contexts, the
cheapest correct generic column reads)."""
import contextlib
import io
import itertools
import sys
from datetime import datetime, timedelta

import builders
import numpy
import pandas
from futu import RET_OK, testing
from pandas.arrays import StringArray
from tarnvek_trader.core.constants import (
    Direction, Exchange, Offset, OrderStatus, OrderType, TradeMode)
from tarnvek_trader.core.data import Bar, OrderBook, Quote
from tarnvek_trader.core.deal import Deal
from tarnvek_trader.core.order import Order
from tarnvek_trader.core.position import PositionData
from tarnvek_trader.core.security import Security, Stock
from tarnvek_trader.core.utility import try_parsing_datetime
from tarnvek_trader.gateways.futu import brokerlink

from gateway_model import ORDER_STATUS, crypto_quantity, lot_factor
from python_gateway import PythonGateway

PUSH_TARGET, HISTORY_TARGET = 1.15, 1.2          # ours / floor
PUSH_SPEEDUP = 1.5                               # python / ours
FRAMEWORK_TARGET = 1.3                           # ours / the framework's own work alone
# A long history request is judged against the floor alone: most of its time is the framework's
# own work per bar (try_parsing_datetime, Bar), which no gateway can skip, so python/floor bounds
# the speed-up of any implementation over the Python gateway, and it lies well below the 10 x
# once aimed at; the speed-up is shown beside that bound.
PAGE_ROWS = 500


class FastContext:
    """A trade/quote context answering from prepared tables, so the client costs nothing."""

    def __init__(self):
        self.positions = self.placed = None
        self.pages = {}

    def position_list_query(self, trd_env):
        return RET_OK, self.positions

    def place_order(self, price, qty, code, trd_side, order_type, trd_env, remark=None):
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


def after_fresh_table(case, build):
    """make for the framework's own work: the values read from one input, then a fresh input
    built by build() and dropped just before the timed call, so that the work runs right after
    a table was built, as it runs inside any gateway's call (the client builds a table before
    each push), and not after the reads."""
    def made():
        values = case.read(case.make())
        build()
        return values
    return made


@contextlib.contextmanager
def recorded_reads(seen):
    """While inside, arrays_of notes (table, name) of every column read through it."""
    global arrays_of
    plain = arrays_of

    def recording(table):
        column = plain(table)

        def recorded(name):
            seen.append((table, name))
            return column(name)
        return recorded
    arrays_of = recording
    try:
        yield
    finally:
        arrays_of = plain


def arrow_exports(case):
    """(call, make) of the least that reading a path's Arrow text costs any reader: per table,
    one comparison of its names' Arrow data with those of the table before it
    (ChunkedArray.equals) and, per text column the floor reads, one export of its Arrow data
    through the C stream protocol (__arrow_c_stream__, the cheapest public way to its buffers:
    cheaper than chunk(), __getitem__ or to_pylist), nothing of the export read yet. make finds
    the Arrow data on a fresh input, outside the timing."""
    earlier = {}

    def make():
        seen = []
        with recorded_reads(seen):
            case.read(case.make())
        tables = {}
        for table, name in seen:
            names = table.columns
            values = table._mgr.iget_values(list(names).index(name))
            if type(values).__name__ in ARROW_TEXT and type(names._data).__name__ in ARROW_TEXT:
                own = names._data._pa_array
                other = earlier.get(len(names), own)
                earlier[len(names)] = own
                tables.setdefault(id(table), (own, other, []))[2].append(values._pa_array)
        return list(tables.values())

    def call(tables):
        for names, other, columns in tables:
            names.equals(other)
            for column in columns:
                column.__arrow_c_stream__()
    return call, make


def order_for(security, quantity=1):
    return Order(security=security, price=380.0, quantity=quantity, direction=Direction.LONG,
                 offset=Offset.OPEN, order_type=OrderType.LIMIT)


class Case:
    """One benchmarked path: the three variants, and the floor's two halves for the breakdown.

    make() gives a fresh input; ours, python and floor take it. read(input) does only the floor's
    table reads and returns the values; work(values) does only the floor's framework work, its
    records built by keyword as every gateway must build them. reset() runs before every timed
    run, outside the timing. per: the unit of the breakdown ("call" or "bar") and how many of
    them one call holds. mandated(), where there is one, does the gateway
    work the method must do besides the floor: the security lookups through get_security, a
    linear scan of the securities per code (no index by code), with the compiled scan; the dates
    of a history window, read from the clock. framework_target: the bound of ours / work, where
    the path is judged against the framework's own work alone.
    """

    def __init__(self, name, make, ours, python, floor, read, work, number, target=None,
                 speedup=None, reset=None, per=("call", 1), mandated=None,
                 framework_target=None):
        self.name, self.make, self.number, self.reset, self.per = name, make, number, reset, per
        self.ours, self.python, self.floor, self.read, self.work = ours, python, floor, read, work
        self.target, self.speedup, self.mandated = target, speedup, mandated
        self.framework_target = framework_target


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
        (code, date, time_, last, open_, high, low, prev_close, volume, turnover, turnover_rate,
         amplitude, suspension, price_spread, sec_status) = values
        put(security, Quote(
            security=security, exchange=exchange,
            datetime=try_parsing_datetime(date + " " + time_), last_price=last,
            open_price=open_, high_price=high, low_price=low, prev_close_price=prev_close,
            volume=volume, turnover=turnover, turnover_rate=turnover_rate, amplitude=amplitude,
            suspension=suspension, price_spread=price_spread, sec_status=sec_status))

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
                mandated=lambda _: gateway.get_security(PUSHED_CODE),
                framework_target=FRAMEWORK_TARGET)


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
                mandated=lambda _: gateway.get_security(PUSHED_CODE),
                framework_target=FRAMEWORK_TARGET)


def case_order(gateways, number, mode=TradeMode.SIMULATE):
    """Every call is a filled push of a fresh order; in SIMULATE every call makes a deal of the
    whole fill, in LIVETRADE none (the broker's deal push brings it). The compiled gateway and the
    reference (whose stores the Python gateway and the floor use) each get their orders stored
    before the push, outside the timing."""
    gateway, reference = gateways.make(mode=mode), gateways.make(mode=mode)
    simulated = mode is TradeMode.SIMULATE
    python = PythonGateway(reference)
    ids = itertools.count()
    orders_of = reference.orders
    lots = lot_factor(PUSHED)  # every order is of PUSHED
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
        filled = dealt / lots
        when = try_parsing_datetime(updated)
        order.filled_quantity, order.updated_time = filled, when
        order.filled_avg_price, order.status = price, ORDER_STATUS[status]
        if simulated:
            dealid = "futu-sim-deal-" + str(uuid.uuid4())
            reference.deals.put(dealid, Deal(
                security=security, direction=order.direction, offset=order.offset,
                order_type=order.order_type, updated_time=when, filled_avg_price=price,
                filled_quantity=filled, dealid=dealid, orderid=orderid))
        orders_of.put(orderid, order)

    def floor(table):
        array = arrays_of(table)
        orderid = array("order_id")[0]
        order = orders_of.get(orderid)
        security = order.security
        filled = array("dealt_qty")[0] / lots
        when = try_parsing_datetime(array("updated_time")[0])
        price = array("dealt_avg_price")[0]
        order.filled_quantity, order.updated_time = filled, when
        order.filled_avg_price, order.status = price, ORDER_STATUS[array("order_status")[0]]
        if simulated:
            dealid = "futu-sim-deal-" + str(uuid.uuid4())
            reference.deals.put(dealid, Deal(
                security=security, direction=order.direction, offset=order.offset,
                order_type=order.order_type, updated_time=when, filled_avg_price=price,
                filled_quantity=filled, dealid=dealid, orderid=orderid))
        orders_of.put(orderid, order)

    case = Case(f"process_order ({mode.name} fill)", maker(reference), gateway.process_order,
                python.process_order, floor, read, work, number, PUSH_TARGET, PUSH_SPEEDUP, reset,
                framework_target=FRAMEWORK_TARGET)
    case.makers = {"ours": maker(gateway)}
    return case


def case_deal(gateways, number, mode=TradeMode.SIMULATE):
    gateway = gateways.make(mode=mode)
    python = PythonGateway(gateway)
    gateway.orders.put("77", order_for(PUSHED))
    orders, put = gateway.orders, gateway.deals.put
    lots = lot_factor(PUSHED)

    def make():
        return builders.deal_push(order_id="77", code=PUSHED_CODE, qty=200.0, price=380.0)

    def read(table):
        array = arrays_of(table)
        return (array("order_id")[0], array("deal_id")[0], array("qty")[0],
                array("create_time")[0], array("price")[0])

    def work(values):
        orderid, dealid, qty, created, price = values
        order = orders.get(orderid)
        put(dealid, Deal(security=order.security, direction=order.direction,
                         offset=order.offset, order_type=order.order_type,
                         updated_time=try_parsing_datetime(created), filled_avg_price=price,
                         filled_quantity=qty / lots, dealid=dealid, orderid=orderid))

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
            filled_quantity=array("qty")[0] / lots,
            dealid=dealid, orderid=orderid))

    return Case(f"process_deal ({mode.name})", make, gateway.process_deal, python.process_deal,
                floor, read, work, number, PUSH_TARGET, PUSH_SPEEDUP,
                framework_target=FRAMEWORK_TARGET)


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
        return [PositionData(
                    security=by_code.get(code) or Security(code=code, security_name=name),
                    direction=Direction.LONG if side == "LONG" else Direction.SHORT,
                    holding_price=cost, quantity=qty, update_time=now())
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
                mandated=lambda _: [get_security(code=code) for code in codes],
                framework_target=FRAMEWORK_TARGET)


def case_place_order(gateways, number):
    gateway = gateways.make("FutuCryptoGateway", TradeMode.LIVETRADE)
    context = gateway.trd_ctx = FastContext()
    order = order_for(gateway.securities[-1], quantity=0.123454)
    put = gateway.orders.put

    def make():
        context.placed = builders.place_order_result(order_id="9001", code="CC.BTCUSD")
        return order

    def python(order):
        """What a user would write: the crypto rounding, the call, the id of the first row."""
        quantity = crypto_quantity(float(order.quantity))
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
        return order, arrays_of(context.placed)("order_id")[0]

    def work(values):
        """The framework's part, and the client's call that any gateway makes, with the
        arguments the gateway sends (a remark of its length included): the call's cost is the
        client's, not the gateway's."""
        order, orderid = values
        context.place_order(price=order.price, qty=crypto_quantity(order.quantity),
                            code=order.security.code, trd_side="BUY", order_type="NORMAL",
                            trd_env="REAL", remark="tvk-0123456789ab-1")
        order.status = OrderStatus.SUBMITTED
        put(orderid, order)

    def floor(order):
        _, data = context.place_order(price=order.price, qty=crypto_quantity(order.quantity),
                                      code=order.security.code, trd_side="BUY",
                                      order_type="NORMAL", trd_env="REAL")
        array = arrays_of(data)
        orderid = array("order_id")[0]
        order.status = OrderStatus.SUBMITTED
        put(orderid, order)
        return orderid

    return Case("place_order (crypto)", make, gateway.place_order, python, floor, read, work,
                number, PUSH_TARGET, PUSH_SPEEDUP, framework_target=FRAMEWORK_TARGET)


HISTORY_COLUMNS = ("time_key", "open", "high", "low", "close", "volume")


def case_history(gateways, periods, number, target=None, speedup=None, framework_target=None):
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
        """The framework's part, and the client's page requests that any gateway makes: their
        cost is the client's, not the gateway's."""
        fetch()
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
                number, target, speedup, per=("bar", max(periods, 1)), mandated=window_dates,
                framework_target=framework_target)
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
