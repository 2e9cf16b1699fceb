"""The simulated broker, driven through plain client contexts: matching, pushes,
accounts, history pages and their limit, unlocking, determinism, routing."""
import threading
from datetime import date, timedelta

import pandas as pd
import pytest

import futu
from futu import testing
from futu.constants import (
    RET_ERROR, RET_OK, ModifyOrderOp, OrderStatus, OrderType, SubType, TrdEnv, TrdSide,
)
from futu.sim import SimBroker
from futu.tables import (
    ACC_LIST_COLUMNS, ACCINFO_COLUMNS, DEAL_LIST_COLUMNS, DEAL_PUSH_COLUMNS,
    HISTORY_KLINE_COLUMNS, ORDER_LIST_COLUMNS, ORDER_PUSH_COLUMNS, PLACE_ORDER_COLUMNS,
    POSITION_COLUMNS, QUOTE_COLUMNS,
)

START_CASH = 10_000_000.0
PASSWORD = "pw-7f3a9c"
TRADE_CONTEXTS = {"sec": futu.OpenSecTradeContext, "future": futu.OpenFutureTradeContext,
                  "crypto": futu.OpenCryptoTradeContext}
PUSH_BASES = {"quote": futu.StockQuoteHandlerBase, "orderbook": futu.OrderBookHandlerBase,
              "order": futu.TradeOrderHandlerBase, "deal": futu.TradeDealHandlerBase}


class FakeClock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


def make_sim(**options):
    options = {"seed": 7, "tick_interval": None, "password": PASSWORD, "start_cash": START_CASH,
               "push_before_return": 0.0, **options}
    return SimBroker(**options)


@pytest.fixture
def use_sim():
    """use_sim(**options) installs a SimBroker as the client's backend for this test."""
    made, previous = [], testing.get_backend()

    def install(**options):
        sim = make_sim(**options)
        testing.set_backend(sim)
        made.append(sim)
        return sim

    yield install
    testing.set_backend(previous)
    for sim in made:
        sim.shutdown()
    errors = [e for sim in made for e in sim.callback_errors()]
    if errors:
        pytest.fail(f"push handlers raised on the delivery thread: {errors!r}")


@pytest.fixture
def sim(use_sim):
    return use_sim()


def listen(ctx, *kinds):
    """Install recording handlers; returns the list of (kind, content, thread) received."""
    log = []
    for kind in kinds:
        class Handler(PUSH_BASES[kind]):
            def on_recv_rsp(self, rsp_pb, _kind=kind):
                ret, content = super().on_recv_rsp(rsp_pb)
                log.append((_kind, content, threading.current_thread()))
                return ret, content
        assert ctx.set_handler(Handler()) == RET_OK
    return log


def trade_context(kind="sec", unlock=True):
    ctx = TRADE_CONTEXTS[kind](host="127.0.0.1", port=11111)
    log = listen(ctx, "order", "deal")
    if unlock:
        assert ctx.unlock_trade(PASSWORD) == (RET_OK, None)
    return ctx, log


def place(ctx, code="HK.00700", qty=100, side=TrdSide.BUY, order_type=OrderType.MARKET,
          price=0.01, env=TrdEnv.REAL):
    return ctx.place_order(price=price, qty=qty, code=code, trd_side=side,
                           order_type=order_type, trd_env=env)


def placed(answer):
    ret, table = answer
    assert ret == RET_OK, table
    return table.iloc[0]


def order_rows(sim, log):
    sim.wait_idle()
    return [(kind, content.iloc[0]) for kind, content, _ in log]


# -- matching -----------------------------------------------------------------------

@pytest.mark.parametrize("side, touch", [(TrdSide.BUY, "Ask"), (TrdSide.SELL, "Bid")])
def test_market_order_fills_at_the_touch(sim, side, touch):
    ctx, _ = trade_context()
    best = sim.book("HK.00700")[touch][0][0]
    row = placed(place(ctx, side=side))
    assert (row["order_status"], row["dealt_qty"], row["dealt_avg_price"]) == \
        (OrderStatus.FILLED_ALL, 100.0, best)
    assert list(row.index) == list(PLACE_ORDER_COLUMNS)
    assert isinstance(row["order_id"], str) and row["order_id"].isdigit()


def test_marketable_limit_fills_at_the_touch_not_at_its_limit(sim):
    ctx, _ = trade_context()
    ask = sim.book("HK.00700")["Ask"][0][0]
    row = placed(place(ctx, order_type=OrderType.NORMAL, price=ask + 2.0))
    assert (row["order_status"], row["dealt_avg_price"]) == (OrderStatus.FILLED_ALL, ask)


def test_resting_limit_waits_then_fills_on_a_crossing_tick(sim):
    ctx, log = trade_context()
    limit = round(sim.price("HK.00700") - 1.0, 1)    # five ticks below the bid
    order_id = placed(place(ctx, order_type=OrderType.NORMAL, price=limit))["order_id"]
    sim.step()   # one random tick moves one tick at most: no cross
    assert sim.order(order_id)["order_status"] == OrderStatus.SUBMITTED
    sim.step(prices={"HK.00700": limit - 0.2})       # the ask comes down to the limit
    order = sim.order(order_id)
    assert (order["order_status"], order["dealt_avg_price"]) == (OrderStatus.FILLED_ALL, limit)
    statuses = [r["order_status"] for k, r in order_rows(sim, log) if k == "order"]
    assert statuses == [OrderStatus.SUBMITTED, OrderStatus.FILLED_ALL]


def test_order_above_the_touch_volume_fills_part_now_and_the_rest_later(sim):
    ctx, log = trade_context()
    touch_volume = sim.book("HK.00700")["Ask"][0][1]
    qty = touch_volume + 3000
    row = placed(place(ctx, qty=qty))
    assert (row["order_status"], row["dealt_qty"]) == (OrderStatus.FILLED_PART, touch_volume)
    for _ in range(50):
        if sim.order(row["order_id"])["order_status"] == OrderStatus.FILLED_ALL:
            break
        sim.step()
    pushes = order_rows(sim, log)
    orders = [r for k, r in pushes if k == "order"]
    deals = [r for k, r in pushes if k == "deal"]
    assert orders[-1]["order_status"] == OrderStatus.FILLED_ALL
    assert orders[-1]["dealt_qty"] == qty
    assert all(o["order_status"] == OrderStatus.FILLED_PART for o in orders[1:-1])
    dealt = [o["dealt_qty"] for o in orders]
    assert dealt == sorted(dealt) and len(deals) == len(orders) - 1 >= 2
    assert sum(d["qty"] for d in deals) == qty
    cost = sum(d["qty"] * d["price"] for d in deals)
    assert orders[-1]["dealt_avg_price"] == pytest.approx(cost / qty)


@pytest.mark.parametrize("partly_filled, status", [(False, OrderStatus.CANCELLED_ALL),
                                                   (True, OrderStatus.CANCELLED_PART)])
def test_cancel_stops_a_resting_order(sim, partly_filled, status):
    ctx, log = trade_context()
    if partly_filled:   # a limit at the ask above its volume leaves a resting rest
        ask, volume, _ = sim.book("HK.00700")["Ask"][0]
        row = placed(place(ctx, qty=volume + 100, order_type=OrderType.NORMAL, price=ask))
    else:
        row = placed(place(ctx, order_type=OrderType.NORMAL, price=300.0))
    ret, table = ctx.modify_order(ModifyOrderOp.CANCEL, row["order_id"], 0, 0, trd_env=TrdEnv.REAL)
    assert ret == RET_OK
    assert table.to_dict("records") == [{"trd_env": "REAL", "order_id": row["order_id"]}]
    sim.step(prices={"HK.00700": 100.0})               # would fill anything still live
    last = [r for k, r in order_rows(sim, log) if k == "order"][-1]
    assert (last["order_status"], last["dealt_qty"]) == (status, row["dealt_qty"])
    assert sim.order(row["order_id"])["order_status"] == status


@pytest.mark.parametrize("case, fragment", [
    ("unknown", "unknown order id"),
    ("filled", "already filled"),
    ("cancelled", "already cancelled"),
    ("other environment", "unknown order id"),
])
def test_cancel_refusals(sim, case, fragment):
    ctx, _ = trade_context()
    order_id = "123456789"
    if case == "filled":
        order_id = placed(place(ctx))["order_id"]
    elif case in ("cancelled", "other environment"):
        order_id = placed(place(ctx, order_type=OrderType.NORMAL, price=300.0))["order_id"]
        if case == "cancelled":
            assert ctx.modify_order(ModifyOrderOp.CANCEL, order_id, 0, 0, trd_env=TrdEnv.REAL)[0] == RET_OK
    env = TrdEnv.SIMULATE if case == "other environment" else TrdEnv.REAL
    ret, message = ctx.modify_order(ModifyOrderOp.CANCEL, order_id, 0, 0, trd_env=env)
    assert ret == RET_ERROR and fragment in message


# -- pushes of orders and deals -------------------------------------------------------------

@pytest.mark.parametrize("env, kinds", [
    (TrdEnv.REAL, ["order", "order", "deal"]),
    (TrdEnv.SIMULATE, ["order", "order"]),   # paper trading sends no deal pushes
])
def test_fill_pushes_the_order_then_its_deal(sim, env, kinds):
    ctx, log = trade_context()
    row = placed(place(ctx, qty=200, env=env))
    pushes = order_rows(sim, log)
    assert [k for k, _ in pushes] == kinds
    submitted, filled = pushes[0][1], pushes[1][1]
    assert list(submitted.index) == list(ORDER_PUSH_COLUMNS)
    assert (submitted["order_status"], submitted["dealt_qty"], submitted["trd_env"]) == \
        (OrderStatus.SUBMITTED, 0.0, env)
    assert (filled["order_status"], filled["dealt_qty"], filled["dealt_avg_price"]) == \
        (OrderStatus.FILLED_ALL, 200.0, row["dealt_avg_price"])
    assert submitted["order_id"] == filled["order_id"] == row["order_id"]
    if env == TrdEnv.REAL:
        deal = pushes[2][1]
        assert list(deal.index) == list(DEAL_PUSH_COLUMNS)
        assert (deal["order_id"], deal["qty"], deal["price"], deal["trd_side"]) == \
            (row["order_id"], 200.0, row["dealt_avg_price"], TrdSide.BUY)
        assert int(deal["deal_id"]) == deal["deal_id"] and not isinstance(deal["deal_id"], str)


# -- order and deal queries, daemon restarts -------------------------------------------------

def resting_and_filled(ctx, env, limit=1.0):
    """A resting limit buy and a filled market buy of the Hong Kong stock; their ids."""
    resting = placed(place(ctx, order_type=OrderType.NORMAL, price=limit, env=env))["order_id"]
    filled = placed(place(ctx, env=env))["order_id"]
    return resting, filled


@pytest.mark.parametrize("env", [TrdEnv.REAL, TrdEnv.SIMULATE])
def test_order_queries_split_working_and_finished_orders(sim, env):
    ctx, _ = trade_context()
    resting, filled = resting_and_filled(ctx, env)
    today = date.today().isoformat()
    ret, working = ctx.order_list_query(trd_env=env)
    assert ret == RET_OK and list(working.columns) == list(ORDER_LIST_COLUMNS)
    assert list(working["order_id"]) == [resting]
    ret, finished = ctx.history_order_list_query(start=today, end=today, trd_env=env)
    assert ret == RET_OK and list(finished.columns) == list(ORDER_LIST_COLUMNS)
    row = finished.iloc[0]
    assert (list(finished["order_id"]), row["order_status"], row["dealt_qty"]) == \
        ([filled], OrderStatus.FILLED_ALL, 100.0)
    assert isinstance(row["order_id"], str) and isinstance(row["dealt_qty"], float)
    assert (row["order_market"], row["expire_time"], row["combo_legs"]) == ("HK", "N/A", [])
    assert ctx.history_order_list_query(start="2001-01-01", end="2001-01-02",
                                        trd_env=env)[1].empty
    # A start alone reaches 90 days after it, as the client fills in the end.
    for days_back, listed in ((90, [filled]), (91, [])):
        start = (date.today() - timedelta(days=days_back)).isoformat()
        assert list(ctx.history_order_list_query(start=start, trd_env=env)[1]["order_id"]) == \
            listed


def test_deal_queries_answer_real_accounts_only(sim):
    ctx, log = trade_context()
    _, filled = resting_and_filled(ctx, TrdEnv.REAL)
    resting_and_filled(ctx, TrdEnv.SIMULATE)
    sim.wait_idle()
    ret, deals = ctx.deal_list_query(trd_env=TrdEnv.REAL)
    assert ret == RET_OK and list(deals.columns) == list(DEAL_LIST_COLUMNS)
    pushed = [c.iloc[0] for k, c, _ in log if k == "deal"]
    assert [(d["order_id"], d["deal_id"], d["qty"]) for _, d in deals.iterrows()] == \
        [(p["order_id"], p["deal_id"], p["qty"]) for p in pushed] and pushed[0]["order_id"] == filled
    assert str(deals["deal_id"].dtype) == "int64"
    for query in (ctx.deal_list_query, ctx.history_deal_list_query):
        assert query(trd_env=TrdEnv.SIMULATE) == (RET_ERROR, testing.PAPER_DEAL_QUERY_REFUSAL)
    crypto, _ = trade_context("crypto")
    assert crypto.order_list_query(trd_env=TrdEnv.SIMULATE)[0] == RET_ERROR


def test_a_daemon_restart_loses_the_outage_pushes_but_not_the_fills(sim):
    ctx, log = trade_context()
    limit = round(sim.price("HK.00700") - 1.0, 1)
    resting, _ = resting_and_filled(ctx, TrdEnv.REAL, limit)
    sim.wait_idle()
    pushes_before = len(log)
    assert sim.restart_daemon(downtime=0.2) == [ctx]
    sim.step(prices={"HK.00700": limit - 0.2})     # the resting buy fills in the outage
    assert sim.order(resting)["order_status"] == OrderStatus.FILLED_ALL
    sim.wait_reconnected()
    sim.wait_idle()
    assert len(log) == pushes_before and ctx.account_pushes
    ret, finished = ctx.history_order_list_query(trd_env=TrdEnv.REAL)
    assert resting in list(finished["order_id"])
    assert placed(place(ctx))["order_status"] == OrderStatus.FILLED_ALL   # unlocked again
    sim.set_password("changed")
    sim.restart_daemon(downtime=0.05)
    sim.wait_reconnected()
    assert not ctx.account_pushes
    assert place(ctx)[1] == "please unlock trade first"


def test_first_push_can_reach_the_handler_before_place_order_returns(use_sim):
    sim = use_sim(push_before_return=1.0)
    ctx, log = trade_context()
    row = placed(place(ctx))
    seen = [c.iloc[0]["order_status"] for k, c, _ in log if k == "order"]   # no waiting here
    assert seen[:1] == [OrderStatus.SUBMITTED] and row["order_status"] == OrderStatus.FILLED_ALL
    sim.wait_idle()


def test_concurrent_orders_with_the_ticker_running_keep_every_push_in_order(use_sim, eventually):
    sim = use_sim(tick_interval=0.002, push_before_return=0.5)
    ctx = futu.OpenSecTradeContext()
    seen = []

    class CallingBack(futu.TradeOrderHandlerBase):   # a handler that queries the broker
        def on_recv_rsp(self, rsp_pb):
            ret, content = super().on_recv_rsp(rsp_pb)
            seen.append(content.iloc[0])
            assert ctx.accinfo_query(trd_env=TrdEnv.SIMULATE)[0] == RET_OK
            return ret, content

    ctx.set_handler(CallingBack())
    quote = futu.OpenQuoteContext()
    quote.subscribe(["HK.00700"], [SubType.QUOTE])          # starts the ticker
    barrier, ids = threading.Barrier(4), []

    def trader():
        barrier.wait()
        for _ in range(10):
            ids.append(placed(place(ctx, qty=300, env=TrdEnv.SIMULATE))["order_id"])

    threads = [threading.Thread(target=trader) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    eventually(lambda: all(sim.order(i)["order_status"] == OrderStatus.FILLED_ALL for i in ids))
    sim.wait_idle()
    assert len(set(ids)) == 40
    assert sim.positions("sec", TrdEnv.SIMULATE)["HK.00700"]["qty"] == 40 * 300
    for order_id in ids:
        mine = [r for r in seen if r["order_id"] == order_id]
        assert mine[0]["order_status"] == OrderStatus.SUBMITTED
        assert mine[-1]["order_status"] == OrderStatus.FILLED_ALL and mine[-1]["dealt_qty"] == 300
        assert [r["dealt_qty"] for r in mine] == sorted(r["dealt_qty"] for r in mine)


# -- accounts and positions -------------------------------------------------------------------

@pytest.mark.parametrize("kind, code, booked, multiplier", [
    ("sec", "HK.00700", "HK.00700", 1.0),
    ("sec", "HK.HSImain", "HK.HSI2506", 50.0),     # a main contract trades as the dated one
    ("future", "HK.HSI2506", "HK.HSI2506", 50.0),
    ("crypto", "CC.BTCUSD", "CC.BTCUSD", 1.0),
])
def test_cash_and_positions_follow_a_round_trip(sim, kind, code, booked, multiplier):
    ctx, _ = trade_context(kind)
    qty = {"HK.00700": 200, "CC.BTCUSD": 0.25}.get(code, 2)
    buy = placed(place(ctx, code=code, qty=qty))
    ret, positions = ctx.position_list_query(trd_env=TrdEnv.REAL)
    assert ret == RET_OK and list(positions.columns) == list(POSITION_COLUMNS)
    held = positions.iloc[0]
    assert (len(positions), held["code"], held["qty"], held["cost_price"], held["position_side"]) == \
        (1, booked, qty, buy["dealt_avg_price"], "LONG")
    assert held["market_val"] == pytest.approx(qty * sim.price(code) * multiplier)
    sim.step(5)
    sell = placed(place(ctx, code=code, qty=qty, side=TrdSide.SELL))
    ret, positions = ctx.position_list_query(trd_env=TrdEnv.REAL)
    assert ret == RET_OK and positions.empty and list(positions.columns) == list(POSITION_COLUMNS)
    ret, info = ctx.accinfo_query(trd_env=TrdEnv.REAL)
    assert ret == RET_OK and list(info.columns) == list(ACCINFO_COLUMNS) and len(info) == 1
    profit = (sell["dealt_avg_price"] - buy["dealt_avg_price"]) * qty * multiplier
    assert info["cash"][0] == pytest.approx(START_CASH + profit)
    assert info["total_assets"][0] == pytest.approx(START_CASH + profit)
    assert info["power"][0] == pytest.approx(START_CASH + profit)
    assert info["realized_pl"][0] == pytest.approx(profit, abs=0.01)   # figures in cents
    assert info["market_val"][0] == 0.0


def test_account_figures_while_holding(sim):
    ctx, _ = trade_context("sec")
    buy = placed(place(ctx, qty=300))
    resting = placed(place(ctx, qty=100, order_type=OrderType.NORMAL, price=300.0))
    ret, info = ctx.accinfo_query(trd_env=TrdEnv.REAL)
    row = info.iloc[0]
    value = 300 * sim.price("HK.00700")
    assert row["cash"] == pytest.approx(START_CASH - 300 * buy["dealt_avg_price"])
    assert row["frozen_cash"] == pytest.approx(100 * resting["price"])
    assert row["power"] == pytest.approx(row["cash"] - row["frozen_cash"])
    assert row["market_val"] == pytest.approx(value)
    assert row["total_assets"] == pytest.approx(row["cash"] + value)
    assert info["power"].dtype == "float64" and info["frozen_cash"].dtype == "float64"
    assert (row["available_funds"], row["unrealized_pl"]) == ("N/A", "N/A")   # futures-only fields
    sells = [p for p in ctx.position_list_query(trd_env=TrdEnv.REAL)[1]["can_sell_qty"]]
    assert sells == [300.0]
    assert ctx.accinfo_query(trd_env=TrdEnv.SIMULATE)[1]["cash"][0] == START_CASH   # its own account


@pytest.mark.parametrize("kind, code, qty, fragment", [
    ("sec", "HK.00700", 150, "quantity must be a multiple of lot size 100"),
    ("sec", "HK.00005", 100, "quantity must be a multiple of lot size 400"),
    ("sec", "US.AAPL", 0.5, "whole number of shares"),
    ("future", "HK.HSI2506", 1.5, "whole number of contracts"),
    ("crypto", "CC.BTCUSD", 0.000015, "multiple of 0.00001"),
    ("sec", "HK.00700", 0, "greater than 0"),
    ("sec", "HK.00700", -100, "greater than 0"),
    ("crypto", "CC.BTCUSD", 0.0, "greater than 0"),
    ("sec", "HK.00700", 10_000_000, "insufficient buying power"),
    ("crypto", "CC.BTCUSD", 0.5, None),   # selling coins not held
    ("future", "HK.00700", 100, "cannot be traded in a future account"),
    ("sec", "CC.BTCUSD", 1, "cannot be traded in a sec account"),
])
def test_order_refusals(sim, kind, code, qty, fragment):
    ctx, _ = trade_context(kind)
    side = TrdSide.SELL if fragment is None else TrdSide.BUY
    ret, message = place(ctx, code=code, qty=qty, side=side)
    assert ret == RET_ERROR
    assert (fragment or "insufficient position") in message
    assert sim.orders() == []


def test_crypto_fractional_quantity_and_real_only(sim):
    ctx, _ = trade_context("crypto")
    assert placed(place(ctx, code="CC.BTCUSD", qty=0.00002))["dealt_qty"] == 0.00002
    ret, message = place(ctx, code="CC.BTCUSD", qty=0.001, env=TrdEnv.SIMULATE)
    assert ret == RET_ERROR and "REAL" in message
    assert ctx.accinfo_query(trd_env=TrdEnv.SIMULATE)[0] == RET_ERROR


def paper_context(market_filter=futu.TrdMarket.NONE):
    ctx = futu.OpenSecTradeContext(filter_trdmarket=market_filter, host="127.0.0.1", port=11111)
    return ctx, listen(ctx, "order", "deal")


def paper_account(ctx, market):
    """acc_id of the paper stock account of a market in the context's account list."""
    ret, accounts = ctx.get_acc_list()
    assert ret == RET_OK
    return next(int(a) for a, env, markets in zip(accounts["acc_id"], accounts["trd_env"],
                                                   accounts["trdmarket_auth"])
                if env == TrdEnv.SIMULATE and market in markets)


def test_paper_accounts_are_separate_per_market_with_their_own_cash_and_positions(sim):
    ctx, log = paper_context()
    hk, us = paper_account(ctx, "HK"), paper_account(ctx, "US")
    placed(ctx.place_order(0.01, 100, "HK.00700", TrdSide.BUY, OrderType.MARKET,
                           trd_env=TrdEnv.SIMULATE, acc_id=hk))
    row = placed(ctx.place_order(0.01, 10, "US.AAPL", TrdSide.BUY, OrderType.MARKET,
                                 trd_env=TrdEnv.SIMULATE, acc_id=us))
    assert sim.positions("sec", TrdEnv.SIMULATE, "HK") == {"HK.00700": {
        "qty": 100.0, "cost_price": sim.order(sim.orders()[0]["order_id"])["dealt_avg_price"]}}
    assert set(sim.positions("sec", TrdEnv.SIMULATE, "US")) == {"US.AAPL"}
    us_figures = sim.account("sec", TrdEnv.SIMULATE, "US")
    assert (us_figures["acc_id"], us_figures["currency"]) == (us, "USD")
    assert us_figures["cash"] == pytest.approx(START_CASH - 10 * row["dealt_avg_price"])
    assert sim.account("sec", TrdEnv.SIMULATE, "HK")["cash"] < START_CASH
    for acc_id, code in ((hk, "HK.00700"), (us, "US.AAPL")):
        ret, table = ctx.position_list_query(trd_env=TrdEnv.SIMULATE, acc_id=acc_id)
        assert ret == RET_OK and list(table["code"]) == [code]
    assert {r["code"] for _, r in order_rows(sim, log)} == {"HK.00700", "US.AAPL"}
    ret, table = ctx.modify_order(ModifyOrderOp.CANCEL, row["order_id"], 0, 0,
                                  trd_env=TrdEnv.SIMULATE, acc_id=hk)
    assert (ret, table) == (RET_ERROR, f"unknown order id {row['order_id']}")


def test_a_hong_kong_filter_sends_a_us_paper_order_to_the_hong_kong_account(sim):
    """The client takes the first kept account: the broker refuses the market mismatch, and the
    US paper account's pushes never reach a context that does not keep it."""
    hk_only, hk_log = paper_context(futu.TrdMarket.HK)
    every, every_log = paper_context()
    ret, message = hk_only.place_order(0.01, 10, "US.AAPL", TrdSide.BUY, OrderType.MARKET,
                                       trd_env=TrdEnv.SIMULATE)
    assert ret == RET_ERROR and message.endswith("has no US market authority")
    assert hk_only.place_order(0.01, 10, "US.AAPL", TrdSide.BUY, OrderType.MARKET,
                               trd_env=TrdEnv.SIMULATE, acc_id=paper_account(every, "US")) == \
        (RET_ERROR, f"ERROR. Nonexisting acc_id {paper_account(every, 'US')}!")
    placed(every.place_order(0.01, 10, "US.AAPL", TrdSide.BUY, OrderType.MARKET,
                             trd_env=TrdEnv.SIMULATE, acc_id=paper_account(every, "US")))
    kinds = [k for k, _ in order_rows(sim, every_log)]
    assert order_rows(sim, hk_log) == [] and kinds and set(kinds) == {"order"}  # no paper deals


def test_real_account_pushes_reach_only_contexts_of_its_firm(sim):
    same, same_log = trade_context()
    other = futu.OpenSecTradeContext(security_firm=futu.SecurityFirm.FUTUINC)
    other_log = listen(other, "order", "deal")
    placed(place(same))
    assert {k for k, _ in order_rows(sim, same_log)} == {"order", "deal"}
    assert order_rows(sim, other_log) == []


def test_the_account_list_has_the_client_columns_and_the_daemon_order(sim):
    ctx = futu.OpenSecTradeContext(filter_trdmarket=futu.TrdMarket.NONE)
    ret, table = ctx.get_acc_list()
    assert ret == RET_OK and list(table.columns) == list(ACC_LIST_COLUMNS)
    assert list(table["acc_id"]) == [a for a, kind, _, _ in sim.accounts() if kind == "sec"]
    assert str(table["acc_id"].dtype) == "int64"
    ret, futures = futu.OpenFutureTradeContext().get_acc_list()
    assert set(futures["trd_env"]) == {TrdEnv.REAL, TrdEnv.SIMULATE}


def test_accounts_of_several_firms_disabled_ones_and_futures_paper_per_market(use_sim):
    plan = (
        (9, "sec", TrdEnv.REAL, ("US",), "USD", None, futu.SecurityFirm.FUTUINC),
        (8, "sec", TrdEnv.SIMULATE, ("HK",), "HKD", futu.SimAccType.STOCK, None, "DISABLED"),
        (7, "sec", TrdEnv.SIMULATE, ("HK",), "HKD", futu.SimAccType.STOCK),
        (6, "future", TrdEnv.SIMULATE, ("FUTURES_SIMULATE_US",), "USD", futu.SimAccType.FUTURES),
        (5, "future", TrdEnv.SIMULATE, ("FUTURES_SIMULATE_HK",), "HKD", futu.SimAccType.FUTURES),
    )
    use_sim(accounts=plan)
    ctx = futu.OpenSecTradeContext(filter_trdmarket=futu.TrdMarket.NONE)
    ret, table = ctx.get_acc_list()
    assert list(zip(table["acc_id"], table["security_firm"], table["acc_status"])) == [
        (9, "FUTUINC", "ACTIVE"), (8, "N/A", "DISABLED"), (7, "N/A", "ACTIVE")]
    assert place(ctx, env=TrdEnv.SIMULATE) == (RET_ERROR, "account 8 is disabled")
    placed(ctx.place_order(0.01, 100, "HK.00700", TrdSide.BUY, OrderType.MARKET,
                           trd_env=TrdEnv.SIMULATE, acc_id=7))
    ret, futures = futu.OpenFutureTradeContext().get_acc_list()
    assert list(futures["trdmarket_auth"]) == [["FUTURES_SIMULATE_US"], ["FUTURES_SIMULATE_HK"]]


def test_the_default_futures_paper_accounts_are_per_market(sim):
    markets = [m for _, kind, env, m in sim.accounts() if kind == "future" and env == TrdEnv.SIMULATE]
    assert markets == [("FUTURES_SIMULATE_HK",), ("FUTURES_SIMULATE_US",)]


def test_an_order_taken_as_the_connection_drops_lives_at_the_broker(sim):
    ctx, _ = trade_context()
    sim.drop_after_taking(downtime=0.05)
    assert ctx.place_order(price=0.01, qty=100, code="HK.00700", trd_side=TrdSide.BUY,
                           order_type=OrderType.MARKET, trd_env=TrdEnv.REAL,
                           remark="mine") == (RET_ERROR, "Disconnect")
    (order,) = sim.orders()
    assert order["code"] == "HK.00700" and order["order_status"] == OrderStatus.FILLED_ALL
    sim.wait_reconnected()
    assert ctx.reconnects == 1
    # Unlocked again by the client's hook: the next order is answered as usual.
    assert placed(place(ctx))["order_status"] == OrderStatus.FILLED_ALL
    ret, rows = ctx.order_list_query(trd_env=TrdEnv.REAL)
    ret, finished = ctx.history_order_list_query(trd_env=TrdEnv.REAL)
    found = [r for t in (rows, finished) for _, r in t.iterrows() if r["order_id"] == order["order_id"]]
    assert [r["remark"] for r in found] == ["mine"]   # the remark it was sent with
    assert set(rows["remark"]) | set(finished["remark"]) == {"mine", ""}   # "" when none


# -- unlocking ----------------------------------------------------------------------------------

def test_real_orders_need_an_unlock_and_paper_orders_do_not(sim):
    ctx, _ = trade_context(unlock=False)
    ret, message = place(ctx, env=TrdEnv.REAL)
    assert ret == RET_ERROR and "unlock" in message
    assert placed(place(ctx, env=TrdEnv.SIMULATE))["order_status"] == OrderStatus.FILLED_ALL
    wrong = PASSWORD[:-1]
    ret, message = ctx.unlock_trade(wrong)
    assert ret == RET_ERROR and "wrong password" in message
    assert wrong not in message and PASSWORD not in message and PASSWORD not in repr(sim)
    assert place(ctx, env=TrdEnv.REAL)[0] == RET_ERROR            # still locked
    assert ctx.unlock_trade(password=None)[0] == RET_ERROR
    assert ctx.unlock_trade(PASSWORD) == (RET_OK, None)
    assert placed(place(ctx, env=TrdEnv.REAL))["order_status"] == OrderStatus.FILLED_ALL


def test_unlock_password_defaults_to_the_configured_one(use_sim, monkeypatch):
    monkeypatch.setenv("TK_PWD_UNLOCK", "from-env-1")
    use_sim(password=None)
    ctx = futu.OpenSecTradeContext()
    assert ctx.unlock_trade("123456")[0] == RET_ERROR
    assert ctx.unlock_trade("from-env-1") == (RET_OK, None)


# -- quotes, routing and the ticker ----------------------------------------------------------------

def test_pushes_go_only_to_subscribers_on_their_delivery_threads(sim):
    first, second = futu.OpenQuoteContext(), futu.OpenQuoteContext()
    first_log = listen(first, "quote", "orderbook")
    second_log = listen(second, "quote", "orderbook")
    assert first.subscribe(["HK.00700"], [SubType.QUOTE], is_first_push=False) == (RET_OK, None)
    assert second.subscribe(["US.AAPL", "HK.HSImain"], [SubType.ORDER_BOOK, SubType.K_1M],
                            is_first_push=False) == (RET_OK, None)
    sim.step(3)
    sim.wait_idle()
    assert [(k, c["code"][0]) for k, c, _ in first_log] == [("quote", "HK.00700")] * 3
    assert [(k, c["code"]) for k, c, _ in second_log] == \
        [("orderbook", "US.AAPL"), ("orderbook", "HK.HSImain")] * 3
    assert {t.name for _, _, t in first_log} == {f"futu-push-quote-{first.serial}"}
    assert {t.name for _, _, t in second_log} == {f"futu-push-quote-{second.serial}"}
    quote = first_log[-1][1]
    assert list(quote.columns) == list(QUOTE_COLUMNS) and quote["last_price"][0] == sim.price("HK.00700")
    us_book, hk_book = second_log[-2][1], second_log[-1][1]
    assert len(us_book["Bid"]) == len(us_book["Ask"]) == 10
    assert us_book["svr_recv_time_bid"] == "" and len(hk_book["svr_recv_time_ask"]) == 23
    price, volume, count, details = hk_book["Bid"][0]
    assert (type(price), type(volume), type(count), details) == (float, int, int, {})
    assert hk_book["Bid"][0][0] < hk_book["Ask"][0][0]
    first.close()
    sim.step()
    sim.wait_idle()
    assert len(first_log) == 3
    assert sim.push_counts()[("HK.00700", "quote")] == 3


def test_ticker_starts_with_a_push_subscription_and_stops_when_all_contexts_close(use_sim, eventually):
    sim = use_sim(tick_interval=0.01)
    quote, (trade, _) = futu.OpenQuoteContext(), trade_context()
    log = listen(quote, "quote")
    quote.subscribe(["HK.00700"], [SubType.K_1M], subscribe_push=False)
    assert not sim.ticking
    quote.subscribe(["HK.00700"], [SubType.QUOTE])
    eventually(lambda: len(log) >= 3)
    quote.close()
    assert sim.ticking            # the trade context is still open
    trade.close()
    assert not sim.ticking


def test_closed_contexts_are_refused_and_reach_nothing(sim):
    ctx, _ = trade_context()
    ctx.close()
    assert place(ctx) == (RET_ERROR, "Connection closed")
    assert sim.orders() == []


def test_unknown_codes_are_made_or_refused(use_sim):
    use_sim()
    quote = futu.OpenQuoteContext()
    assert quote.subscribe(["HK.01810", "US.MSFT", "CC.SOLUSD"], [SubType.QUOTE]) == (RET_OK, None)
    assert quote.subscribe(["SH.600000"], [SubType.QUOTE])[0] == RET_ERROR
    ctx, _ = trade_context()
    assert "lot size 100" in place(ctx, code="HK.01810", qty=50)[1]
    use_sim(unknown_codes="refuse")
    strict = futu.OpenQuoteContext()
    assert strict.subscribe(["HK.01810"], [SubType.QUOTE]) == (RET_ERROR, "unknown stock HK.01810")
    assert strict.subscribe(["HK.00700", "HK.HSImain"], [SubType.QUOTE]) == (RET_OK, None)


# -- recent bars and capital distribution ---------------------------------------------------------

@pytest.mark.parametrize("num", [0, 1001, 1.0, True, None])
def test_cur_kline_takes_an_int_from_1_to_1000(sim, num):
    quote = futu.OpenQuoteContext()
    quote.subscribe(["HK.00700"], [SubType.K_1M])
    ret, message = quote.get_cur_kline("HK.00700", num, SubType.K_1M, futu.AuType.QFQ)
    assert ret == RET_ERROR and "num" in message


def test_cur_kline_needs_the_subscription_and_ends_at_the_live_price(sim):
    quote = futu.OpenQuoteContext()
    ret, message = quote.get_cur_kline("HK.00700", 1, SubType.K_1M, futu.AuType.QFQ)
    assert ret == RET_ERROR and "subscribe" in message
    quote.subscribe(["HK.00700"], [SubType.K_1M, SubType.K_DAY], subscribe_push=False)
    sim.step(90)
    for ktype, count in ((SubType.K_1M, 5), (SubType.K_DAY, 3)):
        ret, bars = quote.get_cur_kline("HK.00700", count, ktype, futu.AuType.QFQ)
        assert ret == RET_OK and len(bars) == count
        assert bars["close"].iloc[-1] == sim.price("HK.00700")
        assert list(bars["time_key"]) == sorted(bars["time_key"])
        assert (bars["last_close"].iloc[1:].tolist() == bars["close"].iloc[:-1].tolist())
    # 90 one-second ticks from 09:30:00 make the live bars of 09:31 and 09:32; before them the
    # history up to the Friday close, the day bar of the live session after Friday's
    expected = {SubType.K_1M: ["2025-05-30 16:00:00", "2025-06-02 09:31:00", "2025-06-02 09:32:00"],
                SubType.K_DAY: ["2025-05-29 00:00:00", "2025-05-30 00:00:00", "2025-06-02 00:00:00"]}
    for ktype, keys in expected.items():
        assert quote.get_cur_kline("HK.00700", 3, ktype, futu.AuType.QFQ)[1]["time_key"].tolist() == keys


@pytest.mark.parametrize("code, expected", [("HK.00700", RET_OK), ("HK.HSI2506", RET_ERROR),
                                            ("CC.BTCUSD", RET_ERROR)])
def test_capital_distribution_is_one_row_for_stocks(sim, code, expected):
    ret, table = futu.OpenQuoteContext().get_capital_distribution(code)
    assert ret == expected
    if ret == RET_OK:
        assert list(table.index) == [0] and table["capital_in_big"].dtype == "float64"
    else:
        assert table == "empty data"


# -- history pages and their limit -------------------------------------------------------------

def pages(quote, code, start, end, ktype, max_count=500):
    """Every page of a window: list of (table, key)."""
    got, key = [], None
    while True:
        extra = {} if key is None else {"page_req_key": key}
        ret, table, key = quote.request_history_kline(code, start=start, end=end, ktype=ktype,
                                                      max_count=max_count, **extra)
        assert ret == RET_OK, table
        got.append((table, key))
        if key is None:
            return got


@pytest.mark.parametrize("code, ktype, start, end, rows, first, last", [
    # 2025-05-26..2025-06-02: six weekdays of 330 Hong Kong minutes
    ("HK.00700", "K_1M", "2025-05-25", "2025-06-02", 6 * 330,
     "2025-05-26 09:31:00", "2025-06-02 16:00:00"),
    ("US.AAPL", "K_1M", "2025-05-30", "2025-06-02", 2 * 390,
     "2025-05-30 09:31:00", "2025-06-02 16:00:00"),
    ("CC.BTCUSD", "K_1M", "2025-05-31", "2025-06-01", 2 * 1440,
     "2025-05-31 00:00:00", "2025-06-01 23:59:00"),
    ("HK.00700", "K_DAY", "2024-04-01", "2025-06-02", 306,
     "2024-04-01 00:00:00", "2025-06-02 00:00:00"),
    ("CC.BTCUSD", "K_DAY", "2024-04-01", "2025-06-02", 428,
     "2024-04-01 00:00:00", "2025-06-02 00:00:00"),
])
def test_history_pages_cover_the_window_oldest_first(sim, code, ktype, start, end, rows, first, last):
    quote = futu.OpenQuoteContext()
    got = pages(quote, code, start, end, ktype)
    tables = [t for t, _ in got]
    assert [len(t) for t in tables[:-1]] == [500] * (len(tables) - 1) and 0 < len(tables[-1]) <= 500
    assert all(isinstance(k, bytes) for _, k in got[:-1]) and got[-1][1] is None
    joined = pd.concat(tables, ignore_index=True)
    assert list(joined.columns) == list(HISTORY_KLINE_COLUMNS)
    keys = joined["time_key"].tolist()
    assert (len(keys), keys[0], keys[-1]) == (rows, first, last)
    assert keys == sorted(set(keys))                            # oldest first, no repeats
    assert joined["last_close"].iloc[1:].tolist() == joined["close"].iloc[:-1].tolist()
    assert (joined["low"] <= joined[["open", "close"]].min(axis=1)).all()
    assert (joined["high"] >= joined[["open", "close"]].max(axis=1)).all()
    ret, whole, key = quote.request_history_kline(code, start=start, end=end, ktype=ktype,
                                                  max_count=None)
    assert key is None and whole.equals(joined)                 # pages are contiguous slices
    times = pd.to_datetime(joined["time_key"])
    if ktype == "K_DAY":
        assert (times.dt.hour == 0).all() and (times.dt.minute == 0).all()
        if code.startswith("HK."):
            assert (times.dt.day_of_week < 5).all()
    elif code.startswith("HK."):
        minutes = times.dt.hour * 60 + times.dt.minute
        assert (((minutes > 570) & (minutes <= 720)) | ((minutes > 780) & (minutes <= 960))).all()


def test_history_frequency_limit_counts_first_pages_in_a_sliding_window(use_sim):
    clock = FakeClock()
    use_sim(clock=clock)
    quote = futu.OpenQuoteContext()

    def first_page():
        return quote.request_history_kline("HK.00700", start="2025-05-26", end="2025-06-02",
                                           ktype="K_1M", max_count=500)

    ret, _, key = first_page()
    assert ret == RET_OK
    for _ in range(59):
        clock.now += 0.1
        assert first_page()[0] == RET_OK
    ret, message, refused_key = first_page()                  # the 61st within 30 s
    assert (ret, refused_key) == (RET_ERROR, None) and "frequency limit" in message
    for _ in range(3):                                         # later pages do not count
        assert quote.request_history_kline("HK.00700", start="2025-05-26", end="2025-06-02",
                                           ktype="K_1M", max_count=500, page_req_key=key)[0] == RET_OK
    clock.now = 1000.0 + 30.0
    assert first_page()[0] == RET_ERROR                        # exactly 30 s is not enough
    clock.now = 1000.0 + 30.05
    assert first_page()[0] == RET_OK                           # the first one left the window
    assert first_page()[0] == RET_ERROR


@pytest.mark.parametrize("arguments, fragment", [
    ({"start": "2025/05/26"}, "start"),
    ({"ktype": "K_5S"}, "ktype"),
    ({"max_count": 0}, "max_count"),
    ({"page_req_key": b"garbage"}, "page_req_key"),
    ({"code": "XX.NOPE"}, "unknown stock"),
])
def test_history_refusals(sim, arguments, fragment):
    quote = futu.OpenQuoteContext()
    call = {"code": "HK.00700", "start": "2025-05-26", "end": "2025-06-02", "ktype": "K_1M",
            **arguments}
    ret, message, key = quote.request_history_kline(**call)
    assert (ret, key) == (RET_ERROR, None) and fragment in message


# -- determinism -------------------------------------------------------------------------------------

def recorded_session(use_sim, seed):
    sim = use_sim(seed=seed)
    quote = futu.OpenQuoteContext()
    log = listen(quote, "quote", "orderbook")
    quote.subscribe(["HK.00700", "CC.BTCUSD"], [SubType.QUOTE, SubType.ORDER_BOOK])
    sim.step(20)
    sim.wait_idle()
    history = quote.request_history_kline("HK.00700", start="2025-05-20", end="2025-06-02",
                                          ktype="K_1M", max_count=None)[1]
    return [content for _, content, _ in log], history


def same_push(a, b):
    return a.equals(b) if isinstance(a, pd.DataFrame) else a == b


def test_the_seed_decides_history_and_pushes(use_sim):
    pushes_a, history_a = recorded_session(use_sim, seed=11)
    pushes_b, history_b = recorded_session(use_sim, seed=11)
    pushes_c, history_c = recorded_session(use_sim, seed=12)
    assert len(pushes_a) == len(pushes_b) == 2 * 2 * 21        # first pushes, then 20 ticks
    assert all(same_push(a, b) for a, b in zip(pushes_a, pushes_b))
    assert history_a.equals(history_b)
    assert not history_a.equals(history_c)
    assert not all(same_push(a, c) for a, c in zip(pushes_a, pushes_c))
    assert date.fromisoformat(history_a["time_key"].iloc[-1][:10]) == date(2025, 6, 2)
