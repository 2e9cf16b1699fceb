"""Historical bars: the request, the window over the history service and its page sequence."""
import datetime as datetime_module
import re
import sys
from datetime import datetime

import numpy as np
import pandas as pd
import pytest

from builders import DAY, history_page
from futu import KL_FIELD, RET_ERROR, RET_OK, AuType, KLType
from scenarios import needs_assertions, run_scenario
from tarnvek_trader.core.constants import Exchange
from tarnvek_trader.core.data import Bar
from tarnvek_trader.core.security import Futures, Security

NOW = datetime(2024, 6, 28, 15, 0, 0)
COLUMNS = ["time_key", "open", "high", "low", "close", "volume"]
HISTORY_KEYWORDS = ["code", "start", "end", "ktype", "autype", "fields", "max_count",
                    "extended_time"]
SESSIONS = [[datetime(2024, 6, 28, 9, 30), datetime(2024, 6, 28, 16, 0)]]


@pytest.fixture(autouse=True)
def clock_at_now(frozen_clock):
    """The host's clock reads NOW."""
    frozen_clock.moment = NOW


@pytest.fixture
def tencent(gateway):
    return gateway.securities[0]


def pages_of(*sizes, start="2024-06-20 09:30:00", step="minute"):
    """Consecutive history pages of the given sizes, prices rising through all of them."""
    pages, first = [], datetime.strptime(start, "%Y-%m-%d %H:%M:%S")
    step = DAY if step == "day" else datetime_module.timedelta(minutes=1)
    done = 0
    for n in sizes:
        pages.append(history_page(first + done * step, n, step=step,
                                  start_price=380.0 + 0.1 * done))
        done += n
    return pages


def serve(broker, pages, failure=None):
    """Script request_history_kline to deliver pages with bytes keys (None on the last), then
    the failure message if given."""
    responses = []
    for i, page in enumerate(pages):
        last = i == len(pages) - 1 and failure is None
        responses.append((RET_OK, page, None if last else f"page-{i + 2}".encode()))
    if failure is not None:
        responses.append((RET_ERROR, failure, None))
    broker.queue("request_history_kline", *responses)


def expected_bars(pages, security, periods):
    # Empty pages left out: older pandas warns about their dtypes in a concat.
    joined = pd.concat([p for p in pages if len(p)] or pages[:1], ignore_index=True).tail(periods)
    return [Bar(datetime=datetime.strptime(r.time_key, "%Y-%m-%d %H:%M:%S"), security=security,
                open=r.open, high=r.high, low=r.low, close=r.close, volume=r.volume)
            for r in joined.itertuples()]


def history_calls(broker):
    return broker.calls_to("request_history_kline")


# -- the request, end to end -------------------------------------------------------------------

def test_one_minute_bar_comes_from_a_five_day_window(gateway, broker, tencent):
    pages = pages_of(500, 500, 120)
    serve(broker, pages)

    bars = gateway.req_historical_bars(tencent, 1, "1Min", NOW)

    assert bars == expected_bars(pages, tencent, 1)
    assert bars[0].security is tencent
    first, second, third = history_calls(broker)
    assert list(first.kwargs) == HISTORY_KEYWORDS and first.args == ()
    assert first.kwargs == {"code": "HK.00700", "start": "2024-06-23", "end": "2024-06-28",
                            "ktype": KLType.K_1M, "autype": AuType.QFQ,
                            "fields": [KL_FIELD.ALL], "max_count": 500,
                            "extended_time": False}
    assert list(second.kwargs) == HISTORY_KEYWORDS + ["page_req_key"]
    assert second.kwargs["page_req_key"] == b"page-2" and third.kwargs["page_req_key"] == b"page-3"
    assert {k: v for k, v in third.kwargs.items() if k != "page_req_key"} == first.kwargs


def test_hundred_daily_bars_come_from_a_two_hundred_day_window(gateway, broker, tencent):
    pages = pages_of(140, start="2023-12-11 00:00:00", step="day")
    serve(broker, pages)

    bars = gateway.req_historical_bars(tencent, 100, "1Day", NOW, trading_sessions=SESSIONS)

    assert bars == expected_bars(pages, tencent, 100)
    assert bars[-1].datetime == datetime(2024, 4, 28) and len(bars) == 100
    (call,) = history_calls(broker)
    assert (call.kwargs["start"], call.kwargs["end"], call.kwargs["ktype"]) == (
        "2023-12-11", "2024-06-28", KLType.K_DAY)


def test_bars_span_pages_oldest_first(gateway, broker, tencent):
    pages = pages_of(500, 500, 500)
    serve(broker, pages)

    bars = gateway.req_historical_bars(tencent, 1200, "1Min", NOW)

    assert bars == expected_bars(pages, tencent, 1200)
    assert bars[0].open == pages[0]["open"][300]


def test_exactly_periods_rows_are_all_returned(gateway, broker, tencent):
    pages = pages_of(250, 250)
    serve(broker, pages)
    bars = gateway.req_historical_bars(tencent, 500, "1Min", NOW)
    assert bars == expected_bars(pages, tencent, 500)


def test_zero_periods_gives_no_bars(gateway, broker, tencent):
    serve(broker, pages_of(10))
    assert gateway.req_historical_bars(tencent, 0, "1Min", NOW) == []


def test_futures_on_hkfe_are_accepted(gateway, broker):
    future = gateway.securities[2]
    assert type(future) is Futures and future.exchange is Exchange.HKFE
    pages = pages_of(30, start="2024-06-27 09:15:00")
    serve(broker, pages)

    assert gateway.req_historical_bars(future, 3, "1Min", NOW) == expected_bars(pages, future, 3)
    assert history_calls(broker)[0].kwargs["code"] == "HK.HSImain"


@pytest.mark.parametrize("sizes, periods", [
    ((3, 4, 5), 12), ((3, 4, 5), 9), ((3, 4, 5), 10), ((3, 4, 5), 8), ((3, 4, 5), 5),
    ((3, 4, 5), 1), ((1, 1, 1, 1), 3), ((0, 2, 0, 3), 4), ((5,), 5),
])
def test_the_newest_rows_are_kept_across_page_boundaries(gateway, broker, tencent, sizes,
                                                         periods):
    pages = pages_of(*sizes)
    serve(broker, pages)
    assert gateway.req_historical_bars(tencent, periods, "1Min", NOW) == expected_bars(
        pages, tencent, periods)


@pytest.mark.parametrize("column, value", [("open", "380.0"), ("volume", b"100"),
                                           ("close", [1.0]), ("high", None)])
def test_a_bar_value_that_is_not_a_number_fails_the_request(gateway, broker, tencent, column,
                                                            value):
    page = pages_of(3)[0].astype(object)
    page.loc[2, column] = value
    serve(broker, [page])
    with pytest.raises(TypeError, match=f"^column '{column}' must be a number, not "):
        gateway.req_historical_bars(tencent, 2, "1Min", NOW)


def test_a_resorted_page_is_read_by_position(gateway, broker, tencent):
    pages = pages_of(4)
    resorted = pages[0].copy()
    resorted.index = [3, 2, 1, 0]
    serve(broker, [resorted])
    assert gateway.req_historical_bars(tencent, 4, "1Min", NOW) == expected_bars(pages, tencent, 4)


@pytest.mark.parametrize("periods, expected", [(2.9, 2), (np.int64(3), 3), (True, 1)])
def test_periods_accepts_any_number_truncated(gateway, broker, tencent, periods, expected):
    pages = pages_of(10)
    serve(broker, pages)
    assert gateway.req_historical_bars(tencent, periods, "1Min", NOW) == expected_bars(
        pages, tencent, expected)


# -- broker failures ---------------------------------------------------------------------------

def test_a_failure_on_the_third_page_keeps_the_first_two(gateway, broker, tencent, capsys):
    pages = pages_of(500, 500)
    serve(broker, pages, failure="too many requests")

    bars = gateway.req_historical_bars(tencent, 800, "1Min", NOW)

    assert bars == expected_bars(pages, tencent, 800)
    assert capsys.readouterr().out == "error: too many requests\n"
    assert len(history_calls(broker)) == 3


@needs_assertions
def test_a_short_window_fails_the_sufficiency_assertion(gateway, broker, tencent, capsys):
    serve(broker, pages_of(500, 500), failure="too many requests")
    with pytest.raises(AssertionError) as raised:
        gateway.req_historical_bars(tencent, 1200, "1Min", NOW)
    assert str(raised.value) == "Data received is not sufficient to requested (1000 < 1200)."


def test_a_failed_first_request_gives_no_data(gateway, broker, tencent, capsys):
    serve(broker, [], failure="quota used up")

    with pytest.raises(RuntimeError) as raised:
        gateway.req_historical_bars(tencent, 5, "1Min", NOW)

    assert "HK.00700" in str(raised.value) and "broker returned no data" in str(raised.value)
    assert capsys.readouterr().out == "error: quota used up\n"
    assert len(history_calls(broker)) == 1
    serve(broker, [], failure="quota used up")
    assert gateway._api_get_historical_bar("HK.00700", "Equity_SEHK", periods=5) is None


@pytest.mark.parametrize("periods, freq, days", [(1, "1Min", 5), (100, "1Day", 200)])
def test_window_follows_the_host_clock_when_no_clock_is_set(gateway, broker, tencent,
                                                           monkeypatch, periods, freq, days):
    monkeypatch.setattr(datetime_module, "datetime", datetime)  # the standard class again
    serve(broker, pages_of(periods))
    before = datetime.now()
    gateway.req_historical_bars(tencent, periods, freq, None, trading_sessions=SESSIONS)
    after = datetime.now()
    (call,) = history_calls(broker)
    # A day may end during the call.
    assert (call.kwargs["start"], call.kwargs["end"]) in {
        ((moment - datetime_module.timedelta(days=days)).strftime("%Y-%m-%d"),
         moment.strftime("%Y-%m-%d")) for moment in (before, after)}


def test_a_clock_of_another_datetime_class_gives_its_own_dates(gateway, broker, tencent,
                                                               monkeypatch):
    class Moment(datetime):
        def strftime(self, format):
            return "day " + super().strftime(format)

    class Clock(datetime):
        @classmethod
        def now(cls, tz=None):
            return Moment(2024, 6, 28, 15, 0)

    monkeypatch.setattr(datetime_module, "datetime", Clock)
    serve(broker, pages_of(1))
    gateway.req_historical_bars(tencent, 1, "1Min", NOW)
    (call,) = history_calls(broker)
    assert (call.kwargs["start"], call.kwargs["end"]) == ("day 2024-06-23", "day 2024-06-28")


@pytest.mark.parametrize("arguments, keywords, message", [
    ((), {}, "missing 1 required argument: 'security'"),
    ((0, 1, "1Min"), {}, "missing 1 required argument: 'cur_datetime'"),
    ((0, 1, "1Min", NOW, None, "direct", 7), {}, "takes 7 positional arguments but 8 were given"),
    ((0, 1, "1Min", NOW), {"periods": 1}, "got multiple values for argument 'periods'"),
    ((0, 1, "1Min", NOW), {"period": 1}, "got an unexpected keyword argument 'period'"),
])
def test_arguments_bind_as_in_python(gateway, broker, tencent, arguments, keywords, message):
    arguments = tuple(tencent if a == 0 else a for a in arguments[:1]) + arguments[1:]
    with pytest.raises(TypeError, match=rf"^req_historical_bars\(\) {re.escape(message)}$"):
        gateway.req_historical_bars(*arguments, **keywords)
    assert history_calls(broker) == []


def test_arguments_bind_by_keyword_in_any_order(gateway, broker, tencent):
    pages = pages_of(3)
    serve(broker, pages)
    bars = gateway.req_historical_bars(mode="direct", cur_datetime=NOW, freq="1Min", periods=2,
                                       security=tencent)
    assert bars == expected_bars(pages, tencent, 2)


# -- checks before any broker call -------------------------------------------------------------

@pytest.mark.parametrize("security, freq, sessions, error, message", [
    pytest.param(0, "5Min", None, AssertionError,
                 "Parameter freq=5Min is Not supported. Only ('1Day', '1Min') are allowed.",
                 marks=needs_assertions),
    (0, "1Day", None, ValueError, "Parameters trading_sessions is mandatory if freq=1Day."),
    pytest.param(1, "1Min", None, AssertionError, "Asset type Equity_NASDAQ is not supported.",
                 marks=needs_assertions),
    pytest.param(3, "1Day", SESSIONS, AssertionError,
                 "Asset type Security_CRYPTO is not supported.", marks=needs_assertions),
])
def test_unsupported_requests_fail_before_any_broker_call(gateway, broker, security, freq,
                                                          sessions, error, message):
    with pytest.raises(error) as raised:
        gateway.req_historical_bars(gateway.securities[security], 5, freq, NOW,
                                    trading_sessions=sessions)
    assert str(raised.value) == message
    assert history_calls(broker) == []


@needs_assertions
def test_crypto_gateway_rejects_its_pairs_by_asset_type(make_gateway, broker):
    pair = Security("CC.BTCUSD", "BTC", 1, Exchange.CRYPTO)
    gateway = make_gateway("FutuCryptoGateway", securities=[pair])
    with pytest.raises(AssertionError, match=r"^Asset type Security_CRYPTO is not supported\.$"):
        gateway.req_historical_bars(gateway.securities[0], 5, "1Min", NOW)
    assert history_calls(broker) == []

class NamedByMetaclass(type):
    @property
    def __name__(cls):
        return "Tagged"


@needs_assertions
@pytest.mark.parametrize("make_class", [
    lambda: type("Renamed", (Security,), {}),
    lambda: NamedByMetaclass("Equity", (Security,), {}),
])
def test_the_asset_type_names_the_security_class_as_python_does(gateway, broker, make_class):
    cls = make_class()
    security = cls("HK.00700", "Tencent", 100, Exchange.SEHK)
    with pytest.raises(AssertionError,
                       match=rf"^Asset type {type(security).__name__}_SEHK is not supported\.$"):
        gateway.req_historical_bars(security, 5, "1Min", NOW)
    assert history_calls(broker) == []



@needs_assertions
def test_allowed_frequencies_come_from_the_class(gateway, broker, tencent, monkeypatch):
    monkeypatch.setattr(type(gateway), "KL_ALLOWED", ("1Min",))
    with pytest.raises(AssertionError, match=r"Only \('1Min'\) are allowed\.$"):
        gateway.req_historical_bars(tencent, 5, "1Day", NOW, trading_sessions=SESSIONS)


@pytest.mark.parametrize("method, arguments, name", [
    ("req_historical_bars", dict(periods="5", freq="1Min"), "periods"),
    ("req_historical_bars", dict(periods=5, freq=1), "freq"),
    ("req_historical_bars", dict(periods=5, freq="1Min", trading_sessions=()), "trading_sessions"),
    ("req_historical_bars", dict(periods=5, freq="1Min", mode=None), "mode"),
    ("req_historical_bars", dict(periods=3j, freq="1Min"), "periods"),
    ("_api_get_historical_bar", dict(instrument=700, asset_type="Equity_SEHK"), "instrument"),
    ("_api_get_historical_bar", dict(instrument="HK.00700", asset_type=None), "asset_type"),
    ("_api_get_historical_bar", dict(instrument="HK.00700", asset_type="Equity_SEHK",
                                     end_date=None), "end_date"),
    ("_api_get_historical_bar", dict(instrument="HK.00700", asset_type="Equity_SEHK",
                                     start_date=20240101), "start_date"),
    ("_api_get_historical_bar", dict(instrument="HK.00700", asset_type="Equity_SEHK",
                                     periods="1"), "periods"),
    ("req_historical_bars", dict(periods="3", freq="1Min"), "periods"),
    ("req_historical_bars", dict(periods=b"3", freq="1Min"), "periods"),
    ("req_historical_bars", dict(periods=[3], freq="1Min"), "periods"),
    ("req_historical_bars", dict(periods=np.array([3]), freq="1Min"), "periods"),
    ("req_historical_bars", dict(periods=None, freq="1Min"), "periods"),
    ("_api_req_historical_bar", dict(code="HK.00700", start="2024-01-01", end="2024-01-31",
                                     max_count=b"500"), "max_count"),
    ("_api_req_historical_bar", dict(code="HK.00700", start="2024-01-01", end="2024-01-31",
                                     max_count=None), "max_count"),
    ("_api_req_historical_bar", dict(code=700, start="2024-01-01", end="2024-01-31"), "code"),
    ("_api_req_historical_bar", dict(code="HK.00700", start="2024-01-01", end=None), "end"),
    ("_api_req_historical_bar", dict(code="HK.00700", start="2024-01-01", end="2024-01-31",
                                     fields=(KL_FIELD.ALL,)), "fields"),
    ("_api_req_historical_bar", dict(code="HK.00700", start="2024-01-01", end="2024-01-31",
                                     max_count="500"), "max_count"),
])
def test_arguments_of_the_wrong_kind_name_themselves(gateway, broker, tencent, method, arguments,
                                                     name):
    if method == "req_historical_bars":
        arguments = dict(security=tencent, cur_datetime=NOW, **arguments)
    with pytest.raises(TypeError, match=rf"^{name} must be "):
        getattr(gateway, method)(**arguments)
    assert history_calls(broker) == []


@pytest.mark.parametrize("call", [
    lambda gw, s: gw.req_historical_bars(s, -1, "1Min", NOW),
    lambda gw, s: gw._api_get_historical_bar("HK.00700", "Equity_SEHK", periods=-3),
])
def test_negative_periods_are_rejected(gateway, broker, tencent, call):
    with pytest.raises(ValueError, match="periods must not be negative"):
        call(gateway, tencent)
    assert history_calls(broker) == []


# -- _api_get_historical_bar -------------------------------------------------------------------

def test_window_table_keeps_six_columns_and_the_newest_rows(gateway, broker):
    pages = pages_of(500, 300)
    serve(broker, pages)

    table = gateway._api_get_historical_bar("HK.00700", "Futures_HKFE", periods=400)

    expected = pd.concat(pages, ignore_index=True)[COLUMNS].tail(400).reset_index(drop=True)
    assert type(table) is pd.DataFrame and list(table.index) == list(range(400))
    pd.testing.assert_frame_equal(table, expected, check_dtype=False)
    assert list(table.dtypes[1:]) == list(expected.dtypes[1:])


def test_window_table_for_zero_periods_is_empty_with_the_columns(gateway, broker):
    serve(broker, pages_of(10))
    table = gateway._api_get_historical_bar("HK.00700", "Equity_SEHK", periods=0)
    assert list(table.columns) == COLUMNS and len(table) == 0


def test_explicit_dates_go_to_the_broker_unchanged(gateway, broker):
    serve(broker, pages_of(5))

    gateway._api_get_historical_bar("HK.00700", "Equity_SEHK", end_date="2019-09-11",
                                    start_date="2019-09-01", periods=5, foo="ignored")

    (call,) = history_calls(broker)
    assert (call.kwargs["start"], call.kwargs["end"], call.kwargs["ktype"]) == (
        "2019-09-01", "2019-09-11", KLType.K_1M)


def test_explicit_end_without_start_fails_naming_start(gateway, broker):
    with pytest.raises(TypeError, match=r"^start must be a str"):
        gateway._api_get_historical_bar("HK.00700", "Equity_SEHK", end_date="2019-09-11")
    assert history_calls(broker) == []


def test_today_replaces_a_given_start_date(gateway, broker):
    serve(broker, pages_of(500, 500))
    gateway._api_get_historical_bar("HK.00700", "Equity_SEHK", start_date="2000-01-01",
                                    periods=1000, freq="1Min")
    call = history_calls(broker)[0]
    assert (call.kwargs["start"], call.kwargs["end"]) == ("2024-06-20", "2024-06-28")


def test_unknown_frequency_is_an_invalid_value(gateway, broker):
    with pytest.raises(ValueError, match=r"^Freq 1Week is not supported\.$"):
        gateway._api_get_historical_bar("HK.00700", "Equity_SEHK", freq="1Week")
    assert history_calls(broker) == []


# -- the page sequence -------------------------------------------------------------------------

def test_page_sequence_is_lazy_and_ends_after_the_last_page(gateway, broker):
    pages = pages_of(3, 2)
    serve(broker, pages)

    sequence = gateway._api_req_historical_bar("HK.00700", "2024-01-01", "2024-01-31",
                                               max_count=2.7, extended_time="yes")
    assert iter(sequence) is sequence and history_calls(broker) == []

    assert next(sequence) is pages[0]
    assert len(history_calls(broker)) == 1
    assert list(sequence) == [pages[1]]
    assert list(sequence) == [] and len(history_calls(broker)) == 2
    first = history_calls(broker)[0]
    assert (first.kwargs["ktype"], first.kwargs["max_count"], first.kwargs["extended_time"]) == (
        KLType.K_DAY, 2, True)


def test_page_sequence_ends_at_a_failure(gateway, broker, capsys):
    serve(broker, pages_of(3), failure="disconnected")
    sequence = gateway._api_req_historical_bar("HK.00700", "2024-01-01", "2024-01-31")

    assert len(list(sequence)) == 1
    assert list(sequence) == []
    assert capsys.readouterr().out == "error: disconnected\n"
    assert len(history_calls(broker)) == 2


def test_page_sequence_passes_broker_errors_on_and_stops(gateway, broker):
    broker.queue("request_history_kline", ConnectionError("daemon gone"))
    sequence = gateway._api_req_historical_bar("HK.00700", "2024-01-01", "2024-01-31")
    with pytest.raises(ConnectionError):
        next(sequence)
    assert list(sequence) == [] and len(history_calls(broker)) == 1


def test_page_sequence_refuses_a_pull_from_inside_a_pull(gateway, broker):
    sequence = gateway._api_req_historical_bar("HK.00700", "2024-01-01", "2024-01-31")

    def pull_again(bound):
        next(sequence)

    broker.queue("request_history_kline", pull_again)
    with pytest.raises(ValueError, match="already executing"):
        next(sequence)


def test_page_sequence_holds_no_stray_references(gateway, broker):
    code = "".join(["HK.", "00700"])  # a fresh, non-interned text
    before = sys.getrefcount(code)
    for _ in range(50):
        serve(broker, pages_of(2, 2))
        list(gateway._api_req_historical_bar(code, "2024-01-01", "2024-01-31"))
        gateway._api_req_historical_bar(code, "2024-01-01", "2024-01-31")  # never pulled
    broker.calls.clear()
    assert sys.getrefcount(code) == before


# -- overrides ---------------------------------------------------------------------------------

@pytest.fixture
def make_custom(broker, securities):
    """make_custom(**members): a FutuGateway subclass with those members, constructed."""
    import tarnvek_trader.gateways.futu.brokerlink as bl
    made = []

    def make(**members):
        gateway = type("Custom", (bl.FutuGateway,), members)(securities, "custom")
        made.append(gateway)
        return gateway

    yield make
    for gateway in made:
        gateway.close()


def test_an_override_of_the_window_gives_the_same_bars(make_custom, broker):
    seen = []

    def _api_get_historical_bar(self, *args, **kwargs):
        seen.append((args, kwargs))
        return super(type(self), self)._api_get_historical_bar(*args, **kwargs)

    gateway = make_custom(_api_get_historical_bar=_api_get_historical_bar)
    tencent = gateway.securities[0]
    pages = pages_of(500, 500)
    serve(broker, pages)

    bars = gateway.req_historical_bars(tencent, 700, "1Min", NOW)

    assert bars == expected_bars(pages, tencent, 700)
    assert seen == [(("HK.00700", "Equity_SEHK"), {"periods": 700, "freq": "1Min"})]


@pytest.mark.parametrize("table, outcome", [
    (pd.DataFrame({"close": [2.0], "time_key": ["2024-01-02 10:00:00"], "low": [1.0],
                   "volume": [7], "open": [1.5], "high": [2.5], "code": ["HK.00700"]}), "bar"),
    (None, RuntimeError),
])
def test_the_table_of_an_override_is_read(make_custom, broker, table, outcome):
    gateway = make_custom(_api_get_historical_bar=lambda self, *a, **k: table)
    tencent = gateway.securities[0]
    if outcome is RuntimeError:
        with pytest.raises(RuntimeError, match="HK.00700"):
            gateway.req_historical_bars(tencent, 1, "1Min", NOW)
    else:
        assert gateway.req_historical_bars(tencent, 1, "1Min", NOW) == [
            Bar(datetime(2024, 1, 2, 10), tencent, 1.5, 2.5, 1.0, 2.0, 7)]


def test_an_override_of_the_page_sequence_is_drained(make_custom, broker):
    pages = pages_of(4, 4)
    gateway = make_custom(_api_req_historical_bar=lambda self, *a, **k: iter(pages))
    table = gateway._api_get_historical_bar("HK.00700", "Equity_SEHK", periods=6)
    assert list(table["volume"]) == [1002, 1003, 1000, 1001, 1002, 1003]
    assert history_calls(broker) == []


# -- reads -------------------------------------------------------------------------------------

class CountingTable:
    """A table with named columns (table[col][row], len(column)) that counts its reads."""
    reads = None  # {"columns": [(table id, name)], "cells": int}, set by the test

    def __init__(self, data):
        self._frame = pd.DataFrame(data)

    def __getitem__(self, name):
        CountingTable.reads["columns"].append((id(self), name))
        return _CountingColumn(self._frame[name])


class _CountingColumn:
    def __init__(self, series):
        self._series = series

    def __len__(self):
        return len(self._series)

    def __getitem__(self, row):
        CountingTable.reads["cells"] += 1
        return self._series[row]


def test_only_the_kept_rows_are_read_and_each_column_once(gateway, broker, tencent):
    CountingTable.reads = {"columns": [], "cells": 0}
    frames = pages_of(500, 500, 500)
    pages = [CountingTable(p) for p in frames]
    serve(broker, pages)

    bars = gateway.req_historical_bars(tencent, 600, "1Min", NOW)

    assert bars == expected_bars(frames, tencent, 600)
    columns = CountingTable.reads["columns"]
    assert len(columns) == len(set(columns)), "a column was read twice"
    # The first page holds no kept row: at most its length is read.
    assert len([c for c in columns if c[0] == id(pages[0])]) <= 1
    assert CountingTable.reads["cells"] <= 600 * len(COLUMNS)


# -- disabled assertions, in a fresh interpreter -----------------------------------------------

def test_without_assertions_the_checks_are_skipped():
    reported = run_scenario("""
        gateway = bl.FutuGateway([tencent], "t")
        try:
            gateway.req_historical_bars(tencent, 5, "5Min", None)
        except ValueError as e:
            report("freq", e)
        pair = Security("CC.BTCUSD", "BTC", 1, Exchange.CRYPTO)
        page = builders.history_page("2024-01-02 09:30:00", 3)
        broker.queue("request_history_kline", (RET_OK, page, None))
        report("short", len(gateway.req_historical_bars(pair, 5, "1Min", None)))
        report("calls", len(broker.calls_to("request_history_kline")))
    """, optimize=True)
    assert reported == {"freq": "Freq 5Min is not supported.", "short": "3", "calls": "1"}
