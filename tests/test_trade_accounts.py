"""Which account a gateway's orders, cancellations and account queries reach (securities
accounts per market and firm, futures paper accounts per market, the crypto gateway's default
account), and how often the account list is read."""
import threading

import pytest

import futu
from account_rule import expected_account, expected_futures_account
from builders import accinfo_table, modify_order_result, place_order_result, position_table
from futu import testing
from futu.accounts import account_row
from futu.constants import SimAccType, TrdEnv, TrdMarket
from tarnvek_trader.core.constants import Direction, Exchange, OrderType, TradeMode
from tarnvek_trader.core.order import Order
from tarnvek_trader.core.security import Futures, Security, Stock

HK, US, HSI, BTC = (
    Stock("HK.00700", "Tencent", lot_size=100, exchange=Exchange.SEHK),
    Stock("US.AAPL", "Apple", 1, Exchange.NASDAQ),
    Futures("HK.HSImain", "HSI main", 1, Exchange.HKFE, expiry_date="20250627"),
    Security("CC.BTCUSD", "BTC/USD", 1, Exchange.CRYPTO),
)
SH = Stock("SH.600519", "Moutai", 100, Exchange.SSE)
MODES = {TrdEnv.SIMULATE: TradeMode.SIMULATE, TrdEnv.REAL: TradeMode.LIVETRADE}

DEFAULT = testing.DEFAULT_ACCOUNTS["sec"]
HK_PAPER = account_row(11, TrdEnv.SIMULATE, [TrdMarket.HK])
HK_OPTION_PAPER = account_row(12, TrdEnv.SIMULATE, [TrdMarket.HK], SimAccType.OPTION)
US_PAPER = account_row(13, TrdEnv.SIMULATE, [TrdMarket.US])
CN_PAPER = account_row(14, TrdEnv.SIMULATE, [TrdMarket.CN])
UNIVERSAL = account_row(21, TrdEnv.REAL, [TrdMarket.HK, TrdMarket.US, TrdMarket.HKCC])
US_FIRM = account_row(22, TrdEnv.REAL, [TrdMarket.US], security_firm=futu.SecurityFirm.FUTUINC)
HK_ONLY = account_row(23, TrdEnv.REAL, [TrdMarket.HK])
US_ONLY = account_row(24, TrdEnv.REAL, [TrdMarket.US])
HK_PAPER_2 = account_row(15, TrdEnv.SIMULATE, [TrdMarket.HK])
US_PAPER_2 = account_row(16, TrdEnv.SIMULATE, [TrdMarket.US])
UNIVERSAL_2 = account_row(25, TrdEnv.REAL, [TrdMarket.HK, TrdMarket.US, TrdMarket.HKCC])
# A futures paper account as a securities context lists it: it trades no stock.
FUTURES_PAPER_LISTED = account_row(17, TrdEnv.SIMULATE, [TrdMarket.FUTURES_SIMULATE_HK],
                                   SimAccType.FUTURES)


def disabled(row):
    return dict(row, acc_id=row["acc_id"] + 100, acc_status="DISABLED")


# Daemon lists, in the daemon's order, in which the first Hong Kong account of each environment
# holds stocks: there a Hong Kong call names the very account it reached with only Hong Kong
# accounts kept.
LISTS = {
    "default": DEFAULT,
    "US paper first": (US_PAPER, HK_PAPER, HK_OPTION_PAPER, UNIVERSAL),
    "another firm's US account first": (US_FIRM, UNIVERSAL, CN_PAPER, HK_PAPER, US_PAPER),
    "real accounts per market": (US_ONLY, HK_ONLY, HK_PAPER, US_PAPER),
    "two of each market": (US_PAPER, HK_PAPER, US_PAPER_2, HK_PAPER_2, UNIVERSAL, UNIVERSAL_2),
    "futures paper account first": (FUTURES_PAPER_LISTED, US_PAPER, HK_PAPER, UNIVERSAL),
}


def order(security, quantity=1, price=10.0):
    return Order(security, price, quantity, Direction.LONG, order_type=OrderType.LIMIT)


@pytest.fixture
def securities_gateway(make_gateway, broker):
    def make(env=TrdEnv.SIMULATE, accounts=DEFAULT, securities=None):
        broker.set_accounts("sec", accounts)
        return make_gateway(securities=securities, mode=MODES[env])
    return make


def account_lists(broker):
    return broker.calls_to("get_acc_list")


# The calls before which the client itself asks for the account list, once each.
ACCOUNT_CALLS = ("place_order", "modify_order", "accinfo_query", "position_list_query",
                 "order_list_query", "history_order_list_query", "deal_list_query")


def gateway_list_reads(broker, call):
    """How many account-list requests the gateway itself made during call()."""
    def counts():
        return (len(account_lists(broker)),
                sum(len(broker.calls_to(m)) for m in ACCOUNT_CALLS))
    lists, sent = counts()
    call()
    lists_after, sent_after = counts()
    return (lists_after - lists) - (sent_after - sent)


@pytest.mark.parametrize("env", [TrdEnv.SIMULATE, TrdEnv.REAL])
@pytest.mark.parametrize("list_name", LISTS)
@pytest.mark.parametrize("security", [HK, HSI, US, SH])
def test_an_order_names_the_account_of_its_market(securities_gateway, broker, env, list_name,
                                                   security):
    accounts = LISTS[list_name]
    gateway = securities_gateway(env, accounts)
    broker.queue("place_order", (futu.RET_OK, place_order_result("1")))
    code = "HK.HSI2506" if security is HSI else security.code
    expected = expected_account(accounts, env, code)
    placed = gateway.place_order(order(security))
    if isinstance(expected, str):
        assert placed == "" and broker.calls_to("place_order") == []
        return
    (call,) = broker.calls_to("place_order")
    assert call.kwargs["acc_id"] == expected == call.account and type(call.kwargs["acc_id"]) is int
    if code.startswith("HK."):
        # Exactly the account the same order reached from a context that kept only Hong Kong
        # accounts and named none.
        before = futu.OpenSecTradeContext(host="127.0.0.1", port=11111)
        before.place_order(price=10.0, qty=100, code=code, trd_side=futu.TrdSide.BUY,
                           trd_env=env)
        assert broker.calls_to("place_order")[-1].account == call.account


@pytest.mark.parametrize("accounts, expected", [
    ((dict(HK_PAPER, acc_id=0), US_PAPER, HK_PAPER_2), HK_PAPER_2["acc_id"]),
    ((dict(HK_PAPER, acc_id=0), US_PAPER), "no SIMULATE account authorised for HK"),
], ids=["another-listed", "none-other"])
def test_an_account_listed_with_id_0_is_never_named(securities_gateway, broker, capsys, accounts,
                                                    expected):
    """The client takes acc_id 0 for no account named: its default account would get the order."""
    gateway = securities_gateway(TrdEnv.SIMULATE, accounts)
    broker.queue("place_order", (futu.RET_OK, place_order_result("1")))
    placed = order(HK)
    result = gateway.place_order(placed)
    if isinstance(expected, str):
        assert result == "" and broker.calls_to("place_order") == []
        assert capsys.readouterr().out == f"[place_order]({placed}) failed: {expected}\n"
        return
    (call,) = broker.calls_to("place_order")
    assert result == "1" and call.kwargs["acc_id"] == expected == call.account


@pytest.mark.parametrize("env, accounts, security, account", [
    # Paper accounts are separate per market: a US order reaches the US paper account.
    (TrdEnv.SIMULATE, DEFAULT, US, testing.US_PAPER),
    (TrdEnv.SIMULATE, DEFAULT, SH, testing.CN_PAPER),
    # A universal real account trades every market it is authorised for.
    (TrdEnv.REAL, DEFAULT, US, testing.REAL_UNIVERSAL),
    (TrdEnv.REAL, DEFAULT, SH, testing.REAL_UNIVERSAL),
    (TrdEnv.REAL, LISTS["another firm's US account first"], US, 21),
    # An option paper account listed first holds no stocks.
    (TrdEnv.SIMULATE, (HK_OPTION_PAPER, HK_PAPER), HK, 11),
    (TrdEnv.REAL, LISTS["real accounts per market"], US, 24),
    # A disabled account takes no order: the next one of its market does.
    (TrdEnv.SIMULATE, (disabled(HK_PAPER), HK_PAPER, US_PAPER), HK, 11),
    (TrdEnv.SIMULATE, (disabled(US_PAPER), HK_PAPER, US_PAPER), US, 13),
    (TrdEnv.REAL, (disabled(UNIVERSAL), US_ONLY, UNIVERSAL), HK, 21),
    (TrdEnv.REAL, (disabled(UNIVERSAL), US_ONLY, UNIVERSAL), US, 21),
])
def test_the_account_reached(securities_gateway, broker, env, accounts, security, account):
    gateway = securities_gateway(env, accounts)
    broker.queue("place_order", (futu.RET_OK, place_order_result("1")))
    assert gateway.place_order(order(security)) == "1"
    (call,) = broker.calls_to("place_order")
    assert call.kwargs["acc_id"] == account == call.account


@pytest.mark.parametrize("env, accounts, security, reason", [
    (TrdEnv.SIMULATE, (HK_PAPER, HK_OPTION_PAPER), US, "no SIMULATE account authorised for US"),
    (TrdEnv.SIMULATE, (HK_PAPER, UNIVERSAL), SH, "no SIMULATE account authorised for CN"),
    (TrdEnv.REAL, (HK_ONLY, US_PAPER), US, "no REAL account authorised for US"),
    (TrdEnv.SIMULATE, DEFAULT, BTC, "no SIMULATE account authorised for CRYPTO"),
    (TrdEnv.REAL, (disabled(UNIVERSAL), HK_PAPER), HK, "no REAL account authorised for HK"),
])
def test_an_order_no_account_trades_is_refused_locally(securities_gateway, broker, capsys, env,
                                                        accounts, security, reason):
    gateway = securities_gateway(env, accounts)
    placed = order(security)
    assert gateway.place_order(placed) == ""
    assert capsys.readouterr().out == f"[place_order]({placed}) failed: {reason}\n"
    assert broker.calls_to("place_order") == [] and len(gateway.orders) == 0


def test_an_order_without_the_account_list_is_not_sent(securities_gateway, broker, capsys):
    gateway = securities_gateway()
    broker.queue("get_acc_list", (futu.RET_ERROR, "Disconnect"))
    placed = order(HK)
    assert gateway.place_order(placed) == ""
    assert capsys.readouterr().out == f"[place_order]({placed}) failed: Disconnect\n"
    assert broker.calls_to("place_order") == []


def test_a_code_of_no_known_market_names_no_account(securities_gateway, broker):
    gateway = securities_gateway()
    broker.queue("place_order", (futu.RET_ERROR, "ERROR. format of 00700 is wrong."))
    gateway.place_order(order(Security("00700", "no prefix")))
    (call,) = broker.calls_to("place_order")
    assert "acc_id" not in call.kwargs


# -- cancelling ---------------------------------------------------------------------------------

@pytest.mark.parametrize("env, security, account", [
    (TrdEnv.SIMULATE, US, testing.US_PAPER), (TrdEnv.SIMULATE, HK, testing.HK_PAPER),
    (TrdEnv.REAL, US, testing.REAL_UNIVERSAL),
])
def test_a_cancellation_names_the_account_of_the_stored_order(securities_gateway, broker, env,
                                                               security, account):
    gateway = securities_gateway(env)
    gateway.orders.put("77", order(security))
    broker.queue("modify_order", (futu.RET_OK, modify_order_result("77")))
    gateway.cancel_order("77")
    (call,) = broker.calls_to("modify_order")
    assert call.args == (futu.ModifyOrderOp.CANCEL, "77", 0, 0)
    assert call.kwargs == {"trd_env": env, "acc_id": account} and call.account == account


@pytest.mark.parametrize("orderid", ["unknown", ["not", "hashable"]])
def test_cancelling_an_order_not_stored_keeps_the_default_account(securities_gateway, broker,
                                                                   orderid):
    gateway = securities_gateway()
    broker.queue("modify_order", (futu.RET_ERROR, "unknown order"))
    assert gateway_list_reads(broker, lambda: gateway.cancel_order(orderid)) == 0
    (call,) = broker.calls_to("modify_order")
    assert call.kwargs == {"trd_env": TrdEnv.SIMULATE}


@pytest.mark.parametrize("accounts, answer, line", [
    ((HK_PAPER,), None, "no SIMULATE account authorised for US"),
    (DEFAULT, (futu.RET_ERROR, "Disconnect"), "Disconnect"),
])
def test_a_cancellation_without_its_account_is_not_sent(securities_gateway, broker, capsys,
                                                         accounts, answer, line):
    gateway = securities_gateway(accounts=accounts)
    gateway.orders.put("77", order(US))
    if answer:
        broker.queue("get_acc_list", answer)
    gateway.cancel_order("77")
    assert capsys.readouterr().out == f"[cancel_order](77) failed: {line}\n"
    assert broker.calls_to("modify_order") == []


# -- balance and positions ---------------------------------------------------------------------------

@pytest.mark.parametrize("securities, env, account", [
    ([HK, US], TrdEnv.SIMULATE, testing.HK_PAPER),
    ([US, HK], TrdEnv.SIMULATE, testing.US_PAPER),
    ([BTC, US, HK], TrdEnv.SIMULATE, testing.US_PAPER),  # no securities account trades BTC
    ([US, HK], TrdEnv.REAL, testing.REAL_UNIVERSAL),
])
def test_the_balance_is_that_of_the_first_security_with_an_account(securities_gateway, broker,
                                                                   securities, env, account):
    gateway = securities_gateway(env, securities=securities)
    broker.queue("accinfo_query", (futu.RET_OK, accinfo_table(power=5.0)))
    assert gateway.get_broker_balance().cash == 5.0
    (call,) = broker.calls_to("accinfo_query")
    assert call.kwargs == {"trd_env": env, "acc_id": account}


def test_positions_join_each_account_once_in_the_order_of_the_securities(securities_gateway,
                                                                         broker):
    gateway = securities_gateway(securities=[US, HK, HSI, Stock("US.TSLA", "Tesla", 1), BTC])
    broker.queue("position_list_query",
                 (futu.RET_OK, position_table(({"code": "US.AAPL"}, {"code": "US.TSLA"}))),
                 (futu.RET_OK, position_table(({"code": "HK.00700"}, {"code": "HK.HSI2506"}))))
    positions = gateway.get_all_broker_positions()
    assert [p.security.code for p in positions] == ["US.AAPL", "US.TSLA", "HK.00700", "HK.HSImain"]
    assert [(c.kwargs, c.account) for c in broker.calls_to("position_list_query")] == [
        ({"trd_env": TrdEnv.SIMULATE, "acc_id": a}, a) for a in (testing.US_PAPER, testing.HK_PAPER)]


@pytest.mark.parametrize("method, line", [
    ("get_broker_balance", "get_broker_balanc"),
    ("get_all_broker_positions", "get_all_broker_positions"),
])
@pytest.mark.parametrize("accounts, answers, reason, queried", [
    (DEFAULT, {"get_acc_list": [(futu.RET_ERROR, "Disconnect")]}, "Disconnect", 0),
    ((CN_PAPER,), {}, "no SIMULATE account authorised for US", 0),  # none for any security
    # The balance reads the US account, which refuses; of the positions the US account
    # answers and the Hong Kong one refuses: nothing is reported.
    (DEFAULT, {"accinfo_query": [(futu.RET_ERROR, "refused")],
               "position_list_query": [(futu.RET_OK, position_table()),
                                       (futu.RET_ERROR, "refused")]}, "refused", None),
])
def test_account_queries_that_fail_write_one_line_and_give_none(
        securities_gateway, broker, capsys, method, line, accounts, answers, reason, queried):
    gateway = securities_gateway(accounts=accounts, securities=[US, BTC, HK])
    for name, responses in answers.items():
        broker.queue(name, *responses)
    assert getattr(gateway, method)() is None
    assert capsys.readouterr().out == f"[{line}] failed: {reason}\n"
    query = "accinfo_query" if method == "get_broker_balance" else "position_list_query"
    if queried is None:
        queried = len(answers.get(query, ()))
    assert len(broker.calls_to(query)) == queried


def test_real_positions_of_a_universal_account_are_one_query(securities_gateway, broker):
    gateway = securities_gateway(TrdEnv.REAL)
    broker.queue("position_list_query", (futu.RET_OK, position_table()))
    assert len(gateway.get_all_broker_positions()) == 1
    (call,) = broker.calls_to("position_list_query")
    assert call.kwargs == {"trd_env": TrdEnv.REAL, "acc_id": testing.REAL_UNIVERSAL}


# -- what each call costs, and the other gateways --------------------------------------------------

@pytest.mark.parametrize("env", [TrdEnv.SIMULATE, TrdEnv.REAL])
def test_the_account_list_is_read_once(securities_gateway, broker, env):
    gateway = securities_gateway(env)
    broker.queue("place_order", *[(futu.RET_OK, place_order_result(i)) for i in "12"])
    broker.queue("modify_order", (futu.RET_OK, modify_order_result("1")))
    broker.queue("accinfo_query", (futu.RET_OK, accinfo_table()))
    broker.queue("position_list_query", (futu.RET_OK, position_table()))
    calls = [lambda: gateway.place_order(order(US)), lambda: gateway.cancel_order("1"),
             gateway.get_broker_balance, gateway.get_all_broker_positions,
             lambda: gateway.place_order(order(HK))]
    assert [gateway_list_reads(broker, c) for c in calls] == [1, 0, 0, 0, 0]


def test_the_account_list_is_read_again_after_a_reconnect(securities_gateway, broker):
    gateway = securities_gateway()
    broker.queue("accinfo_query", *[(futu.RET_OK, accinfo_table())] * 4)
    assert [gateway_list_reads(broker, gateway.get_broker_balance) for _ in "12"] == [1, 0]
    broker.drop_connections()
    broker.wait_reconnected()
    assert [gateway_list_reads(broker, gateway.get_broker_balance) for _ in "12"] == [1, 0]


@pytest.mark.parametrize("env", [TrdEnv.SIMULATE, TrdEnv.REAL])
def test_an_order_whose_account_left_the_list_is_refused_and_the_list_read_again(
        securities_gateway, broker, capsys, env):
    gateway = securities_gateway(env, (HK_PAPER, US_PAPER, UNIVERSAL, UNIVERSAL_2))
    broker.queue("place_order", (futu.RET_OK, place_order_result("1")),
                 (futu.RET_OK, place_order_result("2")))
    assert gateway.place_order(order(US)) == "1"
    first = broker.calls_to("place_order")[-1].kwargs["acc_id"]
    # The account the order went to is no longer listed: its cancel still names it, which the
    # client refuses; the refusal has the list read again, and the next order names the account
    # the new list gives.
    broker.set_accounts("sec", (HK_PAPER, US_PAPER_2, UNIVERSAL_2))
    capsys.readouterr()
    assert gateway_list_reads(broker, lambda: gateway.cancel_order("1")) == 0
    assert capsys.readouterr().out == f"[cancel_order](1) failed: ERROR. Nonexisting acc_id {first}!\n"
    assert gateway_list_reads(broker, lambda: gateway.place_order(order(US))) == 1
    assert broker.calls_to("place_order")[-1].kwargs["acc_id"] == (
        16 if env == TrdEnv.SIMULATE else 25)


def test_calls_on_several_threads_share_one_list_while_it_is_forgotten(securities_gateway, broker):
    gateway = securities_gateway()
    # Every fifth balance query is refused naming its account: the list is dropped and read
    # again while the other threads go on choosing from it.
    refused, answered = (futu.RET_ERROR, "ERROR. Nonexisting acc_id 1!"), (
        futu.RET_OK, accinfo_table(power=5.0))
    broker.queue("accinfo_query", *[refused if n % 5 == 0 else answered for n in range(160)])
    results, errors = [], []

    def work():
        try:
            for _ in range(40):
                balance = gateway.get_broker_balance()
                results.append(None if balance is None else balance.cash)
        except Exception as exc:  # noqa: BLE001
            errors.append(exc)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == [] and len(results) == 160
    assert results.count(None) == 32 and set(results) == {None, 5.0}
    assert {c.account for c in broker.calls_to("accinfo_query")} == {testing.HK_PAPER}


# -- firms -------------------------------------------------------------------------------------------

def sec_contexts(broker):
    return [c for c in broker.calls_to("__init__") if c.kind == "sec"]


@pytest.mark.parametrize("env", [TrdEnv.SIMULATE, TrdEnv.REAL])
def test_real_accounts_of_two_firms_keep_the_hong_kong_firm(securities_gateway, broker, env):
    listed = (US_FIRM, CN_PAPER, UNIVERSAL, US_PAPER, HK_PAPER)
    gateway = securities_gateway(env, listed, securities=[US, HK])
    # The client, given no firm, would adopt the US firm's and drop the universal account: the
    # context is opened again with the firm of the first real Hong Kong account.
    probe, opened = sec_contexts(broker)
    assert "security_firm" not in probe.kwargs and probe.ctx.closed
    assert opened.kwargs == {"host": probe.kwargs["host"], "port": probe.kwargs["port"],
                             "filter_trdmarket": TrdMarket.NONE,
                             "security_firm": futu.SecurityFirm.FUTUSECURITIES}
    assert gateway.trd_ctx is opened.ctx
    ret, kept = gateway.trd_ctx.get_acc_list()
    assert 21 in list(kept["acc_id"]) and 22 not in list(kept["acc_id"])
    broker.queue("place_order", *[(futu.RET_OK, place_order_result(i)) for i in "12"])
    broker.queue("position_list_query", *[(futu.RET_OK, position_table())] * 2)
    gateway.place_order(order(HK))
    gateway.place_order(order(US))
    gateway.get_all_broker_positions()
    reached = [c.account for c in broker.calls_to("place_order") + broker.calls_to(
        "position_list_query")]
    assert reached == ([11, 13, 13, 11] if env == TrdEnv.SIMULATE else [21] * 3)


@pytest.mark.parametrize("listed", [DEFAULT, (US_FIRM, HK_PAPER, US_PAPER),
                                    (UNIVERSAL, US_FIRM, HK_PAPER)])
def test_a_context_whose_own_adoption_is_right_is_opened_once(securities_gateway, broker, listed):
    securities_gateway(TrdEnv.REAL, listed)
    (opened,) = sec_contexts(broker)
    assert "security_firm" not in opened.kwargs


def test_a_refused_list_at_construction_keeps_the_context(securities_gateway, broker):
    broker.queue("get_acc_list", (futu.RET_ERROR, "busy"))
    gateway = securities_gateway(TrdEnv.REAL, (US_FIRM, UNIVERSAL, HK_PAPER))
    (opened,) = sec_contexts(broker)
    assert "security_firm" not in opened.kwargs and gateway.trd_ctx is opened.ctx


def test_a_configured_firm_is_given_to_the_context(securities_gateway, broker, bl, monkeypatch):
    monkeypatch.setitem(bl.FUTU, "security_firm", futu.SecurityFirm.FUTUINC)
    gateway = securities_gateway(TrdEnv.REAL, (UNIVERSAL, US_FIRM, HK_PAPER))
    (opened,) = sec_contexts(broker)
    assert opened.kwargs["security_firm"] == futu.SecurityFirm.FUTUINC
    broker.queue("place_order", (futu.RET_OK, place_order_result("1")))
    gateway.place_order(order(US))
    assert broker.calls_to("place_order")[-1].account == 22


# -- the futures and crypto gateways -----------------------------------------------------------------

FUTURES_DEFAULT = testing.DEFAULT_ACCOUNTS["future"]
US_FUTURE = Futures("US.MES2506", "Micro E-mini", 1, Exchange.CME, expiry_date="20250620")
SG_FUTURE = Futures("SG.CN2506", "FTSE China A50", 1, Exchange.SGX, expiry_date="20250627")
FUTURES_LISTS = {
    "default": FUTURES_DEFAULT,
    "US paper first": tuple(reversed(FUTURES_DEFAULT)),
    "disabled Hong Kong paper first": (
        disabled(FUTURES_DEFAULT[1]), FUTURES_DEFAULT[2], FUTURES_DEFAULT[0],
        dict(FUTURES_DEFAULT[1], acc_id=6450399)),
}


@pytest.mark.parametrize("env", [TrdEnv.SIMULATE, TrdEnv.REAL])
@pytest.mark.parametrize("list_name", FUTURES_LISTS)
@pytest.mark.parametrize("security", [HSI, US_FUTURE, SG_FUTURE])
def test_a_futures_order_reaches_the_paper_account_of_its_market(make_gateway, broker, env,
                                                                 list_name, security, capsys):
    listed = FUTURES_LISTS[list_name]
    broker.set_accounts("future", listed)
    gateway = make_gateway("FutuFuturesGateway", securities=[security], mode=MODES[env])
    broker.queue("place_order", (futu.RET_OK, place_order_result("1")))
    code = "HK.HSI2506" if security is HSI else security.code
    expected = expected_futures_account(listed, env, code)
    reads = gateway_list_reads(broker, lambda: gateway.place_order(order(security)))
    if isinstance(expected, str):
        assert broker.calls_to("place_order") == []
        assert capsys.readouterr().out.endswith(f"failed: {expected}\n")
        return
    (call,) = broker.calls_to("place_order")
    assert call.kwargs.get("acc_id") == expected
    # Real futures orders keep the client's default account and cost no list of the gateway.
    assert reads == (0 if env == TrdEnv.REAL else 1)
    if env == TrdEnv.REAL:
        assert call.account == testing.FUTURES_REAL


def test_futures_paper_balance_and_positions_follow_the_securities(make_gateway, broker):
    broker.set_accounts("future", tuple(reversed(FUTURES_DEFAULT)))
    gateway = make_gateway("FutuFuturesGateway", securities=[HSI, US_FUTURE])
    broker.queue("accinfo_query", (futu.RET_OK, accinfo_table()))
    broker.queue("position_list_query", *[(futu.RET_OK, position_table())] * 2)
    gateway.get_broker_balance()
    gateway.get_all_broker_positions()
    assert [c.account for c in broker.calls_to("accinfo_query") + broker.calls_to(
        "position_list_query")] == [testing.FUTURES_HK_PAPER, testing.FUTURES_HK_PAPER,
                                    testing.FUTURES_US_PAPER]


def test_the_crypto_gateway_names_no_account(make_gateway, broker):
    gateway = make_gateway("FutuCryptoGateway", securities=[BTC])
    gateway.orders.put("7", order(BTC))
    broker.queue("place_order", (futu.RET_OK, place_order_result("1")))
    broker.queue("modify_order", (futu.RET_OK, modify_order_result("7")))
    broker.queue("accinfo_query", (futu.RET_OK, accinfo_table()))
    broker.queue("position_list_query", (futu.RET_OK, position_table()))
    calls = [lambda: gateway.place_order(order(BTC)), lambda: gateway.cancel_order("7"),
             gateway.get_broker_balance, gateway.get_all_broker_positions]
    assert [gateway_list_reads(broker, c) for c in calls] == [0] * 4
    sent = [c for c in broker.calls if c.method in ACCOUNT_CALLS]
    assert len(sent) == 4 and all("acc_id" not in c.kwargs for c in sent)


# -- end to end, against the simulated broker -----------------------------------------------------

@pytest.fixture
def sim(bl, capsys):
    from futu.sim import SimBroker
    broker = SimBroker(seed=5, tick_interval=None, push_before_return=0.5)
    previous = testing.set_backend(broker)
    yield broker
    testing.set_backend(previous)
    broker.shutdown()
    assert broker.callback_errors() == []


def test_a_us_paper_order_cancel_balance_and_positions_reach_the_us_paper_account(bl, sim,
                                                                                eventually):
    gateway = bl.FutuGateway([US, HK], "paper")
    gateway.trade_mode = TradeMode.SIMULATE
    try:
        bought = Order(US, 0.0, 10, Direction.LONG, order_type=OrderType.MARKET)
        resting = order(US, 5, price=round(sim.price("US.AAPL") * 0.5, 2))
        hk_bought = Order(HK, 0.0, 1, Direction.LONG, order_type=OrderType.MARKET)
        ids = [gateway.place_order(o) for o in (bought, resting, hk_bought)]
        assert all(ids)
        gateway.cancel_order(ids[1])
        sim.wait_idle()
        eventually(lambda: bought.status.name == "FILLED" and resting.status.name == "CANCELLED"
                   and hk_bought.status.name == "FILLED")  # the pushes of both accounts came
        us_paper = sim.account("sec", TrdEnv.SIMULATE, "US")
        assert [sim.order(i)["acc_id"] for i in ids] == [us_paper["acc_id"]] * 2 + [
            sim.account("sec", TrdEnv.SIMULATE, "HK")["acc_id"]]
        assert gateway.get_broker_balance().cash == pytest.approx(us_paper["power"])
        held = {p.security.code: p.quantity for p in gateway.get_all_broker_positions()}
        assert held == {"US.AAPL": 10.0, "HK.00700": 100.0}
    finally:
        gateway.close()


def test_futures_paper_orders_reach_the_paper_account_of_their_market(bl, capsys, eventually):
    from futu.sim import SimBroker
    from futu.sim.instruments import FUTURE, Instrument
    us_future = Instrument("US.MES2506", "MES2506", FUTURE, 5000.0, 0.25, multiplier=5.0,
                           currency="USD")
    sim = SimBroker(seed=5, tick_interval=None, push_before_return=0.5, instruments=(us_future,))
    previous = testing.set_backend(sim)
    gateway = bl.FutuFuturesGateway([HSI, US_FUTURE], "futures paper")
    gateway.trade_mode = TradeMode.SIMULATE
    try:
        orders = [Order(s, 0.0, 1, Direction.LONG, order_type=OrderType.MARKET)
                  for s in (HSI, US_FUTURE)]
        ids = [gateway.place_order(o) for o in orders]
        assert all(ids)
        assert [sim.order(i)["acc_id"] for i in ids] == [testing.FUTURES_HK_PAPER,
                                                         testing.FUTURES_US_PAPER]
        eventually(lambda: all(o.status.name == "FILLED" for o in orders))
        held = {p.security.code for p in gateway.get_all_broker_positions()}
        assert held == {"HK.HSImain", "US.MES2506"}
    finally:
        gateway.close()
        testing.set_backend(previous)
        sim.shutdown()
    assert sim.callback_errors() == []


def test_live_orders_of_both_markets_reach_the_universal_account_and_push_back(bl, capsys,
                                                                                eventually):
    from futu.sim import SimBroker
    from futu.sim.accounts import ACCOUNT_PLAN
    other_firm = (22, "sec", TrdEnv.REAL, ("US",), "USD", None, futu.SecurityFirm.FUTUINC)
    sim = SimBroker(seed=5, tick_interval=None, password="pw", accounts=(other_firm,) + ACCOUNT_PLAN)
    previous = testing.set_backend(sim)
    with pytest.MonkeyPatch.context() as patch:
        patch.setitem(bl.FUTU, "pwd_unlock", "pw")
        gateway = bl.FutuGateway([HK, US], "live")
    gateway.trade_mode = TradeMode.LIVETRADE
    try:
        orders = [Order(s, 0.0, 1, Direction.LONG, order_type=OrderType.MARKET) for s in (HK, US)]
        ids = [gateway.place_order(o) for o in orders]
        assert all(ids)
        assert {sim.order(i)["acc_id"] for i in ids} == {testing.REAL_UNIVERSAL}
        # The universal account's pushes are subscribed: the fills come back.
        eventually(lambda: all(o.status.name == "FILLED" for o in orders))
        eventually(lambda: len(gateway.deals) == 2)
    finally:
        gateway.close()
        testing.set_backend(previous)
        sim.shutdown()
    assert sim.callback_errors() == []
