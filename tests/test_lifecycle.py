"""Gateway construction, trade mode, market time, close, push handlers and subscription,
driven through the scripted broker."""
import datetime as dt
import gc
import json
import re
import weakref

import pytest

import futu
from builders import order_push, quote_push
from conftest import run_python
from futu import RET_ERROR, RET_OK, SubType, TrdEnv
from tarnvek_trader.core.constants import TradeMode
from tarnvek_trader.gateways.base_gateway import BaseFees
from tarnvek_trader.gateways.futu.futu_fees import FutuFeesCrypto

# class name -> (NAME, kind of its trade context, default fee class)
CLASSES = {
    "FutuGateway": ("FUTU", "sec", BaseFees),
    "FutuFuturesGateway": ("FUTUFUTURES", "future", BaseFees),
    "FutuCryptoGateway": ("FUTUCRYPTO", "crypto", FutuFeesCrypto),
}
ENTRY_OF = {"FutuGateway": "FUTU", "FutuFuturesGateway": "FUTUFUTURES",
            "FutuCryptoGateway": "FUTUCRYPTO"}
all_classes = pytest.mark.parametrize("cls_name", list(CLASSES))


def entry(bl, cls_name):
    return getattr(bl, ENTRY_OF[cls_name])


def construct(bl, cls_name, securities, **options):
    return getattr(bl, cls_name)(securities, "gw-" + cls_name, **options)


@pytest.fixture
def built(bl, broker, securities, capsys):
    """Constructs a gateway of the given class; closes it at teardown."""
    made = []

    def build(cls_name="FutuGateway", **options):
        gateway = construct(bl, cls_name, securities, **options)
        made.append(gateway)
        return gateway

    yield build
    for gateway in made:
        gateway.close()


def run_scenario(code, **env):
    """Runs code in a fresh interpreter with the stand-ins and the scripted broker as backend;
    returns the JSON object it prints last."""
    prelude = (
        "import json, sys\n"
        "from futu import testing\n"
        "broker = testing.ScriptedBroker(); testing.set_backend(broker)\n"
        "from tarnvek_trader.gateways.futu import brokerlink as bl\n"
        "from tarnvek_trader.core.security import Stock\n"
    )
    done = run_python(prelude + code, env=env)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


# -- construction ---------------------------------------------------------------------------

@all_classes
def test_construction_writes_four_lines_in_order(built, securities, capsys, cls_name):
    name = CLASSES[cls_name][0]
    built(cls_name)
    assert capsys.readouterr().out.splitlines() == [
        f"{name} successfully connected to Quote and Orderbook.",
        f"Successfully subscribed K_1M, QUOTE, and ORDER_BOOK for {securities}",
        "(0, None)",
        f"{name} successfully connected to Order and Deal.",
    ]


@all_classes
def test_construction_makes_the_broker_calls_in_order(bl, built, broker, securities, cls_name):
    trade_kind = CLASSES[cls_name][1]
    config = entry(bl, cls_name)
    built(cls_name)
    made = [(c.kind, c.method) for c in broker.calls]
    # The securities gateway reads the account list once to see which firm the context keeps;
    # a context given no firm reads it at the unlock to adopt one (the crypto context has one).
    probe = [(trade_kind, "get_acc_list")] if trade_kind == "sec" else []
    adoption = [(trade_kind, "get_acc_list")] if trade_kind != "crypto" else []
    assert made == [
        ("quote", "__init__"), ("quote", "set_handler"), ("quote", "set_handler"),
        ("quote", "start"), ("quote", "subscribe"),
        (trade_kind, "__init__"), *probe, (trade_kind, "set_handler"),
        (trade_kind, "set_handler"), (trade_kind, "unlock_trade"), *adoption, (trade_kind, "start"),
    ]
    quote_init, trade_init = broker.calls_to("__init__")
    host_port = [("host", config["host"]), ("port", config["port"])]
    assert quote_init.args == () and list(quote_init.kwargs.items()) == host_port
    # The securities context keeps the accounts of every market; the others have no filter.
    if trade_kind == "sec":
        host_port.append(("filter_trdmarket", futu.TrdMarket.NONE))
    assert trade_init.args == () and list(trade_init.kwargs.items()) == host_port

    (subscribed,) = broker.calls_to("subscribe")
    assert subscribed.args == ([s.code for s in securities],
                               [SubType.K_1M, SubType.QUOTE, SubType.ORDER_BOOK])
    assert subscribed.kwargs == {"subscribe_push": True}

    quote_bases = [type(c.args[0]).__mro__[1] for c in broker.calls_to("set_handler", "quote")]
    trade_bases = [type(c.args[0]).__mro__[1] for c in broker.calls_to("set_handler", trade_kind)]
    assert quote_bases == [futu.StockQuoteHandlerBase, futu.OrderBookHandlerBase]
    assert trade_bases == [futu.TradeOrderHandlerBase, futu.TradeDealHandlerBase]

    (unlocked,) = broker.calls_to("unlock_trade")
    assert unlocked.args == (config["pwd_unlock"],) and unlocked.kwargs == {}


@all_classes
def test_construction_sets_the_attributes(bl, built, broker, securities, cls_name):
    gateway = built(cls_name)
    assert gateway.securities is securities
    assert gateway.fees is CLASSES[cls_name][2]
    assert gateway.start is None and gateway.end is None
    assert not hasattr(gateway, "trading_sessions")
    assert gateway.pwd_unlock == entry(bl, cls_name)["pwd_unlock"]
    assert gateway.quote_ctx is broker.context("quote")
    assert gateway.trd_ctx is broker.context(CLASSES[cls_name][1])
    assert not hasattr(gateway, "_trade_mode") and not hasattr(gateway, "futu_trd_env")
    assert gateway.base_kwargs == {}


@pytest.mark.parametrize("cls_name, reaches_base", [
    ("FutuGateway", True), ("FutuFuturesGateway", False), ("FutuCryptoGateway", True)])
@pytest.mark.parametrize("sessions", [[[dt.datetime(2024, 5, 2, 9, 30), dt.datetime(2024, 5, 2, 12)]],
                                      None])
def test_named_options_and_trading_sessions(built, cls_name, reaches_base, sessions):
    start, end = dt.datetime(2024, 1, 2), dt.datetime(2024, 6, 28)

    class OwnFees(BaseFees):
        pass

    gateway = built(cls_name, start=start, end=end, fees=OwnFees, trading_sessions=sessions,
                    other_option=7)
    assert (gateway.start, gateway.end, gateway.fees) == (start, end, OwnFees)
    assert gateway.trading_sessions is sessions
    expected = {"trading_sessions": sessions, "other_option": 7} if reaches_base else {}
    assert gateway.base_kwargs == expected


@all_classes
@pytest.mark.parametrize("securities_arg, name_arg, named", [
    (("HK.00700",), "gw", "securities"),
    (None, "gw", "securities"),
    ([], b"gw", "gateway_name"),
    ([], None, "gateway_name"),
])
def test_wrong_argument_types_are_rejected_before_anything_else(bl, broker, cls_name,
                                                               securities_arg, name_arg, named):
    with pytest.raises(TypeError, match=named):
        getattr(bl, cls_name)(securities_arg, name_arg)
    assert broker.calls == []


@all_classes
@pytest.mark.parametrize("key", ["pwd_unlock", "host", "port"])
def test_missing_configuration_key_fails_naming_it_before_any_connection(
        bl, broker, securities, monkeypatch, cls_name, key):
    monkeypatch.delitem(entry(bl, cls_name), key)
    with pytest.raises(KeyError) as raised:
        construct(bl, cls_name, securities)
    assert raised.value.args == (key,)
    assert broker.calls == []


def test_missing_gateway_entries():
    outcome = run_scenario(
        "out = {}\n"
        "for name in ('FutuGateway', 'FutuFuturesGateway', 'FutuCryptoGateway'):\n"
        "    try:\n"
        "        getattr(bl, name)([Stock('HK.00700')], 'gw')\n"
        "        out[name] = 'built'\n"
        "    except Exception as exc:\n"
        "        out[name] = [type(exc).__name__, str(exc), len(broker.calls)]\n"
        "print(json.dumps(out))\n",
        TK_GATEWAYS=json.dumps({"Futu": {"host": "10.0.0.5", "port": 11112, "pwd_unlock": "x"}}))
    assert outcome == {
        "FutuGateway": "built",
        "FutuFuturesGateway": ["KeyError", "'pwd_unlock'", 12],
        "FutuCryptoGateway": [
            "ValueError",
            "GATEWAYS['Futucrypto'] is missing; add FUTUCRYPTO_GATEWAY to tarnvek_trader_config.",
            12],
    }


@pytest.mark.parametrize("time_step, outcome", [
    ("60000", "Successfully subscribed K_1M"),
    ("60500", "Successfully subscribed K_1M"),   # the remainder is dropped
    ("59999", "ValueError: no bar type for a bar of 59 seconds"),  # never rounded up
])
def test_time_step_is_floor_divided_to_seconds(time_step, outcome):
    result = run_scenario(
        "import contextlib, io\n"
        "printed = io.StringIO()\n"
        "try:\n"
        "    with contextlib.redirect_stdout(printed):\n"
        "        bl.FutuGateway([Stock('HK.00700')], 'gw')\n"
        "    seen = printed.getvalue().splitlines()[1]\n"
        "except Exception as exc:\n"
        "    seen = f'{type(exc).__name__}: {exc}'\n"
        "print(json.dumps({'seen': seen, 'subscribes': len(broker.calls_to('subscribe')),\n"
        "                  'quote_closed': broker.context('quote').closed}))\n",
        TK_TIME_STEP=time_step)
    failed = outcome.startswith("ValueError")
    assert result["seen"].startswith(outcome)
    assert result["subscribes"] == (0 if failed else 1)
    assert result["quote_closed"] is failed


# -- failed construction ----------------------------------------------------------------------

def test_refused_subscription_fails_and_closes_the_quote_context(bl, broker, securities, capsys):
    broker.queue("subscribe", (RET_ERROR, "subscription quota exceeded"))
    with pytest.raises(ValueError) as raised:
        construct(bl, "FutuGateway", securities)
    assert str(raised.value) == "Subscription Error: subscription quota exceeded"
    assert capsys.readouterr().out.splitlines() == [
        "FUTU successfully connected to Quote and Orderbook."]
    assert broker.context("quote").closed
    assert [c.kind for c in broker.calls_to("__init__")] == ["quote"]


@pytest.mark.parametrize("method, responses, closed_kinds", [
    ("subscribe", [RuntimeError("daemon gone")], ["quote"]),
    ("__init__", [None, RuntimeError("daemon gone")], ["quote"]),  # the trade context fails to open
    ("unlock_trade", [RuntimeError("daemon gone")], ["quote", "sec"]),
    ("start", [None, RuntimeError("daemon gone")], ["quote", "sec"]),
])
def test_failed_construction_closes_what_it_opened_and_keeps_the_error(
        bl, broker, securities, method, responses, closed_kinds):
    error = responses[-1]
    broker.queue(method, *responses)
    with pytest.raises(RuntimeError) as raised:
        construct(bl, "FutuGateway", securities)
    assert raised.value is error
    assert [c.kind for c in broker.calls_to("close")] == closed_kinds


def test_failing_cleanup_close_does_not_hide_the_construction_error(bl, broker, securities):
    broker.queue("subscribe", (RET_ERROR, "refused"))
    broker.queue("close", RuntimeError("close failed too"))
    with pytest.raises(ValueError, match="^Subscription Error: refused$"):
        construct(bl, "FutuGateway", securities)
    assert len(broker.calls_to("close", "quote")) == 1


# -- password ---------------------------------------------------------------------------------

@all_classes
@pytest.mark.parametrize("password, unlock_answer, line", [
    ("s3cret-pw", (RET_OK, None), "(0, None)"),
    ("s3cret-pw", (RET_ERROR, "unlock failed for password s3cret-pw"),
     "(-1, 'unlock failed for password ***')"),
    (987654, (RET_ERROR, "unlock failed for password 987654"),
     "(-1, 'unlock failed for password ***')"),
])
def test_password_is_never_printed(bl, built, broker, capsys, monkeypatch, cls_name,
                                   password, unlock_answer, line):
    monkeypatch.setitem(entry(bl, cls_name), "pwd_unlock", password)
    broker.queue("unlock_trade", unlock_answer)
    gateway = built(cls_name)
    out = capsys.readouterr().out
    assert str(password) not in out
    assert out.splitlines()[2] == line
    assert gateway.pwd_unlock == password
    assert broker.calls_to("unlock_trade")[0].args == (password,)


# -- close ------------------------------------------------------------------------------------

def test_close_closes_quote_then_trade_context(make_gateway, broker):
    gateway = make_gateway()
    gateway.close()
    assert [c.kind for c in broker.calls_to("close")] == ["quote", "sec"]
    assert gateway.quote_ctx.closed and gateway.trd_ctx.closed


@pytest.mark.parametrize("trade_close_fails", [False, True])
def test_close_still_closes_the_trade_context_when_the_quote_close_fails(
        make_gateway, broker, trade_close_fails):
    gateway = make_gateway()
    first = RuntimeError("quote close failed")
    broker.queue("close", first, *([RuntimeError("trade close failed")] if trade_close_fails else []))
    with pytest.raises(RuntimeError) as raised:
        gateway.close()
    assert raised.value is first
    assert [c.kind for c in broker.calls_to("close")] == ["quote", "sec"]
    assert gateway.trd_ctx.closed == (not trade_close_fails)


# -- trade mode and market time -------------------------------------------------------------------

@pytest.mark.parametrize("cls_name", ["FutuGateway", "FutuFuturesGateway"])
@pytest.mark.parametrize("mode, env", [(TradeMode.SIMULATE, TrdEnv.SIMULATE),
                                       (TradeMode.LIVETRADE, TrdEnv.REAL)])
def test_trade_mode_sets_the_broker_environment(make_gateway, cls_name, mode, env):
    gateway = make_gateway(cls_name, mode=None)
    gateway.trade_mode = mode
    assert gateway.trade_mode is mode and gateway._trade_mode is mode
    assert gateway.futu_trd_env == env
    gateway.trade_mode = mode
    assert (gateway.trade_mode, gateway.futu_trd_env) == (mode, env)


def futu_mode_message(mode):
    return f"FutuGateway only supports `SIMULATE` or `LIVETRADE` mode, {mode} was passed in instead."


def crypto_mode_message(mode):
    return ("FutuCryptoGateway only supports `LIVETRADE` mode (Futu crypto has no paper trading);"
            f" got {mode}.")


@pytest.mark.parametrize("cls_name, accepted, rejected, message", [
    ("FutuGateway", TradeMode.SIMULATE, TradeMode.BACKTEST,
     futu_mode_message("TradeMode.BACKTEST")),
    ("FutuFuturesGateway", TradeMode.LIVETRADE, TradeMode.BACKTEST,
     futu_mode_message("TradeMode.BACKTEST")),
    ("FutuCryptoGateway", TradeMode.LIVETRADE, TradeMode.SIMULATE,
     crypto_mode_message("TradeMode.SIMULATE")),
    ("FutuCryptoGateway", TradeMode.LIVETRADE, TradeMode.BACKTEST,
     crypto_mode_message("TradeMode.BACKTEST")),
])
def test_unsupported_trade_mode_is_rejected_and_changes_nothing(make_gateway, cls_name, accepted,
                                                                rejected, message):
    gateway = make_gateway(cls_name, mode=None)
    with pytest.raises(ValueError) as raised:
        gateway.trade_mode = rejected
    assert str(raised.value) == message
    assert not hasattr(gateway, "_trade_mode") and not hasattr(gateway, "futu_trd_env")

    gateway.trade_mode = accepted
    env = gateway.futu_trd_env
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        gateway.trade_mode = rejected
    assert (gateway.trade_mode, gateway.futu_trd_env) == (accepted, env)


def test_crypto_trade_mode_is_live_with_the_real_environment(make_gateway):
    gateway = make_gateway("FutuCryptoGateway", mode=None)
    gateway.trade_mode = TradeMode.LIVETRADE
    assert gateway.trade_mode is TradeMode.LIVETRADE
    assert gateway.futu_trd_env == TrdEnv.REAL


def test_market_datetime_reads_the_local_clock_afresh(gateway, frozen_clock):
    assert gateway.market_datetime == frozen_clock.moment
    frozen_clock.moment = dt.datetime(2024, 5, 2, 10, 31)
    assert gateway.market_datetime == frozen_clock.moment
    with pytest.raises(AttributeError):
        gateway.market_datetime = frozen_clock.moment


@all_classes
def test_a_closed_and_dropped_gateway_is_collected(bl, broker, securities, capsys, cls_name):
    # After a quote push, an order push and a failed order: nothing the module made (handlers,
    # the order tracker, members) keeps the gateway alive.
    gateway = construct(bl, cls_name, securities)
    broker.push("quote", "quote", quote_push({}, {"code": securities[0].code}), sync=True)
    gateway.process_order(order_push(order_id="1", dealt_qty=100, order_status="FILLED_PART"))
    gateway.close()
    # The scripted broker keeps every context it made, with its delivery thread, and every call
    # (the handlers given included); a client drops what a closed context held.
    broker.shutdown()
    broker.contexts.clear()
    broker.calls.clear()
    dropped = weakref.ref(gateway)
    del gateway
    gc.collect()
    assert dropped() is None


# -- handlers ---------------------------------------------------------------------------------

HANDLERS = [  # push kind, context of the class, handler class name, processing method
    ("quote", "quote", "QuoteHandler", "process_quote"),
    ("orderbook", "quote", "OrderBookHandler", "process_orderbook"),
    ("order", "sec", "TradeOrderHandler", "process_order"),
    ("deal", "sec", "TradeDealHandler", "process_deal"),
]
each_handler = pytest.mark.parametrize("push_kind, ctx_kind, handler_name, method", HANDLERS)


@pytest.fixture
def recording_gateway(bl, broker, securities):
    """A FutuGateway subclass whose processing methods record their content, or raise what
    `fail_with` holds."""
    seen = []
    fail_with = []

    def recorder(name):
        def process(self, content):
            if fail_with:
                raise fail_with.pop()
            seen.append((name, content))
        return process

    subclass = type("RecordingGateway", (bl.FutuGateway,),
                    {m: recorder(m) for *_, m in HANDLERS})
    gateway = subclass(securities, "recording")
    yield gateway, seen, fail_with
    gateway.close()


@each_handler
def test_handlers_are_fresh_classes_holding_their_gateway(make_gateway, broker, push_kind,
                                                          ctx_kind, handler_name, method):
    first, second = make_gateway(), make_gateway()
    handlers = [ctx.handler(push_kind) for ctx in broker.contexts if ctx.kind == ctx_kind]
    assert [type(h).__name__ for h in handlers] == [handler_name, handler_name]
    assert [type(h).gateway for h in handlers] == [first, second]
    assert type(handlers[0]) is not type(handlers[1])


def test_each_connect_makes_new_handler_classes(gateway, broker):
    before = type(broker.context("quote").handler("quote"))
    gateway.connect_quote()
    after = type(broker.context("quote").handler("quote"))
    assert after is not before and after.gateway is gateway


@each_handler
def test_successful_push_is_processed_and_answered_ok(recording_gateway, broker, push_kind,
                                                      ctx_kind, handler_name, method):
    gateway, seen, _ = recording_gateway
    content = {"content of": push_kind}
    answer = broker.push(ctx_kind, push_kind, content, sync=True)
    assert answer == (RET_OK, content) and answer[1] is content
    assert seen == [(method, content)]


@each_handler
def test_failed_push_is_answered_with_error_and_not_processed(recording_gateway, broker, push_kind,
                                                              ctx_kind, handler_name, method):
    gateway, seen, _ = recording_gateway
    assert broker.push(ctx_kind, push_kind, "push decode failed", ret_code=RET_ERROR,
                       sync=True) == (RET_ERROR, "push decode failed")
    assert seen == []


@each_handler
def test_processing_error_propagates_and_the_next_push_is_handled(
        recording_gateway, broker, push_kind, ctx_kind, handler_name, method):
    gateway, seen, fail_with = recording_gateway
    error = LookupError("bad push")
    fail_with.append(error)
    with pytest.raises(LookupError) as raised:
        broker.push(ctx_kind, push_kind, {"n": 1}, sync=True)
    assert raised.value is error
    assert broker.push(ctx_kind, push_kind, {"n": 2}, sync=True) == (RET_OK, {"n": 2})
    assert seen == [(method, {"n": 2})]


def test_push_is_answered_after_the_quote_is_stored(gateway, broker, securities):
    content = quote_push()
    assert broker.push("quote", "quote", content, sync=True) == (RET_OK, content)
    assert gateway.get_quote(gateway.securities[0]).last_price == content["last_price"][0]


def test_pushes_on_the_delivery_thread_reach_the_stores(gateway, broker, eventually):
    broker.push("quote", "quote", quote_push(last_price=391.0))
    quote = eventually(lambda: gateway.get_quote(gateway.securities[0]))
    assert quote.last_price == 391.0


@pytest.mark.parametrize("sync", [False, True])
def test_pushes_arriving_while_the_constructor_subscribes_are_processed(
        bl, broker, securities, eventually, sync):
    quote_ctx_pushes = []

    def subscribe_and_push(bound):
        ctx = broker.context("quote")
        broker.push(ctx, "quote", quote_push(last_price=399.0), sync=sync)
        gateway = type(ctx.handler("quote")).gateway
        quote_ctx_pushes.append(eventually(lambda: gateway.quote.get(securities[0])))
        return RET_OK, None

    broker.queue("subscribe", subscribe_and_push)
    gateway = construct(bl, "FutuGateway", securities)
    try:
        assert quote_ctx_pushes[0].last_price == 399.0
        assert gateway.get_quote(securities[0]) is quote_ctx_pushes[0]
    finally:
        gateway.close()


def test_errors_on_the_delivery_thread_do_not_stop_later_pushes(gateway, broker, eventually):
    broker.push("quote", "quote", quote_push().drop(columns=["sec_status"]))
    broker.push("quote", "quote", quote_push(last_price=392.0))
    broker.wait_idle()
    (error,) = broker.take_callback_errors()
    assert isinstance(error, KeyError)
    assert gateway.get_quote(gateway.securities[0]).last_price == 392.0


def test_unsubscribe_makes_no_broker_call(gateway, broker):
    before = list(broker.calls)
    assert gateway.unsubscribe() is None
    assert broker.calls == before
