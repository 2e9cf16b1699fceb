"""The newest bar, the newest capital distribution and the recent-data dispatcher."""
from datetime import datetime

import pandas as pd
import pytest

import tarnvek_trader_config
from builders import capital_table, kline_table
from futu import RET_ERROR, RET_OK, AuType, SubType
from scenarios import needs_assertions, run_scenario
from tarnvek_trader.core.data import Bar, CapitalDistribution


@pytest.fixture
def tencent(gateway):
    return gateway.securities[0]


@pytest.fixture
def data_path():
    """data_path(names) makes the configured DATA_PATH list hold names for this test."""
    configured = tarnvek_trader_config.DATA_PATH
    saved = list(configured)

    def set_names(names):
        configured[:] = names

    yield set_names
    configured[:] = saved


# -- get_recent_bar ----------------------------------------------------------------------------

def test_recent_bar_is_built_from_the_single_row(gateway, broker, tencent):
    broker.queue("get_cur_kline", (RET_OK, kline_table([{
        "time_key": "2024-01-02 09:31:00", "open": 10.0, "high": 12.5, "low": 9.5,
        "close": 11.0, "volume": 4200}])))

    bar = gateway.get_recent_bar(tencent)

    assert bar == Bar(datetime=datetime(2024, 1, 2, 9, 31), security=tencent, open=10.0,
                      high=12.5, low=9.5, close=11.0, volume=4200)
    assert bar.security is tencent and bar.datetime.tzinfo is None
    (call,) = broker.calls_to("get_cur_kline")
    assert call.args == ("HK.00700", 1, SubType.K_1M, AuType.QFQ) and call.kwargs == {}


@pytest.mark.parametrize("cls_name, autype", [
    ("FutuGateway", AuType.QFQ),
    ("FutuFuturesGateway", AuType.QFQ),
    ("FutuCryptoGateway", AuType.NONE),
])
def test_recent_bar_adjustment_by_class(make_gateway, broker, cls_name, autype):
    gateway = make_gateway(cls_name)
    broker.queue("get_cur_kline", (RET_OK, kline_table()))

    assert isinstance(gateway.get_recent_bar(gateway.securities[0]), Bar)
    # get_recent_data reaches the class's own get_recent_bar.
    broker.queue("get_cur_kline", (RET_OK, kline_table()))
    assert isinstance(gateway.get_recent_data(gateway.securities[0], dfield="kline"), Bar)

    assert [c.args[3] for c in broker.calls_to("get_cur_kline")] == [autype, autype]


@needs_assertions
@pytest.mark.parametrize("rows", [0, 2])
def test_recent_bar_asserts_exactly_one_row(gateway, broker, tencent, rows):
    broker.queue("get_cur_kline", (RET_OK, kline_table([{}] * rows)))
    with pytest.raises(AssertionError) as raised:
        gateway.get_recent_bar(tencent)
    assert str(raised.value) == f"We only get 1 kline, but received {rows} rows."


def test_recent_bar_converts_every_row_before_counting(gateway, broker, tencent):
    # A malformed second row fails with the parser's error, not with the row count.
    broker.queue("get_cur_kline", (RET_OK, kline_table([{}, {"time_key": "2024-01-02"}])))
    with pytest.raises(ValueError, match="does not match format"):
        gateway.get_recent_bar(tencent)


def test_recent_bar_without_a_column_is_a_lookup_error(gateway, broker, tencent):
    broker.queue("get_cur_kline", (RET_OK, kline_table().drop(columns="volume")))
    with pytest.raises(KeyError, match="volume"):
        gateway.get_recent_bar(tencent)


def test_recent_bar_needs_the_bar_type_among_the_subtypes(gateway, broker, tencent, monkeypatch):
    monkeypatch.delattr(SubType, "K_1M")
    with pytest.raises(AttributeError, match="K_1M"):
        gateway.get_recent_bar(tencent)
    assert broker.calls_to("get_cur_kline") == []


# -- broker failures ---------------------------------------------------------------------------

@pytest.mark.parametrize("method, broker_method", [
    ("get_recent_bar", "get_cur_kline"),
    ("get_recent_capital_distribution", "get_capital_distribution"),
])
def test_broker_failure_is_one_line_and_none(gateway, broker, tencent, capsys, method,
                                             broker_method):
    broker.queue(broker_method, (RET_ERROR, "empty data"))

    assert getattr(gateway, method)(tencent) is None
    assert capsys.readouterr().out == f"[{method}](HK.00700) failed: empty data\n"


# -- get_recent_capital_distribution -----------------------------------------------------------

def test_capital_distribution_reads_the_first_row_only(gateway, broker, tencent):
    table = pd.concat([capital_table(update_time="2024-01-02 09:31:00", capital_in_big=5.0),
                       capital_table(update_time="bad", capital_in_big=6.0)], ignore_index=True)
    broker.queue("get_capital_distribution", (RET_OK, table))

    record = gateway.get_recent_capital_distribution(tencent)

    assert record == CapitalDistribution(
        datetime=datetime(2024, 1, 2, 9, 31), security=tencent, capital_in_big=5.0,
        capital_in_mid=3.3e8, capital_in_small=1.2e8, capital_out_big=7.9e8,
        capital_out_mid=3.6e8, capital_out_small=1.1e8)
    (call,) = broker.calls_to("get_capital_distribution")
    assert call.args == ("HK.00700",) and call.kwargs == {}


def test_capital_distribution_with_a_bad_time_raises(gateway, broker, tencent):
    broker.queue("get_capital_distribution", (RET_OK, capital_table(update_time="2024/01/02")))
    with pytest.raises(ValueError):
        gateway.get_recent_capital_distribution(tencent)


# -- get_recent_data ---------------------------------------------------------------------------

def test_dfield_capdist_returns_the_record_itself(gateway, broker, tencent):
    broker.queue("get_capital_distribution", (RET_OK, capital_table()))

    record = gateway.get_recent_data(tencent, dfield="capdist", other="ignored")

    assert isinstance(record, CapitalDistribution)
    assert broker.calls_to("get_cur_kline") == []


def test_dfield_kline_failing_gives_one_line_and_none(gateway, broker, tencent, capsys):
    broker.queue("get_cur_kline", (RET_ERROR, "no permission"))

    assert gateway.get_recent_data(tencent, dfield="kline") is None
    assert capsys.readouterr().out == "[get_recent_bar](HK.00700) failed: no permission\n"


def test_unknown_dfield_is_a_key_error_without_broker_calls(gateway, broker, tencent):
    with pytest.raises(KeyError) as raised:
        gateway.get_recent_data(tencent, dfield="ticks")
    assert raised.value.args == ("ticks",)
    assert broker.calls_to("get_cur_kline") == broker.calls_to("get_capital_distribution") == []


@needs_assertions
def test_keyword_arguments_without_dfield_fail_the_assertion(gateway, broker, tencent):
    with pytest.raises(AssertionError) as raised:
        gateway.get_recent_data(tencent, field="kline", n=1)
    assert str(raised.value) == (
        "`dfield` should be passed in as kwargs, but kwargs={'field': 'kline', 'n': 1}")


@pytest.mark.parametrize("names, expected_keys, expected_calls", [
    (["kline", "capdist"], ["kline", "capdist"], ["get_cur_kline", "get_capital_distribution"]),
    (["capdist", "kline"], ["capdist", "kline"], ["get_capital_distribution", "get_cur_kline"]),
    (["kline", "ticks"], ["kline"], ["get_cur_kline"]),
    ([], [], []),
])
def test_data_path_names_give_a_map(gateway, broker, tencent, data_path, names, expected_keys,
                                    expected_calls):
    data_path(names)
    broker.queue("get_cur_kline", (RET_OK, kline_table()))
    broker.queue("get_capital_distribution", (RET_OK, capital_table()))

    fetched = gateway.get_recent_data(tencent)

    assert list(fetched) == expected_keys
    assert [c.method for c in broker.calls if c.method.startswith("get_c")] == expected_calls
    assert all(isinstance(fetched[k], {"kline": Bar, "capdist": CapitalDistribution}[k])
               for k in fetched)


def test_a_failed_fetch_is_kept_as_none_in_the_map(gateway, broker, tencent, data_path, capsys):
    data_path(["kline", "capdist"])
    broker.queue("get_cur_kline", (RET_ERROR, "timeout"))
    broker.queue("get_capital_distribution", (RET_OK, capital_table()))

    fetched = gateway.get_recent_data(tencent)

    assert fetched["kline"] is None and isinstance(fetched["capdist"], CapitalDistribution)
    assert capsys.readouterr().out == "[get_recent_bar](HK.00700) failed: timeout\n"


@pytest.mark.parametrize("names, result", [(["kline"], Bar), (["ticks"], KeyError)])
def test_a_single_data_path_name_gives_the_entry(gateway, broker, tencent, data_path, names,
                                                 result):
    data_path(names)
    broker.queue("get_cur_kline", (RET_OK, kline_table()))
    if result is KeyError:
        with pytest.raises(KeyError, match="ticks"):
            gateway.get_recent_data(tencent)
    else:
        assert isinstance(gateway.get_recent_data(tencent), result)


def test_dispatcher_calls_overrides_of_a_subclass(broker, securities):
    import tarnvek_trader.gateways.futu.brokerlink as bl

    class Custom(bl.FutuGateway):
        def get_recent_bar(self, security):
            return "bar of " + security.code

    gateway = Custom(securities, "custom")
    try:
        assert gateway.get_recent_data(securities[0], dfield="kline") == "bar of HK.00700"
    finally:
        gateway.close()
    assert broker.calls_to("get_cur_kline") == []


# -- configuration and disabled assertions, in a fresh interpreter -----------------------------

@pytest.mark.parametrize("time_step, bar_type", [("60500", "K_1M"), ("300999", "K_5M")])
def test_time_step_is_floored_to_whole_seconds(time_step, bar_type):
    reported = run_scenario("""
        gateway = bl.FutuGateway([tencent], "t")
        broker.queue("get_cur_kline", (RET_OK, builders.kline_table()))
        gateway.get_recent_bar(tencent)
        report("bar_type", broker.calls_to("get_cur_kline")[0].args[2])
    """, env={"TK_TIME_STEP": time_step})
    assert reported == {"bar_type": bar_type}


def test_data_path_mapping_gives_its_keys_in_order():
    reported = run_scenario("""
        gateway = bl.FutuGateway([tencent], "t")
        broker.queue("get_cur_kline", (RET_OK, builders.kline_table()))
        broker.queue("get_capital_distribution", (RET_OK, builders.capital_table()))
        report("keys", list(gateway.get_recent_data(tencent)))
        report("calls", [c.method for c in broker.calls if c.method.startswith("get_c")])
    """, env={"TK_DATA_PATH": '{"capdist": "/data/capdist", "kline": "/data/kline"}'})
    assert reported == {"keys": "['capdist', 'kline']",
                        "calls": "['get_capital_distribution', 'get_cur_kline']"}


def test_without_assertions_the_checks_are_skipped():
    reported = run_scenario("""
        gateway = bl.FutuGateway([tencent], "t")
        two_rows = builders.kline_table([{"open": 1.0}, {"open": 2.0}])
        broker.queue("get_cur_kline", (RET_OK, two_rows))
        report("first_of_two", gateway.get_recent_bar(tencent).open)
        broker.queue("get_cur_kline", (RET_OK, builders.kline_table([])))
        try:
            gateway.get_recent_bar(tencent)
        except IndexError as e:
            report("empty", "IndexError")
        try:
            gateway.get_recent_data(tencent, field="kline")
        except KeyError as e:
            report("no_dfield", repr(e))
    """, optimize=True)
    assert reported == {"first_of_two": "1.0", "empty": "IndexError",
                        "no_dfield": "KeyError('dfield')"}
