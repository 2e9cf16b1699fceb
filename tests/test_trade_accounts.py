"""Which account a securities gateway's orders, cancellations and account queries reach, and
that the futures and crypto gateways keep the client's default account."""
import pytest

import futu
from account_rule import expected_account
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
# Daemon lists, in the daemon's order, in which the first Hong Kong account of each environment
# holds stocks: there a Hong Kong call names the very account it reached with only Hong Kong
# accounts kept.
LISTS = {
    "default": DEFAULT,
    "US paper first": (US_PAPER, HK_PAPER, HK_OPTION_PAPER, UNIVERSAL),
    "another firm's US account first": (US_FIRM, UNIVERSAL, CN_PAPER, HK_PAPER, US_PAPER),
    "real accounts per market": (US_ONLY, HK_ONLY, HK_PAPER, US_PAPER),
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
    gateway.cancel_order(orderid)
    (call,) = broker.calls_to("modify_order")
    assert call.kwargs == {"trd_env": TrdEnv.SIMULATE}
    assert len(account_lists(broker)) == 1  # the client's own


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

def test_account_list_requests_per_call(securities_gateway, broker):
    """The gateway asks for the account list once per call that chooses an account (a cancel uses
    the account its order was placed in); the client once more for each call that reaches an
    account."""
    gateway = securities_gateway()
    broker.queue("place_order", (futu.RET_OK, place_order_result("1")))
    broker.queue("modify_order", (futu.RET_OK, modify_order_result("1")))
    broker.queue("accinfo_query", (futu.RET_OK, accinfo_table()))
    broker.queue("position_list_query", *[(futu.RET_OK, position_table())] * 2)
    counts = []
    for call in (lambda: gateway.place_order(order(US)), lambda: gateway.cancel_order("1"),
                 gateway.get_broker_balance, gateway.get_all_broker_positions):
        before = len(account_lists(broker))
        call()
        counts.append(len(account_lists(broker)) - before)
    # positions: one list of the gateway, then one per account queried (Hong Kong and US)
    assert counts == [2, 1, 2, 3]


@pytest.mark.parametrize("cls_name", ["FutuFuturesGateway", "FutuCryptoGateway"])
def test_futures_and_crypto_gateways_name_no_account(make_gateway, broker, cls_name):
    gateway = make_gateway(cls_name, securities=[HSI, BTC])
    gateway.orders.put("7", order(HSI))
    broker.queue("place_order", (futu.RET_OK, place_order_result("1")))
    broker.queue("modify_order", (futu.RET_OK, modify_order_result("7")))
    broker.queue("accinfo_query", (futu.RET_OK, accinfo_table()))
    broker.queue("position_list_query", (futu.RET_OK, position_table()))
    gateway.place_order(order(HSI))
    gateway.cancel_order("7")
    gateway.get_broker_balance()
    gateway.get_all_broker_positions()
    sent = [c for c in broker.calls if c.method in
            ("place_order", "modify_order", "accinfo_query", "position_list_query")]
    assert len(sent) == 4 and all("acc_id" not in c.kwargs for c in sent)
    # Only the client's own account-list requests, one per call.
    assert len(account_lists(broker)) == 4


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
