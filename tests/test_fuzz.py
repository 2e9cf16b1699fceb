"""Fuzzing every entry point that takes outside data: the four push processors (through the
handlers' on_recv_rsp), the handlers' answers to the client, and every broker result the
gateway reads.

Each input is run through the gateway and through a small Python model of the documented
behaviour, written with the plain semantics of `table[column]` read at a row's position. Where
the model succeeds the gateway must give the same result and lines; where the model fails the
gateway must raise a Python exception (never SystemError) and leave its stores, and the order a
push names, exactly as they were. A hang is caught by a watchdog that ends the run (exit status
1) after writing every thread's stack to a file of its own, brokerlink-fuzz-watchdog-<random>.txt
in the temporary directory; a run that ends without a hang removes its file.

A normal run tries a few hundred inputs; FUZZ_EXAMPLES=<n> tries n inputs per target (see the
README for the long run).
"""
import collections.abc
import contextlib
import datetime as dt
import decimal
import fractions
import faulthandler
import io
import math
import operator
import os
import re
import sys
import tempfile
import warnings
from unittest import mock

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, event, example, given, settings
from hypothesis import strategies as st

import futu
from account_rule import expected_account
from builders import history_page, place_order_result
from conftest import default_securities
from futu import RET_ERROR, RET_OK, testing
from futu.handlers import _HandlerBase
from futu.tables import CAPITAL_DISTRIBUTION_COLUMNS
from gateway_model import (
    ORDER_STATUS, convert_status, crypto_quantity, fill_increment, in_board_lots, lots_of, number,
    shares_of_lots, whole_number,
)
from tarnvek_trader.core.balance import AccountBalance
from tarnvek_trader.core.constants import (
    Direction, Exchange, Offset, OrderStatus, OrderType, TradeMode,
)
from tarnvek_trader.core.data import Bar, CapitalDistribution
from tarnvek_trader.core.deal import Deal
from tarnvek_trader.core.order import Order
from tarnvek_trader.core.position import PositionData
from tarnvek_trader.core.security import Commodity, Futures, Security, Stock
from tarnvek_trader.core.utility import try_parsing_datetime
from tarnvek_trader.gateways.futu import brokerlink as bl

# On a failure hypothesis writes a patch of the failing example with a library that warns when
# imported; importing it now, with that warning silenced, keeps the failure a plain test failure.
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    try:
        import hypothesis.extra._patching  # noqa: F401
    except ImportError:
        pass

LONG_RUN = "FUZZ_EXAMPLES" in os.environ
FUZZ = settings(
    max_examples=int(os.environ.get("FUZZ_EXAMPLES", "15")),
    deadline=None,
    database=None,
    derandomize=not LONG_RUN,  # the normal run tries the same inputs every time
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much,
                           HealthCheck.data_too_large],
)
HANG_SECONDS = 60  # one input may take this long, even in a sanitizer build
# The watchdog writes every thread's stack before it ends a run that hangs to a file, since
# output captured by the test runner would be lost with the process; each run has its own.
WATCHDOG_PREFIX = "brokerlink-fuzz-watchdog-"

TIME_FORMAT = "%Y-%m-%d %H:%M:%S"
SIMULATE, LIVE = TradeMode.SIMULATE, TradeMode.LIVETRADE


# -- hostile values ---------------------------------------------------------------------------

class Broken(RuntimeError):
    """Raised by the hostile objects below."""


class Hostile:
    """A value that fails at every use: compared, hashed, shown, converted, indexed, counted."""

    def _fail(self, *args, **kwargs):
        raise Broken("hostile value used")

    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = __str__ = __format__ = _fail
    __float__ = __int__ = __index__ = __bool__ = __len__ = __iter__ = __getitem__ = _fail

    def __hash__(self):
        raise TypeError("unhashable: hostile value")  # a TypeError, as hash() reports

    def __repr__(self):
        return "Hostile()"


class RaisingTable:
    """Looks like a table, but every column read raises."""

    def __getitem__(self, key):
        raise Broken(f"no column {key!r} today")

    def __repr__(self):
        return "RaisingTable()"


class Overlong:
    """A column that claims far more rows than it holds; reading past them raises IndexError."""

    def __init__(self, values):
        self.values = values

    def __len__(self):
        return sys.maxsize

    def __getitem__(self, row):
        return self.values[row]

    def __repr__(self):
        return f"Overlong({self.values!r})"


HOSTILE = Hostile()
NOW = object()  # model marker: a local clock reading
NOTHING = object()  # model marker: nothing happens

junk = st.one_of(
    st.none(), st.booleans(), st.integers(-2**70, 2**70), st.floats(), st.text(max_size=6),
    st.binary(max_size=3), st.lists(st.integers(), max_size=2),
    st.dictionaries(st.text(max_size=1), st.integers(), max_size=1),
    st.sampled_from([HOSTILE, "N/A", "", pd.NA, pd.NaT, np.float64("nan"), np.int64(-1),
                     float("inf"), -0.0, 10**30, object()]),
)
numbers = st.one_of(st.integers(-10**6, 10**6), st.floats(-1e9, 1e9), st.sampled_from([0, 100, 300]))
good_time = st.sampled_from(["2024-05-02 10:30:00", "2024-05-02 10:30:01.147", "2024-05-02",
                             "2024-05-02 10:31"])


def mostly(good, bad=junk):
    """Values of `good`, with an occasional junk value."""
    return st.one_of(good, good, good, good, bad)


class Cell:
    """The cells of one column: `good` values, and now and then `bad` ones."""

    def __init__(self, good, bad=junk):
        self.good, self.bad = good, bad

    def strategy(self, clean):
        return self.good if clean else mostly(self.good, self.bad)


# -- tables ----------------------------------------------------------------------------------

@st.composite
def tables(draw, columns, max_rows=3, min_rows=0):
    """A result table: `columns` maps each read column to a Cell (or a strategy) of its cells.
    One table in three is clean: a DataFrame as the client delivers it, or a dict of lists, with
    good cells only. The others mix in bad cells, missing columns, DataFrames with other row
    labels, columns that fail at every use, tables whose reads raise, and things that are no
    table at all."""
    clean = draw(st.integers(0, 2)) == 0
    n = draw(st.integers(min_rows, max_rows))
    names = list(columns)
    if not clean and draw(st.integers(0, 3)) == 0:
        for dropped in draw(st.lists(st.sampled_from(names), min_size=1, max_size=2)):
            if dropped in names:
                names.remove(dropped)
    cells = {c: columns[c].strategy(clean) if isinstance(columns[c], Cell) else columns[c]
             for c in names}
    rows = [{c: draw(cells[c]) for c in names} for _ in range(n)]
    form = draw(st.sampled_from(["frame"] * 3 + ["dict"] if clean else ["frame"] * 6 + [
        "dict", "relabelled", "hostile columns", "overlong columns", "raising", "junk"]))
    if form == "frame":
        return pd.DataFrame(rows, columns=names)
    if form == "dict":
        return {c: [row[c] for row in rows] for c in names}
    if form == "relabelled":
        return pd.DataFrame(rows, columns=names, index=range(1, n + 1))
    if form == "hostile columns":
        return {c: HOSTILE for c in names}
    if form == "overlong columns":
        return {c: Overlong([row[c] for row in rows]) for c in names}
    if form == "raising":
        return RaisingTable()
    return draw(junk)


@st.composite
def answers(draw, data, width=2, message=st.text(max_size=8)):
    """A broker answer: mostly (code, data), sometimes a failure code with a message, sometimes
    no pair at all."""
    kind = draw(st.sampled_from(["ok"] * 6 + ["refused", "odd code", "not a pair"]))
    if kind == "ok":
        return (RET_OK, draw(data)) + tuple(draw(st.none()) for _ in range(width - 2))
    if kind == "refused":
        return (RET_ERROR, draw(mostly(message))) + (None,) * (width - 2)
    if kind == "odd code":
        code = draw(st.sampled_from([0.0, False, "0", None, HOSTILE, pd.NA, 1, np.int64(0)]))
        return (code, draw(data)) + (None,) * (width - 2)
    return draw(st.one_of(junk, st.tuples(junk), st.tuples(junk, junk, junk, junk),
                          st.just("ab"), st.just([RET_OK, None, None][:width])))


# -- running the gateway and the model ---------------------------------------------------------

class Outcome:
    """What one call did: its result or its exception, and its output lines."""

    def __init__(self, fn, *args, **kwargs):
        self.result = self.error = None
        out = io.StringIO()
        try:
            with contextlib.redirect_stdout(out):
                self.result = fn(*args, **kwargs)
        except Exception as exc:  # noqa: BLE001 - any Python exception is an allowed outcome
            assert not isinstance(exc, SystemError), f"C-API misuse: {exc!r}"
            self.error = exc
        self.lines = out.getvalue().splitlines()

    @property
    def failed(self):
        return self.error is not None


class Watchdog:
    """Ends the process when one input runs longer than HANG_SECONDS."""
    log = None

    @classmethod
    def arm(cls):
        faulthandler.dump_traceback_later(HANG_SECONDS, exit=True, file=cls.log)

    @staticmethod
    def disarm():
        faulthandler.cancel_dump_traceback_later()


@contextlib.contextmanager
def watchdog_file():
    """(open file, path): a file of this run's own in the temporary directory, removed on the way
    out (a hang ends the process before that, and the file keeps the stacks)."""
    fd, path = tempfile.mkstemp(prefix=WATCHDOG_PREFIX, suffix=".txt")
    try:
        with os.fdopen(fd, "w") as log:
            yield log, path
    finally:
        os.unlink(path)


@pytest.fixture(scope="module", autouse=True)
def watchdog_log():
    with watchdog_file() as (log, _):
        Watchdog.log = log
        yield
    Watchdog.log = None


@contextlib.contextmanager
def session(cls_name="FutuGateway", mode=None):
    """A fresh gateway over the default securities and a fresh scripted broker, watched for
    hangs."""
    broker = testing.ScriptedBroker()
    previous = testing.set_backend(broker)
    Watchdog.arm()
    gateway = None
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            gateway = getattr(bl, cls_name)(default_securities(), "fuzz")
        gateway.trade_mode = mode or (LIVE if cls_name == "FutuCryptoGateway" else SIMULATE)
        yield broker, gateway
    finally:
        if gateway is not None:   # stops its catch-up retries too
            with contextlib.redirect_stdout(io.StringIO()), contextlib.suppress(Exception):
                gateway.close()
        Watchdog.disarm()
        testing.set_backend(previous)
        broker.shutdown()


def model(fn, *args):
    """The model's verdict: (True, result, lines) or (False, exception, lines)."""
    out = io.StringIO()
    try:
        with contextlib.redirect_stdout(out):
            return True, fn(*args), out.getvalue().splitlines()
    except Exception as exc:  # noqa: BLE001
        return False, exc, out.getvalue().splitlines()


def same(a, b):
    """Equal as a reader of the record sees it: the same object, equal, or both NaN."""
    if a is b:
        return True
    try:
        if type(a) is type(b) and bool(a == b):
            return True
        if isinstance(a, (int, float, np.number)) and isinstance(b, (int, float, np.number)):
            return bool(a == b) or (math.isnan(a) and math.isnan(b))
    except Exception:  # noqa: BLE001
        return False
    return False


def same_fields(record, expected):
    return all(same(getattr(record, name), value) for name, value in expected.items())


def store_state(store):
    return store.items()


def unchanged(store, before):
    after = store.items()
    return len(after) == len(before) and all(
        ka is kb and va is vb for (ka, va), (kb, vb) in zip(after, before))


def check(outcome, verdict, expected_lines=None):
    """The gateway failed exactly where the model failed, and wrote the model's lines."""
    ok, value, lines = verdict
    event("accepted" if ok else f"refused: {type(value).__name__}")
    assert outcome.failed is not ok, (
        f"model {'succeeded' if ok else f'failed with {value!r}'}, gateway "
        f"{'raised ' + repr(outcome.error) if outcome.failed else 'succeeded'}")
    if ok:
        assert outcome.lines == (lines if expected_lines is None else expected_lines)
    return value


def lookup(securities, code):
    if not isinstance(code, str):
        raise TypeError("code must be a str")
    return next((s for s in securities if s.code == code), None)


def is_empty_text(value):
    return isinstance(value, str) and value == ""


def at(column, row):
    """Row `row` of a column by position, whatever the row labels."""
    if isinstance(column, dict):
        values = list(column.values())
        if not 0 <= row < len(values):
            raise IndexError(row)
        return values[row]
    if hasattr(column, "iloc") and getattr(column, "ndim", None) == 1:
        return column.iloc[row]
    return column[row]


def first(table, column):
    return at(table[column], 0)


def figure(value):
    """A balance or position figure: a number, or "N/A" for one the broker left out."""
    if isinstance(value, str) and value == "N/A":
        return value
    return number(value)


def number_of(value):
    """A number as a double."""
    return float(number(value))


def fractional(value):
    """A crypto quantity: a number or a numeric text, as a float."""
    return float(value if isinstance(value, str) else number(value))


def fill_number(value, crypto=False):
    """A fill or price cell as a float (numeric text too for crypto): TypeError for a masked
    value or one that is no number, ValueError for unreadable text, NaN, infinity or below 0."""
    if isinstance(value, np.ma.core.MaskedConstant):
        raise TypeError("masked")
    if not (crypto and isinstance(value, str)):
        number(value)
    try:
        read = float(value)
    except OverflowError as too_large:
        raise ValueError("not finite") from too_large
    if not math.isfinite(read) or read < 0:
        raise ValueError("not a finite number at or above 0")
    return read


def text_key(orderid):
    """The order tracker keys ids by their text: an id whose text fails fails the push."""
    return orderid if isinstance(orderid, str) else str(orderid)


# -- quote pushes ------------------------------------------------------------------------------

QUOTE_VALUE_COLUMNS = ["last_price", "open_price", "high_price", "low_price", "prev_close_price",
                       "volume", "turnover", "turnover_rate", "amplitude", "suspension",
                       "price_spread", "sec_status"]
CODES = ["HK.00700", "US.AAPL", "HK.HSImain", "CC.BTCUSD", "HK.99999", "hk.00700"]
quote_cells = {
    "code": Cell(st.sampled_from(CODES)),
    "data_date": Cell(st.sampled_from(["2024-05-02"] * 3 + [""]),
                      st.one_of(junk, st.just("2024-13-40"))),
    "data_time": Cell(st.sampled_from(["10:30:00", "10:30:00.147"] * 2 + [""]),
                      st.one_of(junk, st.just("25:00:00"))),
    **{c: st.one_of(numbers, junk) for c in QUOTE_VALUE_COLUMNS},
}


def model_quote(content, securities):
    """security -> expected Quote fields, for each configured security's first row."""
    codes = content["code"]
    rows = len(codes)
    if rows == 0:
        raise KeyError(0)
    found = {}
    for row in range(rows):
        security = lookup(securities, at(codes, row))
        if security is None or any(s is security for s in found):
            continue
        date, time = at(content["data_date"], row), at(content["data_time"], row)
        values = {c: at(content[c], row) for c in QUOTE_VALUE_COLUMNS}
        for c, value in values.items():
            if c not in ("suspension", "sec_status"):
                number(value)
        when = NOW if is_empty_text(date) and is_empty_text(time) else \
            try_parsing_datetime(f"{date} {time}")
        found[security] = dict(security=security, exchange=security.exchange, datetime=when,
                               **values)
    return found


@FUZZ
@given(content=tables(quote_cells, max_rows=4))
def test_quote_pushes(content):
    with session() as (broker, gateway):
        before = store_state(gateway.quote)
        verdict = model(model_quote, content, gateway.securities)
        start = dt.datetime.now()
        outcome = Outcome(broker.push, "quote", "quote", content, sync=True)
        end = dt.datetime.now()
        check(outcome, verdict, [])
        if outcome.failed:
            assert unchanged(gateway.quote, before)
            return
        expected = verdict[1]
        assert outcome.result == (RET_OK, content) and outcome.result[1] is content
        for security in gateway.securities:
            quote = gateway.quote.get(security)
            if security not in expected:
                assert quote is dict(before).get(security)
                continue
            fields = expected[security]
            if fields["datetime"] is NOW:
                assert start <= quote.datetime <= end
                del fields["datetime"]
            assert same_fields(quote, fields)


# -- order-book pushes -------------------------------------------------------------------------

level_numbers = mostly(numbers)  # now and then text, bytes, a sequence or None
levels = st.lists(
    mostly(st.one_of(
        st.tuples(level_numbers, level_numbers, level_numbers),
        st.tuples(level_numbers, level_numbers, level_numbers,
                  st.dictionaries(st.integers(), st.integers(), max_size=1)),
        st.lists(level_numbers, min_size=3, max_size=4)),
        st.one_of(st.lists(numbers, max_size=2), st.tuples(numbers), junk)),
    max_size=25)


@st.composite
def orderbook_contents(draw):
    content = {
        "code": draw(mostly(st.sampled_from(CODES))),
        "name": "NAME",
        "svr_recv_time_bid": draw(mostly(st.one_of(good_time, st.just("")))),
        "svr_recv_time_ask": draw(mostly(st.one_of(good_time, st.just("")))),
        "Bid": draw(mostly(levels, st.one_of(junk, st.text(max_size=3)))),
        "Ask": draw(mostly(levels, st.one_of(junk, st.text(max_size=3)))),
    }
    if draw(st.integers(0, 5)) == 0:
        del content[draw(st.sampled_from(sorted(content)))]
    return draw(st.sampled_from([content] * 8 + [
        pd.Series(content, dtype=object), list(content.items()), RaisingTable(), None]))


def model_orderbook(content, securities):
    if not isinstance(content, collections.abc.Mapping):
        raise TypeError("content must be a mapping")
    security = lookup(securities, content["code"])
    if security is None:
        return NOTHING
    ask, bid = content["svr_recv_time_ask"], content["svr_recv_time_bid"]
    known = [try_parsing_datetime(t) for t in (ask, bid) if not is_empty_text(t)]
    fields = dict(security=security, exchange=security.exchange,
                  datetime=NOW if not known else known[0] if len(known) == 1 or known[0] > known[1]
                  else known[1])
    for side, key in (("bid", "Bid"), ("ask", "Ask")):
        for n, entry in enumerate(content[key], 1):
            number(entry[0]), number(entry[1]), number(entry[2])
            fields.update({f"{side}_price_{n}": entry[0], f"{side}_volume_{n}": entry[1],
                           f"{side}_num_{n}": entry[2]})
    return fields


@FUZZ
@given(content=orderbook_contents())
def test_orderbook_pushes(content):
    with session() as (broker, gateway):
        before = store_state(gateway.orderbook)
        verdict = model(model_orderbook, content, gateway.securities)
        start = dt.datetime.now()
        outcome = Outcome(broker.push, "quote", "orderbook", content, sync=True)
        end = dt.datetime.now()
        check(outcome, verdict, [])
        if outcome.failed or verdict[1] is NOTHING:
            assert unchanged(gateway.orderbook, before)
            return
        fields = verdict[1]
        record = gateway.orderbook.get(fields["security"])
        assert len(gateway.orderbook) == len(before) + 1
        if fields["datetime"] is NOW:
            assert start <= record.datetime <= end
            del fields["datetime"]
        assert same_fields(record, fields)
        for side in ("bid", "ask"):  # levels beyond the pushed depth keep their defaults
            depth = len(content["Bid" if side == "bid" else "Ask"])
            assert getattr(record, f"{side}_price_{depth + 1}", None) is None


# -- order and deal pushes -----------------------------------------------------------------------

ORDER_ID = "1"
order_ids = Cell(st.sampled_from([ORDER_ID] * 4 + ["2", np.str_(ORDER_ID), 1]))
order_cells = {
    "order_id": order_ids,
    "dealt_qty": Cell(st.one_of(numbers, st.sampled_from(["0.25", "300"]))),
    "dealt_avg_price": Cell(numbers),
    "updated_time": Cell(good_time),
    "order_status": Cell(st.sampled_from(sorted(ORDER_STATUS)), st.one_of(junk, st.sampled_from(
        ["FILLED", "NONE"]))),
}
deal_cells = {
    "order_id": order_ids,
    "deal_id": Cell(st.one_of(st.integers(0, 3), st.sampled_from(["d1", "d2"]))),
    "qty": Cell(st.one_of(numbers, st.sampled_from(["0.25", "200"]))),
    "price": st.one_of(numbers, junk),
    "create_time": Cell(good_time),
}
securities_of_orders = st.one_of(
    st.sampled_from(default_securities()[:3]),
    st.builds(lambda lot: Stock("HK.00005", "HSBC", lot_size=lot, exchange=Exchange.SEHK),
              mostly(st.sampled_from([100, 400, 1, 0, 100.0, np.int64(500)]))))


FINAL_STATUSES = {"FILLED_ALL", "CANCELLED_ALL", "CANCELLED_PART", "FAILED", "SUBMIT_FAILED",
                  "DELETED"}
CANCELLING_STATUSES = {"CANCELLING_PART", "CANCELLING_ALL"}


class OrderModel:
    """Where the order stands as the gateway keeps it: the newest update applied (fill, stage,
    update time) and the fill that simulated deals already account for."""

    def __init__(self):
        self.latest = None          # (fill, stage, time)
        self.rollback_time = ""
        self.quantity = self.price = 0.0

    @staticmethod
    def progress(dealt, time, status):
        fill = float(dealt) if isinstance(dealt, (int, float)) else math.nan
        text = str(time) if isinstance(time, str) else ""
        status = status if isinstance(status, str) else None
        stage = 2 if status in FINAL_STATUSES else 1 if status in CANCELLING_STATUSES or \
            status == "FILL_CANCELLED" else 0
        return fill, stage, text, status == "FILL_CANCELLED"

    def outdated(self, fill, stage, time, rollback):
        if self.latest is None:
            return False
        last_fill, last_stage, last_time = self.latest

        def earlier(a, b):
            return bool(a) and bool(b) and a < b
        if rollback:
            return earlier(time, last_time)
        if earlier(time, self.rollback_time):
            return True
        if last_stage == 2 and stage != 2:
            return True
        if fill < last_fill:
            return True
        return fill == last_fill and (stage < last_stage or (
            stage == last_stage and earlier(time, last_time)))


def model_order_push(content, order, mode, crypto, model_state):
    """(order fields, deal fields or None) for a push of the stored order; NOTHING otherwise."""
    orderid = first(content, "order_id")
    text_key(orderid)
    if {ORDER_ID: order}.get(orderid) is None:
        return NOTHING
    dealt = first(content, "dealt_qty")
    security = order.security
    if not crypto and in_board_lots(security):
        number(security.lot_size)
    total = fill_number(dealt, crypto)
    filled = fractional(dealt) if crypto else lots_of(security, dealt)
    updated = try_parsing_datetime(first(content, "updated_time"))
    average = first(content, "dealt_avg_price")
    price = fill_number(average)
    status = convert_status(first(content, "order_status"))
    simulated = not crypto and mode == SIMULATE and status in (OrderStatus.FILLED,
                                                               OrderStatus.PART_FILLED)
    fill, stage, time, rollback = model_state.progress(
        total, first(content, "updated_time"), first(content, "order_status"))
    if model_state.outdated(fill, stage, time, rollback):
        return NOTHING
    model_state.latest = (fill, stage, time)
    if rollback:
        model_state.rollback_time = time
    deal = None
    if simulated:
        increment = fill_increment(model_state.quantity, model_state.price, total, price)
        if increment is not None:
            quantity = lots_of(security, increment[0])
            deal = dict(security=security, direction=order.direction, offset=order.offset,
                        order_type=order.order_type, updated_time=updated,
                        filled_avg_price=increment[1], filled_quantity=quantity, orderid=orderid)
            model_state.quantity, model_state.price = total, price
    return dict(filled_quantity=filled, updated_time=updated, filled_avg_price=average,
                status=status), deal


@pytest.mark.parametrize("cls_name, mode", [
    ("FutuGateway", SIMULATE), ("FutuGateway", LIVE), ("FutuCryptoGateway", LIVE)])
@FUZZ
@given(security=securities_of_orders, pushes=st.lists(tables(order_cells, max_rows=2), min_size=1,
                                                      max_size=3))
def test_order_pushes(cls_name, mode, security, pushes):
    crypto = cls_name == "FutuCryptoGateway"
    kind = "crypto" if crypto else "sec"
    with session(cls_name, mode) as (broker, gateway):
        order = Order(security, 380.0, 3, Direction.LONG, Offset.OPEN, OrderType.LIMIT)
        gateway.orders.put(ORDER_ID, order)
        fills = OrderModel()
        for content in pushes:
            orders, deals, fields = store_state(gateway.orders), store_state(gateway.deals), \
                dict(vars(order))
            saved = vars(fills).copy()
            verdict = model(model_order_push, content, order, mode, crypto, fills)
            outcome = Outcome(broker.push, kind, "order", content, sync=True)
            check(outcome, verdict, [])
            if outcome.failed or verdict[1] is NOTHING:
                vars(fills).update(saved)
                assert unchanged(gateway.orders, orders) and unchanged(gateway.deals, deals)
                assert all(vars(order)[k] is v for k, v in fields.items())
                continue
            expected, deal = verdict[1]
            assert same_fields(order, expected) and gateway.orders.get(ORDER_ID) is order
            made = [d for k, d in gateway.deals.items() if all(k is not k0 for k0, _ in deals)]
            assert len(made) == (deal is not None)
            if deal is not None:
                (made,) = made
                price = deal.pop("filled_avg_price")
                assert same_fields(made, deal) and made.dealid.startswith("futu-sim-deal-")
                assert same(made.filled_avg_price, price) or math.isclose(
                    made.filled_avg_price, price, rel_tol=1e-12)


def model_deal_push(content, order, crypto):
    orderid, dealid = first(content, "order_id"), first(content, "deal_id")
    text_key(orderid)
    if {ORDER_ID: order}.get(orderid) is None:
        return NOTHING
    quantity = first(content, "qty")
    security = order.security
    if not crypto and in_board_lots(security):
        number(security.lot_size)
    fill_number(quantity, crypto)
    quantity = fractional(quantity) if crypto else lots_of(security, quantity)
    updated = try_parsing_datetime(first(content, "create_time"))
    price = first(content, "price")
    fill_number(price)
    fields = dict(security=security, direction=order.direction, offset=order.offset,
                  order_type=order.order_type, updated_time=updated,
                  filled_avg_price=price, filled_quantity=quantity,
                  dealid=dealid, orderid=orderid)
    hash(dealid)  # the deal store is keyed by it
    return fields


@pytest.mark.parametrize("cls_name", ["FutuGateway", "FutuCryptoGateway"])
@FUZZ
@given(security=securities_of_orders, content=tables(deal_cells, max_rows=2))
def test_deal_pushes(cls_name, security, content):
    crypto = cls_name == "FutuCryptoGateway"
    with session(cls_name, LIVE) as (broker, gateway):
        order = Order(security, 380.0, 3, Direction.LONG, Offset.OPEN, OrderType.LIMIT)
        gateway.orders.put(ORDER_ID, order)
        orders, deals, fields = store_state(gateway.orders), store_state(gateway.deals), \
            dict(vars(order))
        verdict = model(model_deal_push, content, order, crypto)
        outcome = Outcome(broker.push, "crypto" if crypto else "sec", "deal", content, sync=True)
        check(outcome, verdict, [])
        assert unchanged(gateway.orders, orders)  # a deal push never touches its order
        assert all(vars(order)[k] is v for k, v in fields.items())
        if outcome.failed or verdict[1] is NOTHING:
            assert unchanged(gateway.deals, deals)
            return
        (deal,) = gateway.deals.values()
        assert isinstance(deal, Deal) and same_fields(deal, verdict[1])


catch_up_order_cells = {**order_cells, "order_status": Cell(st.sampled_from(
    sorted(s for s in ORDER_STATUS if s != "FILL_CANCELLED")), junk)}
catch_up_answers = st.one_of(
    st.tuples(st.just(RET_OK), tables(catch_up_order_cells, max_rows=3)),
    st.tuples(st.sampled_from([RET_ERROR, -1]), st.sampled_from(["rate limited", "", None])),
    junk)
catch_up_deal_answers = st.one_of(st.tuples(st.just(RET_OK), tables(deal_cells, max_rows=3)),
                                  st.just((RET_ERROR, "refused")), junk)


@pytest.mark.parametrize("cls_name, mode", [
    ("FutuGateway", SIMULATE), ("FutuGateway", LIVE), ("FutuCryptoGateway", LIVE)])
@FUZZ
@given(rounds=st.lists(st.tuples(catch_up_answers, catch_up_answers, catch_up_deal_answers),
                       min_size=1, max_size=3))
def test_catch_up_answers(cls_name, mode, rounds):
    """Whatever the broker answers, a catch-up round fails with a Python error or a failure line
    and nothing changed, or applies what it may: an order's fill never goes down (no rollback is
    drawn) and no deal is stored twice."""
    with session(cls_name, mode) as (broker, gateway):
        order = Order(default_securities()[1], 380.0, 3, Direction.LONG, Offset.OPEN,
                      OrderType.LIMIT)
        broker.queue("place_order", (RET_OK, place_order_result(ORDER_ID)))
        with contextlib.redirect_stdout(io.StringIO()):
            gateway.place_order(order)
        for working, finished, deals in rounds:
            broker.queue("order_list_query", working)
            broker.queue("history_order_list_query", finished)
            broker.queue("deal_list_query", deals)
            filled, stored = order.filled_quantity, gateway.deals.items()
            reported, hook = [], sys.unraisablehook
            sys.unraisablehook = reported.append   # rows that fail are reported, not raised
            try:
                outcome = Outcome(gateway.reconcile)
            finally:
                sys.unraisablehook = hook
            if outcome.result is None:
                assert outcome.failed or outcome.lines[0].startswith("FUTU")
                assert outcome.failed or " [reconcile](" in outcome.lines[0]
                if not outcome.failed:
                    assert order.filled_quantity is filled and unchanged(gateway.deals, stored)
                continue
            assert set(outcome.result) == {"orders", "deals"}
            if isinstance(filled, float) and isinstance(order.filled_quantity, float) and \
                    not math.isnan(filled) and not math.isnan(order.filled_quantity):
                assert order.filled_quantity >= filled
            assert len(gateway.deals) >= len(stored)
            for key, deal in stored:
                assert gateway.deals.get(key) is deal


# -- the handlers' answers -----------------------------------------------------------------------

push_codes = st.sampled_from([RET_OK, RET_OK, RET_ERROR, -1, 1, 0.0, False, True, "0", None,
                              np.int64(0), float("nan"), pd.NA, HOSTILE])


@FUZZ
@given(kind=st.sampled_from(["quote", "orderbook", "order", "deal"]), ret_code=push_codes,
       valid=st.booleans())
def test_handlers_answer_with_the_push_code(kind, ret_code, valid):
    """A push the client parsed as a success is processed and answered (RET_OK, content); any
    other is answered (RET_ERROR, content) untouched; a code that cannot be compared raises."""
    import builders
    content = {"quote": builders.quote_push, "orderbook": builders.orderbook_push,
               "order": lambda: builders.order_push(order_id=ORDER_ID),
               "deal": lambda: builders.deal_push(order_id=ORDER_ID)}[kind]()
    if not valid:
        content = {"Bid": None} if kind == "orderbook" else pd.DataFrame({"code": ["HK.00700"]})
    with session() as (broker, gateway):
        order = Order(default_securities()[0], 1.0, 1, Direction.LONG)
        gateway.orders.put(ORDER_ID, order)
        stores = [gateway.quote, gateway.orderbook, gateway.orders, gateway.deals]
        before = [store_state(s) for s in stores]
        ctx = "quote" if kind in ("quote", "orderbook") else "sec"
        outcome = Outcome(broker.push, ctx, kind, content, ret_code=ret_code, sync=True)
        processed = order.updated_time is not None or not all(map(unchanged, stores, before))
        try:
            success = bool(ret_code == RET_OK)
        except Exception:  # noqa: BLE001 - the gateway must raise too
            assert outcome.failed and all(map(unchanged, stores, before))
            return
        if not success:
            assert outcome.result == (RET_ERROR, content) and outcome.result[1] is content
            assert all(map(unchanged, stores, before))
        elif valid:
            assert outcome.result == (RET_OK, content) and outcome.result[1] is content
            assert processed
        else:
            assert outcome.failed and all(map(unchanged, stores, before))


def parses():
    """What the client base's on_recv_rsp may give: pairs and everything that is not one. Each
    is made afresh, so an iterator can be unpacked once by the model and once by the gateway."""
    values = st.one_of(junk, st.tuples(junk), st.tuples(st.just(RET_OK), junk, junk),
                       st.tuples(st.sampled_from([RET_OK, RET_ERROR, HOSTILE]), junk),
                       st.just("ab"), st.just([RET_ERROR, None]), st.just({"a": 1, "b": 2}))
    iterators = st.lists(st.sampled_from([RET_ERROR, "x"]), max_size=3)
    return st.one_of(values.map(lambda v: ("value", v)), iterators.map(lambda v: ("iterator", v)))


def made(parse):
    kind, value = parse
    return iter(list(value)) if kind == "iterator" else value


@FUZZ
@given(kind=st.sampled_from(["quote", "orderbook", "order", "deal"]), parse=parses())
def test_handlers_take_whatever_the_client_base_parses(kind, parse):
    """The base's parse is unpacked as Python unpacks a pair; a code other than RET_OK answers
    (RET_ERROR, content) without processing; whatever fails raises and stores nothing."""
    def unpack(value):
        code, content = value
        return code, content, bool(code == RET_OK)

    with session() as (broker, gateway):
        stores = [gateway.quote, gateway.orderbook, gateway.orders, gateway.deals]
        before = [store_state(s) for s in stores]
        ctx = "quote" if kind in ("quote", "orderbook") else "sec"
        ok, value, _ = model(unpack, made(parse))
        with mock.patch.object(_HandlerBase, "on_recv_rsp", lambda self, rsp: made(parse)):
            outcome = Outcome(broker.push, ctx, kind, None, sync=True)
        if outcome.failed:
            assert all(map(unchanged, stores, before))
        if not ok:
            assert outcome.failed and type(outcome.error) is type(value)
        elif not value[2]:
            assert outcome.result[0] == RET_ERROR and same(outcome.result[1], value[1])


# -- recent bar and capital distribution ----------------------------------------------------------

kline_cells = {
    "time_key": Cell(st.sampled_from(["2024-05-02 10:30:00", "2024-05-02", "2024-05-02 25:00:00"])),
    **{c: st.one_of(numbers, junk) for c in ("open", "high", "low", "close", "volume")},
}
capital_cells = {
    "update_time": Cell(st.sampled_from(["2024-05-02 10:30:00", "2024/05/02 10:30:00"])),
    **{c: st.one_of(numbers, junk) for c in CAPITAL_DISTRIBUTION_COLUMNS if c != "update_time"},
}
BAR_COLUMNS = ("time_key", "open", "high", "low", "close", "volume")


def refused(method, argument, answer):
    """The failure line of a refused answer (code != RET_OK), or None for an accepted one; raises
    as unpacking the answer, comparing its code or showing its message raises."""
    code, data = answer
    if code == RET_OK:
        return None, data
    print(f"[{method}]({argument}) failed: {data}" if argument is not None
          else f"[{method}] failed: {data}")
    return NOTHING, None


def model_recent_bar(security, answer):
    line, table = refused("get_recent_bar", security.code, answer)
    if line is NOTHING:
        return None
    columns = [table[c] for c in BAR_COLUMNS]
    bars = []
    for row in range(len(columns[0])):
        when = dt.datetime.strptime(at(columns[0], row), TIME_FORMAT)
        bars.append(dict(datetime=when, security=security,
                         **{c: number(at(columns[i], row)) for i, c in enumerate(BAR_COLUMNS)
                            if i}))
    if len(bars) != 1:
        raise AssertionError(f"We only get 1 kline, but received {len(bars)} rows.")
    return bars[0]


@pytest.mark.parametrize("cls_name", ["FutuGateway", "FutuCryptoGateway"])
@FUZZ
@given(answer=answers(tables(kline_cells, max_rows=2)))
def test_recent_bar_answers(cls_name, answer):
    with session(cls_name) as (broker, gateway):
        security = gateway.securities[0]
        broker.queue("get_cur_kline", answer)
        outcome = Outcome(gateway.get_recent_bar, security)
        expected = check(outcome, model(model_recent_bar, security, answer))
        if outcome.failed or expected is None:
            assert outcome.result is None
        else:
            assert isinstance(outcome.result, Bar) and same_fields(outcome.result, expected)


def model_capital_distribution(security, answer):
    line, table = refused("get_recent_capital_distribution", security.code, answer)
    if line is NOTHING:
        return None
    when = dt.datetime.strptime(first(table, "update_time"), TIME_FORMAT)
    return dict(datetime=when, security=security, **{
        c: number(first(table, c)) for c in CAPITAL_DISTRIBUTION_COLUMNS
        if c not in ("update_time", "capital_in_super", "capital_out_super")})


@FUZZ
@given(answer=answers(tables(capital_cells, max_rows=2)))
def test_capital_distribution_answers(answer):
    with session() as (broker, gateway):
        security = gateway.securities[0]
        broker.queue("get_capital_distribution", answer)
        outcome = Outcome(gateway.get_recent_capital_distribution, security)
        expected = check(outcome, model(model_capital_distribution, security, answer))
        if not outcome.failed and expected is not None:
            assert isinstance(outcome.result, CapitalDistribution)
            assert same_fields(outcome.result, expected)
        else:
            assert outcome.result is None


# -- history pages --------------------------------------------------------------------------------

history_cells = {
    "time_key": Cell(st.sampled_from(["2024-05-02 10:30:00", "2024-05-03 09:31:00",
                                        "2024-05-02"]), st.one_of(junk, st.just("10:30"))),
    **{c: st.one_of(numbers, junk) for c in ("open", "high", "low", "close", "volume")},
}
NO_MORE_PAGES = (RET_ERROR, "no scripted response for request_history_kline", None)


@st.composite
def page_answers(draw):
    """The answers of request_history_kline, one per page: a page and its next key, a refusal,
    or no triple at all."""
    pages = []
    for i in range(draw(st.integers(0, 4))):
        kind = draw(st.sampled_from(["page"] * 6 + ["refused", "odd"]))
        if kind == "page":
            key = draw(st.sampled_from([None, f"key-{i}", f"key-{i}", 0, HOSTILE]))
            pages.append((RET_OK, draw(tables(history_cells, max_rows=4)), key))
        elif kind == "refused":
            pages.append((RET_ERROR, draw(mostly(st.text(max_size=6))), None))
        else:
            pages.append(draw(st.one_of(junk, st.tuples(junk, junk), st.tuples(
                st.sampled_from([RET_OK, HOSTILE, "0"]), junk, junk))))
    return pages


def model_pages(answers_):
    pages = []
    for i in range(len(answers_) + 1):
        code, data, key = answers_[i] if i < len(answers_) else NO_MORE_PAGES
        if code != RET_OK:
            print(f"error: {data}")
            break
        pages.append(data)
        if key is None:
            break
    return pages


def model_window(answers_, periods, freq):
    """The newest `periods` rows of the six bar columns, or None when no page arrived."""
    periods = whole_number(periods)
    if periods < 0:
        raise ValueError("periods must not be negative")
    frequency_days = math.trunc(periods / 5.0 / 60.0) + 5 if freq == "1Min" else \
        math.trunc(periods * 7.0 / 5.0) + 60
    dt.datetime.now() - dt.timedelta(days=frequency_days)  # the window's first day
    pages = model_pages(answers_)
    if not pages:
        return None
    # Newest page first, until the pages read hold `periods` rows: older pages are not read.
    read, lengths = [], []
    for page in reversed(pages):
        if sum(lengths) >= periods:
            break
        read.append(page)
        lengths.append(len(page["time_key"]))
    if sum(lengths) > sys.maxsize:
        raise OverflowError("more rows than can be counted")
    if sum(lengths) < periods:
        raise AssertionError("Data received is not sufficient")
    skip = sum(lengths) - periods
    rows = []
    for page, length in zip(reversed(read), reversed(lengths)):
        columns = [page[c] for c in BAR_COLUMNS]
        rows += [[at(column, row) for column in columns] for row in range(skip, length)]
        skip = 0
    return type(pages[0]), rows


def model_historical_bars(security, answers_, periods, freq):
    window = model_window(answers_, periods, freq)
    if window is None:
        raise RuntimeError("no historical bars")
    return [dict(datetime=try_parsing_datetime(row[0]), security=security,
                 **dict(zip(BAR_COLUMNS[1:], map(number, row[1:])))) for row in window[1]]


history_periods = mostly(st.one_of(st.integers(0, 8), st.sampled_from(
    [-1, 2**62, 2**63 - 1, 2**63, 2.9, True, np.int64(3), decimal.Decimal("2.5")])))


@FUZZ
@given(answers_=page_answers(), periods=history_periods, freq=st.sampled_from(["1Min", "1Day"]))
@example(answers_=[], periods=2**63 - 1, freq="1Day")  # a window of more days than int64 holds
def test_historical_bar_pages(answers_, periods, freq):
    with session() as (broker, gateway):
        security = gateway.securities[0]
        broker.queue("request_history_kline", *answers_)
        outcome = Outcome(gateway.req_historical_bars, security, periods, freq, None,
                          trading_sessions=[] if freq == "1Day" else None)
        expected = check(outcome, model(model_historical_bars, security, answers_, periods, freq))
        if not outcome.failed:
            assert len(outcome.result) == len(expected)
            assert all(isinstance(b, Bar) and same_fields(b, e)
                       for b, e in zip(outcome.result, expected))


@FUZZ
@given(answers_=page_answers(), periods=history_periods)
@example(answers_=[], periods=221990700)  # a window starting before the year 1
@example(answers_=[(RET_OK, False, None)], periods=0)  # a page of no table type
def test_historical_window_table(answers_, periods):
    """_api_get_historical_bar joins the newest rows into a table of the pages' own type."""
    def expected_table(window):
        if window is None:
            return None
        kind, rows = window
        return kind({c: [row[i] for row in rows] for i, c in enumerate(BAR_COLUMNS)})

    with session() as (broker, gateway):
        broker.queue("request_history_kline", *answers_)
        outcome = Outcome(gateway._api_get_historical_bar, "HK.00700", "Equity_SEHK",
                          periods=periods)
        expected = check(outcome, model(lambda: expected_table(
            model_window(answers_, periods, "1Min"))))
        if outcome.failed or expected is None:
            assert outcome.result is None
            return
        assert type(outcome.result) is type(expected)
        if not hasattr(expected, "keys"):   # a page of no table type: whatever it makes of one
            assert same(outcome.result, expected)
            return
        assert list(outcome.result.keys()) == list(BAR_COLUMNS)
        for c in BAR_COLUMNS:
            assert len(outcome.result[c]) == len(expected[c])
            assert all(same(a, b) for a, b in zip(list(outcome.result[c]), list(expected[c])))


@FUZZ
@given(answers_=page_answers(), max_count=mostly(st.one_of(st.integers(1, 1000), st.sampled_from(
    [500.7, True, np.int64(100), decimal.Decimal("250.5")]))))
def test_page_sequence_arguments(answers_, max_count):
    """max_count is any number, truncated; what is not a number fails before any request."""
    def model_sequence():
        rows = whole_number(max_count)
        return rows, model_pages(answers_)

    with session() as (broker, gateway):
        broker.queue("request_history_kline", *answers_)
        outcome = Outcome(lambda: list(gateway._api_req_historical_bar(
            "HK.00700", "2024-01-01", "2024-01-31", max_count=max_count)))
        expected = check(outcome, model(model_sequence))
        calls = broker.calls_to("request_history_kline")
        if outcome.failed and not calls:
            return
        rows, pages = expected if not outcome.failed else (whole_number(max_count), None)
        assert all(c.kwargs["max_count"] == rows and type(c.kwargs["max_count"]) is int
                   for c in calls)
        if pages is not None:
            assert len(outcome.result) == len(pages)
            assert all(a is b for a, b in zip(outcome.result, pages))


# -- placing and cancelling -------------------------------------------------------------------------

place_cells = {"order_id": Cell(st.sampled_from(["1", "8851253467412108811", ""]),
                                  st.one_of(junk, st.lists(st.integers(), max_size=1)))}
quantities = st.one_of(st.integers(-5, 10**4), st.floats(-10, 1e6), st.sampled_from(
    [1.15, 2.5, 1e-17, 0.000012, 2**60, 10**30, 1e300, float("nan"), float("inf"), True,
     np.int64(3), np.float32(1.5), decimal.Decimal("1.15"), fractions.Fraction(23, 20)]), junk)
prices = mostly(st.one_of(st.floats(0, 1e6), st.integers(0, 10**6), st.just(np.float64(380.5))))
lot_sizes = mostly(st.sampled_from([100, 400, 1, 0, 100.0, np.int64(500), decimal.Decimal(100)]))
order_types = st.sampled_from([OrderType.MARKET, OrderType.LIMIT, OrderType.LIMIT, OrderType.STOP])
directions = st.sampled_from([Direction.LONG, Direction.SHORT, Direction.NET])


def broker_terms(order, crypto):
    """The keywords place_order sends, or the empty text with its line when the gateway stops
    before sending."""
    if order.order_type == OrderType.MARKET:
        price, kind = 0.01, futu.OrderType.MARKET
    elif order.order_type == OrderType.LIMIT:
        price, kind = number(order.price), futu.OrderType.NORMAL
    else:
        gateway_text = "FutuCryptoGateway." if crypto else "Futu Gateway."
        raise ValueError(f"Order type {order.order_type} is not supported in {gateway_text}")
    security = order.security
    if crypto:
        quantity = number_of(order.quantity)
        if quantity <= 0:
            print(f"[place_order]({order}) failed: quantity must be > 0")
            return None
        quantity = crypto_quantity(quantity)
        if quantity <= 0:
            print(f"[place_order]({order}) failed: quantity rounds to 0 (min tick is usually "
                  "0.00001 for BTC pairs)")
            return None
        code = security.code
    else:
        if in_board_lots(security):
            quantity = shares_of_lots(order.quantity, security.lot_size)
        else:
            quantity = whole_number(order.quantity)
        code = security.code
        if isinstance(security, Futures) and "HK." in code and "main" in code:
            code = code.replace("main", security.expiry_date[2:6])
    side = {Direction.LONG: futu.TrdSide.BUY, Direction.SHORT: futu.TrdSide.SELL}.get(
        order.direction)
    if side is None:
        raise ValueError(f"Direction {order.direction} is not supported.")
    sent = dict(price=price, qty=quantity, code=code, trd_side=side, order_type=kind,
                trd_env=futu.TrdEnv.REAL if crypto else futu.TrdEnv.SIMULATE)
    if not crypto:
        account = expected_account(testing.DEFAULT_ACCOUNTS["sec"], futu.TrdEnv.SIMULATE, code)
        if isinstance(account, str):
            print(f"[place_order]({order}) failed: {account}")
            return None
        if account is not None:
            sent["acc_id"] = account
    return sent


def model_place_order(order, answer, crypto):
    """(the keywords sent or None, the order id or NOTHING when nothing is stored)."""
    sent = broker_terms(order, crypto)
    if sent is None:
        return None, NOTHING
    code, data = answer
    if code != RET_OK:
        print(f"[place_order]({order}) failed: {data}")
        return sent, NOTHING
    orderid = first(data, "order_id")
    hash(orderid)  # the order store is keyed by it
    return sent, orderid


@pytest.mark.parametrize("cls_name", ["FutuGateway", "FutuCryptoGateway"])
@FUZZ
@given(security=st.sampled_from(default_securities() + ["lot size"]), lot_size=lot_sizes,
       quantity=quantities, price=prices, order_type=order_types, direction=directions,
       answer=answers(tables(place_cells, max_rows=2)))
def test_place_order_answers(cls_name, security, lot_size, quantity, price, order_type, direction,
                             answer):
    crypto = cls_name == "FutuCryptoGateway"
    if security == "lot size":
        security = Stock("HK.00005", "HSBC", lot_size=lot_size, exchange=Exchange.SEHK)
    with session(cls_name) as (broker, gateway):
        order = Order(security, price, quantity, direction, Offset.OPEN, order_type)
        broker.queue("place_order", answer)
        orders = store_state(gateway.orders)
        verdict = model(model_place_order, order, answer, crypto)
        outcome = Outcome(gateway.place_order, order)
        check(outcome, verdict)
        calls = broker.calls_to("place_order")
        if outcome.failed:
            # Nothing is stored; the status is only written once the broker accepted.
            assert unchanged(gateway.orders, orders)
            assert order.status is OrderStatus.UNKNOWN or calls
            return
        sent, orderid = verdict[1]
        kwargs = dict(calls[0].kwargs) if calls else None
        if kwargs is not None:   # every order carries a remark of the gateway's own
            assert kwargs.pop("remark").startswith("tk-")
        assert kwargs == sent
        if orderid is NOTHING:
            assert outcome.result == "" and order.status is OrderStatus.UNKNOWN
            assert unchanged(gateway.orders, orders)
            return
        assert same(outcome.result, orderid) and order.status is OrderStatus.SUBMITTED
        ((key, stored),) = gateway.orders.items()  # stored under the very id returned
        assert key is outcome.result and stored is order


MARKETS = ["HK", "US", "CN", "HKCC", "SG", "N/A"]
account_cells = {
    "acc_id": Cell(st.one_of(st.sampled_from([testing.HK_PAPER, testing.US_PAPER, 7]),
                             st.integers(1, 2**63 - 1).map(np.int64))),
    "trd_env": Cell(st.sampled_from([futu.TrdEnv.SIMULATE, futu.TrdEnv.REAL, "simulate"])),
    "trdmarket_auth": Cell(st.lists(st.sampled_from(MARKETS), max_size=3),
                           st.one_of(junk, st.lists(junk, max_size=2))),
    "sim_acc_type": Cell(st.sampled_from(["STOCK", "OPTION", "FUTURES", "N/A"])),
}


def model_account_list(order, answer):
    """The account a securities order names from the gateway's own account-list answer, or
    NOTHING after the failure line."""
    code, data = answer
    if code != RET_OK:
        print(f"[place_order]({order}) failed: {data}")
        return NOTHING
    columns = {c: data[c] for c in ("acc_id", "trd_env", "trdmarket_auth", "sim_acc_type")}
    rows = []
    for row in range(len(columns["acc_id"])):
        texts = {c: at(columns[c], row) for c in ("trd_env", "sim_acc_type")}
        markets = list(at(columns["trdmarket_auth"], row))
        for text in [*texts.values(), *markets]:
            if not isinstance(text, str):
                raise TypeError("not a str")
            text.encode("utf-8")
        rows.append(dict(texts, trdmarket_auth=markets,
                         acc_id=operator.index(at(columns["acc_id"], row))))
    account = expected_account(rows, futu.TrdEnv.SIMULATE, order.security.code)
    if isinstance(account, str):
        print(f"[place_order]({order}) failed: {account}")
        return NOTHING
    kept = [r["acc_id"] for r in testing.DEFAULT_ACCOUNTS["sec"]
            if r["trd_env"] == futu.TrdEnv.SIMULATE]
    if account not in kept:  # the client's own list decides what it accepts
        print(f"[place_order]({order}) failed: ERROR. Nonexisting acc_id {account}!")
        return NOTHING
    return account


@FUZZ
@given(security=st.sampled_from(default_securities()[:2]),
       answer=answers(tables(account_cells, max_rows=4)))
@example(security=default_securities()[0], answer=(RET_OK, pd.DataFrame(  # rows read by position
    {"acc_id": [3450309], "trd_env": ["SIMULATE"], "trdmarket_auth": [["HK"]],
     "sim_acc_type": ["STOCK"]}, index=[1])))
def test_account_list_answers(security, answer):
    with session() as (broker, gateway):
        ctx = gateway.trd_ctx
        first = [answer]
        listed = ctx.get_acc_list  # the client's own requests get the scripted list
        ctx.get_acc_list = lambda: first.pop() if first else listed()
        order = Order(security, 380.5, 1, Direction.LONG, Offset.OPEN, OrderType.LIMIT)
        broker.queue("place_order", (RET_OK, place_order_result("5")))
        verdict = model(model_account_list, order, answer)
        outcome = Outcome(gateway.place_order, order)
        check(outcome, verdict)
        if outcome.failed:
            return
        calls = broker.calls_to("place_order")
        if verdict[1] is NOTHING:
            assert outcome.result == "" and (not calls or calls[0].account is None)
            return
        assert outcome.result == "5" and calls[0].kwargs["acc_id"] == verdict[1]
        assert type(calls[0].kwargs["acc_id"]) is int


modify_answers = answers(st.one_of(junk, tables({"trd_env": junk, "order_id": junk})))


@FUZZ
@given(orderid=st.one_of(st.sampled_from(["1", ""]), junk), answer=modify_answers)
def test_cancel_order_answers(orderid, answer):
    def model_cancel():
        code, data = answer
        if code != RET_OK:
            print(f"[cancel_order]({orderid}) failed: {data}")

    with session() as (broker, gateway):
        broker.queue("modify_order", answer)
        outcome = Outcome(gateway.cancel_order, orderid)
        check(outcome, model(model_cancel))
        (call,) = broker.calls_to("modify_order")
        assert call.args == (futu.ModifyOrderOp.CANCEL, orderid, 0, 0)
        assert call.kwargs == {"trd_env": futu.TrdEnv.SIMULATE}
        assert outcome.result is None


# -- balance and positions ------------------------------------------------------------------------

BALANCE_FIELDS = {"cash": "power", "available_cash": "available_funds",
                  "maintenance_margin": "maintenance_margin", "unrealized_pnl": "unrealized_pl",
                  "max_power_short": "max_power_short", "net_cash_power": "net_cash_power"}
accinfo_cells = {c: st.one_of(numbers, junk, st.just(np.float64(1.5))) for c in BALANCE_FIELDS.values()}
position_cells = {
    "code": Cell(st.sampled_from(CODES + ["HK.HSI2506", "HK.ABC24061", "HK.AB2406"])),
    "stock_name": st.one_of(st.text(max_size=4), junk),
    "position_side": Cell(st.sampled_from(["LONG", "SHORT", "long", "N/A"])),
    "cost_price": st.one_of(numbers, junk),
    "qty": st.one_of(numbers, junk),
}
DATED_FUTURE = re.compile(r"HK\.[A-Z]{3,5}[0-9]{4}")


def model_balance(answer):
    code, data = answer
    if code != RET_OK:
        print(f"[get_broker_balanc] failed: {data}")
        return None
    fields = {field: first(data, column) for field, column in BALANCE_FIELDS.items()}
    for field in ("cash", "available_cash", "maintenance_margin", "unrealized_pnl"):
        figure(fields[field])
    for field in ("max_power_short", "net_cash_power"):
        if not isinstance(fields[field], float):
            fields[field] = -1
    return fields


@FUZZ
@given(answer=answers(tables(accinfo_cells, max_rows=2)))
def test_balance_answers(answer):
    with session() as (broker, gateway):
        broker.queue("accinfo_query", answer)
        outcome = Outcome(gateway.get_broker_balance)
        expected = check(outcome, model(model_balance, answer))
        if not outcome.failed and expected is not None:
            assert isinstance(outcome.result, AccountBalance)
            assert same_fields(outcome.result, expected)
        else:
            assert outcome.result is None


def position_accounts(gateway, crypto):
    """How many accounts a position query reads: each distinct account of the securities."""
    if crypto:
        return 1
    found = {expected_account(testing.DEFAULT_ACCOUNTS["sec"], futu.TrdEnv.SIMULATE, s.code)
             for s in gateway.securities}
    return len({a for a in found if isinstance(a, int)}) or 1


def model_positions(gateway, answer, crypto):
    code, data = answer
    if code != RET_OK:
        print(f"[get_all_broker_positions] failed: {data}")
        return None
    positions = []
    # Each account answered with the same table; the tables are read once all have answered.
    accounts = position_accounts(gateway, crypto)
    for row in (r for _ in range(accounts) for r in range(len(data["code"]))):
        code = at(data["code"], row)
        lookup_code = code
        if not crypto:
            if not isinstance(code, str):
                raise TypeError("code must be str")
            code.encode("utf-8")
            if DATED_FUTURE.match(code):
                lookup_code = code[:-4] + "main"
        security = lookup(gateway.securities, lookup_code)
        if security is None:
            name = at(data["stock_name"], row)
            security = Commodity(code, name, 1, Exchange.CRYPTO) if crypto else Security(code, name)
        direction = Direction.LONG if at(data["position_side"], row) == "LONG" else Direction.SHORT
        positions.append(dict(security=security, direction=direction,
                              holding_price=figure(at(data["cost_price"], row)),
                              quantity=figure(at(data["qty"], row))))
    return positions


@pytest.mark.parametrize("cls_name", ["FutuGateway", "FutuCryptoGateway"])
@FUZZ
@given(answer=answers(tables(position_cells, max_rows=4)))
def test_position_answers(cls_name, answer):
    with session(cls_name) as (broker, gateway):
        broker.queue("position_list_query",
                     *[answer] * position_accounts(gateway, cls_name == "FutuCryptoGateway"))
        start = dt.datetime.now()
        outcome = Outcome(gateway.get_all_broker_positions)
        end = dt.datetime.now()
        expected = check(outcome, model(model_positions, gateway, answer,
                                        cls_name == "FutuCryptoGateway"))
        if outcome.failed or expected is None:
            assert outcome.result is None
            return
        assert len(outcome.result) == len(expected)
        for position, fields in zip(outcome.result, expected):
            assert isinstance(position, PositionData) and start <= position.update_time <= end
            configured = fields["security"]
            if any(s is configured for s in gateway.securities):
                assert position.security is configured
            else:
                assert type(position.security) is type(configured)
                assert same_fields(position.security, vars(configured))
            del fields["security"]
            assert same_fields(position, fields)


# -- subscription and unlock ------------------------------------------------------------------------

@FUZZ
@given(answer=answers(junk, message=junk))
@example(answer=(HOSTILE,))  # too short to unpack, and its code cannot be compared
def test_subscribe_answers(answer):
    def model_subscribe(securities):
        code, message = answer
        if code != RET_OK:
            raise ValueError(f"Subscription Error: {message}")
        print(f"Successfully subscribed K_1M, QUOTE, and ORDER_BOOK for {securities}")

    with session() as (broker, gateway):
        broker.queue("subscribe", answer)
        outcome = Outcome(gateway.subscribe)
        verdict = model(model_subscribe, gateway.securities)
        check(outcome, verdict)
        if outcome.failed and isinstance(verdict[1], ValueError):
            assert type(outcome.error) is ValueError and str(outcome.error) == str(verdict[1])


@FUZZ
@given(answer=st.one_of(junk, answers(junk, message=st.one_of(junk, st.just("bad 123456")))))
@example(answer=(HOSTILE, None))  # a code that cannot be compared, shown as it is
def test_unlock_answers(answer):
    """Whatever the unlock gives is written in its text form, the password masked."""
    def model_unlock(password):
        print(str(answer).replace(password, "***"))
        print("FUTU successfully connected to Order and Deal.")

    with session() as (broker, gateway):
        broker.queue("unlock_trade", answer)
        outcome = Outcome(gateway.connect_trade)
        check(outcome, model(model_unlock, str(gateway.pwd_unlock)))
        if not outcome.failed:
            assert broker.calls_to("start", "sec")


# -- found by fuzzing ------------------------------------------------------------------------------

def overlong_table(first_value, columns):
    return {c: Overlong([first_value if c == columns[0] else 1.0]) for c in columns}


@pytest.mark.parametrize("request_, error", [
    ("recent bar", IndexError),  # the table's own error for row 1, not one of an allocation
    ("positions", IndexError),
    ("history pages", OverflowError),  # two such pages hold more rows than a count can hold
])
def test_tables_claiming_more_rows_than_they_hold(request_, error):
    with session() as (broker, gateway):
        security = gateway.securities[0]
        if request_ == "recent bar":
            broker.queue("get_cur_kline", (RET_OK, overlong_table("2024-05-02 10:30:00",
                                                                   BAR_COLUMNS)))
            call = lambda: gateway.get_recent_bar(security)  # noqa: E731
        elif request_ == "positions":
            broker.queue("position_list_query", *[(RET_OK, overlong_table("US.TSLA", list(
                position_cells)))] * position_accounts(gateway, False))
            call = gateway.get_all_broker_positions
        else:
            # The newest page holds one row of the two asked, so the older one is counted too.
            broker.queue("request_history_kline",
                         (RET_OK, overlong_table("2024-05-02 10:30:00", BAR_COLUMNS), "key"),
                         (RET_OK, history_page("2024-05-02 10:31:00", 1), None))
            call = lambda: gateway.req_historical_bars(security, 2, "1Min", None)  # noqa: E731
        with pytest.raises(error):
            call()


def test_each_run_has_its_own_watchdog_file_and_removes_it(tmp_path):
    with watchdog_file() as (_, first), watchdog_file() as (_, second):
        assert first != second and os.path.exists(first) and os.path.exists(second)
        assert os.path.basename(first).startswith(WATCHDOG_PREFIX)
    assert not os.path.exists(first) and not os.path.exists(second)
    # A whole run in a subprocess leaves nothing behind in its temporary directory.
    import subprocess
    env = dict(os.environ, TMPDIR=str(tmp_path))
    env.pop("FUZZ_EXAMPLES", None)
    done = subprocess.run(
        [sys.executable, *(["-O"] if sys.flags.optimize else []), "-m", "pytest", "-q", "-n0",
         "-p", "no:cacheprovider", f"{__file__}::test_tables_claiming_more_rows_than_they_hold"],
        cwd=os.path.dirname(os.path.dirname(__file__)), env=env, capture_output=True, text=True,
        timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(WATCHDOG_PREFIX)] == []
