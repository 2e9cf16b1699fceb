"""The stand-ins behave as the gateway and the other tests rely on."""
import json
import logging
import pathlib
import threading
import time
from datetime import datetime

import pytest

import futu
from builders import deal_push, history_page, order_push, quote_push
from futu import testing
from futu.accounts import account_row
from futu.tables import ACC_LIST_COLUMNS
from tarnvek_trader.core.constants import Direction
from tarnvek_trader.core.security import Equity, Futures, Security, Stock
from tarnvek_trader.core.store import Store
from tarnvek_trader.core.utility import get_kline_dfield_from_seconds, try_parsing_datetime

STANDINS = pathlib.Path(__file__).resolve().parent.parent / "standins"


# -- packages -----------------------------------------------------------------

@pytest.mark.parametrize("standins_first", [True, False])
def test_modules_installed_elsewhere_join_the_framework_packages(tmp_path, standins_first,
                                                                  python_subprocess):
    # As installed: module files under tarnvek_trader/gateways/<name>/, no __init__.py anywhere.
    for package, module in (("futu", "dummy_mod"), ("cqg", "dummy_fee")):
        folder = tmp_path / "tarnvek_trader" / "gateways" / package
        folder.mkdir(parents=True)
        (folder / f"{module}.py").write_text(f"WHO = {module!r}\n")
    path = [STANDINS, tmp_path] if standins_first else [tmp_path, STANDINS]
    code = (
        "import json\n"
        "from tarnvek_trader.gateways.futu import dummy_mod\n"
        "from tarnvek_trader.gateways.cqg import dummy_fee\n"
        "from tarnvek_trader.gateways import BaseGateway\n"
        "from tarnvek_trader.gateways.futu.futu_fees import FutuFeesCrypto\n"
        "import tarnvek_trader_config\n"
        "print(json.dumps([dummy_mod.WHO, dummy_mod.__file__, dummy_fee.WHO,"
        " BaseGateway.__module__, tarnvek_trader_config.__file__]))\n"
    )
    done = python_subprocess(code, path=path)
    assert done.returncode == 0, done.stderr
    who, mod_file, fee_who, base_module, config_file = json.loads(done.stdout)
    assert (who, fee_who) == ("dummy_mod", "dummy_fee")
    assert mod_file.startswith(str(tmp_path))
    assert base_module == "tarnvek_trader.gateways.base_gateway"
    assert config_file.startswith(str(STANDINS))


CONFIG_DUMP = (
    "import json, tarnvek_trader_config as c\n"
    "print(json.dumps([c.GATEWAYS, c.TIME_STEP, c.DATA_PATH, c.FUTUCRYPTO_GATEWAY]))\n"
)
ENTRY = {"host": "10.0.0.5", "port": 22222, "pwd_unlock": "s3cret"}


@pytest.mark.parametrize("env, expected", [
    ({}, [{name: {"host": "127.0.0.1", "port": 11111, "pwd_unlock": "123456"}
           for name in ("Futu", "Futufutures", "Futucrypto")},
          60000, ["kline"], {"host": "127.0.0.1", "port": 11111, "pwd_unlock": "123456"}]),
    ({"TK_PWD_UNLOCK": "999"},
     [{name: {"host": "127.0.0.1", "port": 11111, "pwd_unlock": "999"}
       for name in ("Futu", "Futufutures", "Futucrypto")},
      60000, ["kline"], {"host": "127.0.0.1", "port": 11111, "pwd_unlock": "999"}]),
    ({"TK_GATEWAYS": json.dumps({"Futu": ENTRY}), "TK_TIME_STEP": "86400000",
      "TK_DATA_PATH": json.dumps(["day", "minute"])},
     [{"Futu": ENTRY}, 86400000, ["day", "minute"], None]),
    ({"TK_GATEWAYS": json.dumps({"Futu": ENTRY, "Futucrypto": None})},
     [{"Futu": ENTRY, "Futucrypto": None}, 60000, ["kline"], None]),
], ids=["defaults", "password", "no-crypto-entry", "crypto-null"])
def test_configuration_comes_from_the_environment(env, expected, python_subprocess):
    done = python_subprocess(CONFIG_DUMP, env)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == expected


# -- framework records and helpers ----------------------------------------------

def test_stock_is_the_equity_class():
    assert Stock is Equity and Stock.__name__ == "Equity"
    assert str(Direction.LONG) == "Direction.LONG"


@pytest.mark.parametrize("a, b, same", [
    (Stock("HK.00700", "Tencent", 100), Stock("HK.00700", "Tencent", 100), True),
    (Stock("HK.00700"), Security("HK.00700"), False),       # class is part of the identity
    (Stock("HK.00700"), Futures("HK.00700"), False),
    (Stock("HK.00700", lot_size=100), Stock("HK.00700", lot_size=1), False),
])
def test_securities_are_value_keys(a, b, same):
    store = Store()
    store.put(a, "first")
    assert (a == b) is same
    assert store.get(b) == ("first" if same else None)


def test_store_is_safe_under_concurrent_puts():
    store, threads, per_thread = Store(), 8, 500
    barrier = threading.Barrier(threads)

    def writer(t):
        barrier.wait()
        for i in range(per_thread):
            store.put((t, i), i)
    workers = [threading.Thread(target=writer, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert len(store) == threads * per_thread == len(store.items())
    assert store.get((3, 499)) == 499 and store.get("absent") is None


@pytest.mark.parametrize("text, expected", [
    ("2024-05-02 10:30:01.147", datetime(2024, 5, 2, 10, 30, 1, 147000)),
    ("2024-05-02 10:30:01", datetime(2024, 5, 2, 10, 30, 1)),
    ("2024-05-02 10:30", datetime(2024, 5, 2, 10, 30)),
    ("2024-05-02", datetime(2024, 5, 2)),
    ("20240502 10:30:01", datetime(2024, 5, 2, 10, 30, 1)),
])
def test_try_parsing_datetime_formats(text, expected):
    assert try_parsing_datetime(text) == expected


@pytest.mark.parametrize("text, error", [
    ("", ValueError), ("10:30:01", ValueError), ("2024-13-02", ValueError), (None, TypeError),
])
def test_try_parsing_datetime_refuses(text, error):
    with pytest.raises(error, match=repr(text) if text else None):
        try_parsing_datetime(text)


@pytest.mark.parametrize("seconds, field", [(60, "K_1M"), (3600, "K_60M"), (86400, "K_DAY"),
                                            (604800, "K_WEEK")])
def test_bar_type_from_seconds(seconds, field):
    assert get_kline_dfield_from_seconds(seconds) == field


@pytest.mark.parametrize("seconds", [0, 120, 2592000, None])
def test_bar_type_from_unknown_seconds_names_the_value(seconds):
    with pytest.raises(ValueError, match=str(seconds)):
        get_kline_dfield_from_seconds(seconds)


# -- client constants and tables -------------------------------------------------

def test_client_constants_that_the_gateway_depends_on():
    statuses = {k: v for k, v in vars(futu.OrderStatus).items() if not k.startswith("_")}
    assert len(statuses) == 17 and statuses["NONE"] == "N/A"
    assert {"CANCELLING_ALL", "FILL_CANCELLED"} <= set(statuses)
    assert futu.AuType.NONE == "None" and futu.KL_FIELD.ALL == ""
    assert futu.SubType.K_1M == futu.KLType.K_1M == "K_1M"
    assert (futu.RET_OK, futu.RET_ERROR) == (0, -1)


@pytest.mark.parametrize("table, column, kind", [
    (quote_push(last_price=500), "last_price", "float64"),   # an int override stays a double
    (quote_push(), "volume", "int64"),
    (quote_push(), "suspension", "bool"),
    (order_push(), "dealt_qty", "float64"),
    (deal_push(), "deal_id", "int64"),
])
def test_builders_give_the_client_dtypes(table, column, kind):
    assert str(table[column].dtype) == kind


def test_builders_refuse_unknown_columns():
    with pytest.raises(KeyError, match="last_prcie"):
        quote_push(last_prcie=1.0)


def test_history_page_steps_oldest_first():
    page = history_page("2024-05-02 09:31:00", 3, step="minute")
    assert list(page["time_key"]) == ["2024-05-02 09:31:00", "2024-05-02 09:32:00",
                                      "2024-05-02 09:33:00"]
    assert list(page.columns[3:7]) == ["open", "close", "high", "low"]
    assert len(history_page("2024-05-02 00:00:00", 0, step="day")) == 0


# -- scripted broker ---------------------------------------------------------------

def test_calls_are_recorded_as_passed_and_bound_in_signature_order(broker):
    ctx = futu.OpenSecTradeContext(filter_trdmarket=futu.TrdMarket.US, port=1)
    ctx.place_order(380.2, 100, "HK.00700", trd_env=futu.TrdEnv.SIMULATE,
                    trd_side=futu.TrdSide.BUY, order_type=futu.OrderType.NORMAL)
    init, listed, call = broker.calls
    assert (init.kind, init.method, init.kwargs) == ("sec", "__init__",
                                                     {"filter_trdmarket": "US", "port": 1})
    # The client asks for the account list first and takes the first kept account of the
    # environment, whatever market the code is of.
    assert listed.method == "get_acc_list"
    assert (call.account, call.trd_market) == (testing.US_PAPER, futu.TrdMarket.HK)
    assert call.args == (380.2, 100, "HK.00700")
    assert list(call.kwargs) == ["trd_env", "trd_side", "order_type"]
    assert list(call.bound)[:8] == ["price", "qty", "code", "trd_side", "order_type",
                                    "adjust_limit", "trd_env", "acc_id"]
    assert call.bound["time_in_force"] == futu.TimeInForce.DAY and call.bound["remark"] is None
    assert broker.context("sec") is ctx


def test_scripted_responses_in_order_then_defaults(broker):
    ctx = futu.OpenQuoteContext()
    boom = ConnectionError("daemon gone")
    broker.queue("get_cur_kline", (futu.RET_OK, "first"),
                 lambda bound: (futu.RET_OK, bound["num"] * 2), boom)
    assert ctx.get_cur_kline("HK.00700", 1) == (futu.RET_OK, "first")
    assert ctx.get_cur_kline("HK.00700", num=21) == (futu.RET_OK, 42)
    with pytest.raises(ConnectionError) as raised:
        ctx.get_cur_kline("HK.00700", 1)
    assert raised.value is boom
    assert ctx.get_cur_kline("HK.00700", 1) == (futu.RET_ERROR,
                                                "no scripted response for get_cur_kline")
    assert ctx.request_history_kline("HK.00700")[2] is None
    assert ctx.subscribe(["HK.00700"], [futu.SubType.QUOTE]) == (futu.RET_OK, None)


def test_closed_context_answers_connection_closed_and_keeps_the_script(broker):
    ctx = futu.OpenQuoteContext()
    broker.queue("get_capital_distribution", (futu.RET_OK, "kept"))
    ctx.close()
    assert ctx.get_capital_distribution("HK.00700") == (futu.RET_ERROR, "Connection closed")
    assert ctx.request_history_kline("HK.00700") == (futu.RET_ERROR, "Connection closed", None)
    assert broker.unused_responses() == {"get_capital_distribution": [(futu.RET_OK, "kept")]}
    assert broker.method_names() == ["__init__", "close", "get_capital_distribution",
                                     "request_history_kline"]


def test_set_handler_picks_the_push_kind_and_later_replaces_earlier(broker):
    class Orders(futu.TradeOrderHandlerBase):
        def __init__(self, tag):
            self.tag = tag

        def on_recv_rsp(self, rsp_pb):
            return self.tag, super().on_recv_rsp(rsp_pb)

    ctx = futu.OpenFutureTradeContext()
    assert ctx.set_handler(Orders("old")) == futu.RET_OK
    assert ctx.set_handler(Orders("new")) == futu.RET_OK
    assert ctx.set_handler(object()) == futu.RET_ERROR
    assert broker.push("future", "order", "row", sync=True) == ("new", (futu.RET_OK, "row"))
    assert broker.push(ctx, "order", "refused", ret_code=futu.RET_ERROR, sync=True) == \
        ("new", (futu.RET_ERROR, "refused"))
    with pytest.raises(LookupError):
        broker.push(ctx, "deal", "no deal handler", sync=True)


@pytest.mark.parametrize("market_filter, firm, kept", [
    (futu.TrdMarket.HK, futu.SecurityFirm.FUTUSECURITIES, [1, 2, 3]),
    (futu.TrdMarket.US, futu.SecurityFirm.FUTUSECURITIES, [1, 4]),
    (futu.TrdMarket.NONE, futu.SecurityFirm.FUTUSECURITIES, [1, 2, 3, 4]),
    (futu.TrdMarket.NONE, futu.SecurityFirm.NONE, [1, 5, 2, 3, 4]),
    (futu.TrdMarket.US, futu.SecurityFirm.FUTUINC, [5, 4]),
])
def test_the_account_list_is_filtered_by_the_client(broker, market_filter, firm, kept):
    broker.set_accounts("sec", [
        account_row(1, futu.TrdEnv.REAL, ["HK", "US", "HKCC"]),
        account_row(5, futu.TrdEnv.REAL, ["US"], security_firm=futu.SecurityFirm.FUTUINC),
        account_row(2, futu.TrdEnv.SIMULATE, ["HK"]),
        account_row(3, futu.TrdEnv.SIMULATE, ["HK"], futu.SimAccType.OPTION),
        account_row(4, futu.TrdEnv.SIMULATE, ["US"]),
    ])
    ctx = futu.OpenSecTradeContext(filter_trdmarket=market_filter, security_firm=firm)
    ret, table = ctx.get_acc_list()
    assert ret == futu.RET_OK and list(table["acc_id"]) == kept
    assert list(table.columns) == list(ACC_LIST_COLUMNS) and list(table.index) == list(range(len(kept)))
    assert all(isinstance(m, list) for m in table["trdmarket_auth"])


@pytest.mark.parametrize("market_filter, before, adopted, kept", [
    # The first real account kept names the firm: with every market kept, another firm's
    # US-only account listed first is adopted and the universal account disappears (a real
    # account naming no firm stays).
    (futu.TrdMarket.NONE, [5, 1, 2, 6, 3, 4], futu.SecurityFirm.FUTUINC, [5, 2, 6, 3, 4]),
    (futu.TrdMarket.HK, [1, 2, 3], futu.SecurityFirm.FUTUSECURITIES, [1, 2, 3]),
])
def test_a_context_given_no_firm_adopts_one_at_its_unlock(broker, market_filter, before, adopted,
                                                          kept):
    broker.set_accounts("sec", [
        account_row(5, futu.TrdEnv.REAL, ["US"], security_firm=futu.SecurityFirm.FUTUINC),
        account_row(1, futu.TrdEnv.REAL, ["HK", "US", "HKCC"]),
        account_row(2, futu.TrdEnv.SIMULATE, ["HK"]),
        account_row(6, futu.TrdEnv.REAL, ["US"], security_firm="N/A"),
        account_row(3, futu.TrdEnv.SIMULATE, ["HK"], futu.SimAccType.OPTION),
        account_row(4, futu.TrdEnv.SIMULATE, ["US"]),
    ])
    ctx = futu.OpenSecTradeContext(filter_trdmarket=market_filter)
    assert list(ctx.get_acc_list()[1]["acc_id"]) == before
    assert ctx.unlock_trade("pw") == (futu.RET_OK, None)
    assert ctx.security_firm == adopted
    assert [c.method for c in broker.calls[-2:]] == ["unlock_trade", "get_acc_list"]
    assert list(ctx.get_acc_list()[1]["acc_id"]) == kept


def test_disabled_accounts_are_listed_and_chosen_by_the_client(broker):
    broker.set_accounts("sec", [
        account_row(2, futu.TrdEnv.SIMULATE, ["HK"], acc_status="DISABLED"),
        account_row(3, futu.TrdEnv.SIMULATE, ["HK"]),
    ])
    ctx = futu.OpenSecTradeContext()
    ret, table = ctx.get_acc_list()
    assert list(zip(table["acc_id"], table["acc_status"])) == [(2, "DISABLED"), (3, "ACTIVE")]
    ctx.accinfo_query(trd_env=futu.TrdEnv.SIMULATE)
    assert broker.calls_to("accinfo_query")[0].account == 2


@pytest.mark.parametrize("code", ["hk.00700", "00700", "HK.", ".00700", "XX.1", "HKG.00700"])
def test_codes_the_client_cannot_split_are_refused_before_sending(broker, code):
    ctx = futu.OpenSecTradeContext()
    broker.queue("place_order", (futu.RET_OK, "answered"))
    ret, message = ctx.place_order(1.0, 100, code, futu.TrdSide.BUY, trd_env=futu.TrdEnv.SIMULATE)
    assert (ret, message) == (
        futu.RET_ERROR, f"ERROR. format of code {code} is wrong. (US.AAPL, HK.00700, SZ.000001)")
    assert broker.unused_responses() == {"place_order": [(futu.RET_OK, "answered")]}


@pytest.mark.parametrize("remark, sent", [
    ("x" * 64, True), ("\u00e9" * 32, True), ("\u00e9" * 32 + "x", False), ("x" * 65, False)])
def test_a_remark_over_64_utf8_bytes_is_refused_before_sending(broker, remark, sent):
    ctx = futu.OpenSecTradeContext()
    broker.queue("place_order", (futu.RET_OK, "answered"))
    ret, message = ctx.place_order(1.0, 100, "HK.00700", futu.TrdSide.BUY,
                                   trd_env=futu.TrdEnv.SIMULATE, remark=remark)
    if sent:
        assert (ret, message) == (futu.RET_OK, "answered")
    else:
        assert ret == futu.RET_ERROR and "remark" in message and "64" in message
        assert broker.calls_to("place_order")[0].account is None   # nothing reached the daemon


@pytest.mark.parametrize("code", ["HK_FUTURE.999010", "US..DJI", "SG.CN2506", "CC.BTCUSD"])
def test_codes_of_known_markets_are_sent(broker, code):
    ctx = futu.OpenSecTradeContext()
    broker.queue("place_order", (futu.RET_OK, "answered"))
    assert ctx.place_order(1.0, 1, code, futu.TrdSide.BUY,
                           trd_env=futu.TrdEnv.SIMULATE) == (futu.RET_OK, "answered")


def test_a_call_taken_then_dropped_answers_disconnect_and_reconnects(broker):
    ctx = futu.OpenSecTradeContext()
    taken = []
    broker.queue("place_order", testing.TakenThenDropped(taken.append))
    assert ctx.place_order(1.0, 100, "HK.00700", futu.TrdSide.BUY,
                           trd_env=futu.TrdEnv.SIMULATE) == (futu.RET_ERROR, "Disconnect")
    assert [t["code"] for t in taken] == ["HK.00700"] and not ctx.account_pushes
    broker.wait_reconnected()
    assert ctx.reconnects == 1 and ctx.connected


@pytest.mark.parametrize("trd_env, acc_id, acc_index, reached", [
    (futu.TrdEnv.SIMULATE, 0, 0, testing.HK_PAPER),
    (futu.TrdEnv.SIMULATE, 0, 1, testing.HK_OPTION_PAPER),
    (futu.TrdEnv.REAL, 0, 0, testing.REAL_UNIVERSAL),
    (futu.TrdEnv.SIMULATE, testing.HK_PAPER, 5, testing.HK_PAPER),  # acc_index is then unused
    (futu.TrdEnv.SIMULATE, 0, 2, "The acc_index is out of range"),
    (futu.TrdEnv.SIMULATE, testing.US_PAPER, 0, f"ERROR. Nonexisting acc_id {testing.US_PAPER}!"),
    (futu.TrdEnv.REAL, testing.HK_PAPER, 0, f"ERROR. Nonexisting acc_id {testing.HK_PAPER}!"),
])
def test_a_trade_call_reaches_the_account_the_client_chooses(broker, trd_env, acc_id, acc_index,
                                                             reached):
    ctx = futu.OpenSecTradeContext()  # keeps the Hong Kong accounts only
    broker.queue("accinfo_query", (futu.RET_OK, "answered"))
    answer = ctx.accinfo_query(trd_env=trd_env, acc_id=acc_id, acc_index=acc_index)
    (call,) = broker.calls_to("accinfo_query")
    assert [c.method for c in broker.calls[1:]] == ["get_acc_list", "accinfo_query"]
    if isinstance(reached, str):
        # Refused by the client: recorded, nothing consumed, nothing reached the broker.
        assert answer == (futu.RET_ERROR, reached) and call.account is None
        assert broker.unused_responses() == {"accinfo_query": [(futu.RET_OK, "answered")]}
    else:
        assert answer == (futu.RET_OK, "answered") and call.account == reached
        assert call.trd_market == futu.TrdMarket.HK  # the account's first market


def test_no_account_of_the_environment_and_a_failed_list(broker):
    ctx = futu.OpenSecTradeContext(filter_trdmarket=futu.TrdMarket.CN)
    ret, message = ctx.position_list_query(trd_env=futu.TrdEnv.REAL)
    assert ret == futu.RET_ERROR and message.startswith("No available real accounts with CN")
    broker.queue("get_acc_list", (futu.RET_ERROR, "Disconnect"))
    assert ctx.place_order(1.0, 100, "SH.600519", futu.TrdSide.BUY,
                           trd_env=futu.TrdEnv.SIMULATE) == (futu.RET_ERROR, "Disconnect")
    assert ctx.place_order(1.0, 100, "SH.600519", futu.TrdSide.BUY,
                           trd_env=futu.TrdEnv.SIMULATE) == (futu.RET_ERROR,
                                                             "no scripted response for place_order")
    assert broker.calls_to("place_order")[-1].trd_market == futu.TrdMarket.CN


def test_the_crypto_context_refuses_paper_trading_itself(broker):
    ctx = futu.OpenCryptoTradeContext()
    ret, message = ctx.place_order(1.0, 0.1, "CC.BTCUSD", futu.TrdSide.BUY,
                                   trd_env=futu.TrdEnv.SIMULATE)
    assert ret == futu.RET_ERROR and "REAL" in message
    assert broker.calls_to("get_acc_list") == []


# -- delivery thread -------------------------------------------------------------------

class Recorder(futu.StockQuoteHandlerBase):
    """Keeps what it is pushed; raises on fail_on; waits for gate before each push."""

    def __init__(self, fail_on=None, gate=None):
        self.seen, self.threads, self.fail_on, self.gate = [], set(), fail_on, gate

    def on_recv_rsp(self, rsp_pb):
        ret_code, content = super().on_recv_rsp(rsp_pb)
        self.threads.add(threading.current_thread())
        if self.gate is not None:
            self.gate.wait(5)
        if self.fail_on is not None and content == self.fail_on:
            raise RuntimeError(f"bad push {content}")
        self.seen.append(content)
        return ret_code, content


def test_delivery_thread_runs_pushes_in_order_and_survives_a_raising_handler(broker, caplog):
    ctx = futu.OpenQuoteContext()
    handler = Recorder(fail_on=7)
    ctx.set_handler(handler)
    for i in range(50):
        assert broker.push(ctx, "quote", i) is None
    ctx.wait_idle()
    assert handler.seen == [i for i in range(50) if i != 7]
    assert len(handler.threads) == 1 and threading.current_thread() not in handler.threads
    [error] = broker.take_callback_errors()
    assert str(error) == "bad push 7"
    [record] = [r for r in caplog.records if r.name == "futu"]
    assert record.levelno == logging.WARNING
    assert record.getMessage().startswith("Exception in push callback")
    assert record.exc_info[1] is error


def test_close_drains_queued_pushes_and_then_takes_no_more(broker):
    ctx = futu.OpenQuoteContext()
    gate = threading.Event()
    handler = Recorder(gate=gate)
    ctx.set_handler(handler)
    for i in range(5):
        broker.push(ctx, "quote", i)   # held back by the gate
    gate.set()
    ctx.close()
    assert handler.seen == [0, 1, 2, 3, 4]
    broker.push(ctx, "quote", "late")
    assert broker.push(ctx, "quote", "late", sync=True) is None
    assert handler.seen == [0, 1, 2, 3, 4]


def test_contexts_do_not_print_on_construction(broker, capsys):
    futu.OpenQuoteContext()
    futu.OpenSecTradeContext()
    futu.OpenCryptoTradeContext()
    assert capsys.readouterr().out == ""
    assert [c.kind for c in broker.contexts] == ["quote", "sec", "crypto"]
    assert testing.get_backend() is broker


# -- connection loss and reconnect ---------------------------------------------------------

class Pushes(futu.TradeOrderHandlerBase):
    """Keeps the order pushes it is given, with the thread each ran on."""

    def __init__(self, gate=None):
        self.seen, self.threads, self.gate = [], [], gate
        self.entered = threading.Event()

    def on_recv_rsp(self, rsp_pb):
        ret_code, content = super().on_recv_rsp(rsp_pb)
        self.entered.set()
        if self.gate is not None:
            self.gate.wait(5)
        self.seen.append(content)
        self.threads.append(threading.current_thread().name)
        return ret_code, content


def hooked(ctx):
    """Wraps the context's reconnect hook the way user code may; returns the hook's log."""
    calls, original = [], ctx.on_api_socket_reconnected

    def hook():
        answer = original()
        calls.append((threading.current_thread().name, answer))
        return answer

    ctx.on_api_socket_reconnected = hook
    return calls


def test_a_drop_loses_queued_and_outage_pushes_and_reconnects_on_a_new_thread(broker):
    ctx = futu.OpenSecTradeContext()
    gate = threading.Event()
    handler = Pushes(gate)
    ctx.set_handler(handler)
    calls = hooked(ctx)
    for i in range(3):
        broker.push(ctx, "order", i)        # the first runs, the others wait in the queue
    assert handler.entered.wait(5)
    assert broker.drop_connections(reconnect_after=0.05) == [ctx]
    gate.set()
    broker.push(ctx, "order", "in the outage")
    assert not ctx.connected and broker.drop_connections() == []
    broker.wait_reconnected()
    broker.push(ctx, "order", "after")
    ctx.wait_idle()
    assert handler.seen == [0, "after"]
    assert handler.threads[0] != handler.threads[1]
    assert calls == [(f"futu-reconnect-sec-{ctx.serial}", (futu.RET_OK, ""))]


def test_calls_in_the_outage_wait_for_the_reconnect(broker):
    ctx = futu.OpenSecTradeContext()
    broker.queue("accinfo_query", (futu.RET_OK, "answer"))
    broker.drop_connections(reconnect_after=0.2)
    began = time.monotonic()
    assert ctx.accinfo_query() == (futu.RET_OK, "answer")
    assert time.monotonic() - began >= 0.15
    ctx.drop_connection(reconnect_after=60)
    ctx.close()                             # ends the outage of a closed context at once
    assert ctx.accinfo_query() == (futu.RET_ERROR, "Connection closed")


def test_the_quote_context_subscribes_again_with_a_first_push(broker):
    ctx = futu.OpenQuoteContext()
    quotes = Recorder()
    ctx.set_handler(quotes)
    ctx.subscribe(["HK.00700", "US.AAPL"], ["QUOTE", "ORDER_BOOK"], subscribe_push=True)
    latest = quote_push(code="HK.00700", last_price=381.0)
    broker.push(ctx, "quote", quote_push(code="HK.00700"))
    broker.push(ctx, "quote", latest)
    ctx.wait_idle()
    broker.drop_connections()
    broker.wait_reconnected()
    ctx.wait_idle()
    again = broker.calls_to("subscribe")[1]
    assert (sorted(again.bound["code_list"]), again.bound["subtype_list"]) == \
        (["HK.00700", "US.AAPL"], ["QUOTE", "ORDER_BOOK"])
    assert again.bound["is_first_push"] is True
    assert quotes.seen[-1] is latest and len(quotes.seen) == 3


@pytest.mark.parametrize("unlock, pushes_after", [
    ((futu.RET_OK, None), True),
    ((futu.RET_ERROR, "password changed"), False),
])
def test_a_trade_context_unlocks_again_before_its_account_pushes_return(broker, unlock,
                                                                        pushes_after):
    ctx = futu.OpenSecTradeContext()
    handler = Pushes()
    ctx.set_handler(handler)
    ctx.unlock_trade("secret")
    calls = hooked(ctx)
    broker.queue("unlock_trade", unlock)
    broker.drop_connections()
    broker.wait_reconnected()
    assert broker.calls_to("unlock_trade")[1].bound["password"] == "secret"
    assert calls[0][1] == ((futu.RET_OK, "") if pushes_after else unlock)
    broker.push(ctx, "order", "after")
    ctx.wait_idle()
    assert ctx.account_pushes is pushes_after
    assert handler.seen == (["after"] if pushes_after else [])


def test_deal_queries_of_a_paper_account_are_refused(broker):
    ctx = futu.OpenSecTradeContext()
    broker.queue("deal_list_query", (futu.RET_OK, "today's deals"))
    assert ctx.deal_list_query(trd_env=futu.TrdEnv.SIMULATE) == \
        (futu.RET_ERROR, testing.PAPER_DEAL_QUERY_REFUSAL)
    assert ctx.deal_list_query(trd_env=futu.TrdEnv.REAL) == (futu.RET_OK, "today's deals")
