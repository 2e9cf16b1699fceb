"""Orders whose answer never came: the remark each order carries, the unknown-outcome line, the
order found again by a catch-up round (with its held pushes, fills and deals, once), and the
rounds that give it up."""
import re

import pytest

import futu
from builders import deal_list_table, deal_push, order_list_table, order_push
from futu import testing
from tarnvek_trader.core.constants import Direction, Exchange, OrderStatus, OrderType, TradeMode
from tarnvek_trader.core.order import Order
from tarnvek_trader.core.security import Stock

HK_STOCK = Stock("HK.00700", "Tencent", lot_size=100, exchange=Exchange.SEHK)
T1, T3 = "2024-05-02 10:30:01", "2024-05-02 10:30:03"
NAME = "test-FutuGateway"


def limit_buy():
    return Order(security=HK_STOCK, price=380.0, quantity=3, direction=Direction.LONG,
                 order_type=OrderType.LIMIT)


def answers(broker, finished=(), working=(), deals=None):
    broker.queue("order_list_query", (futu.RET_OK, order_list_table(working)))
    broker.queue("history_order_list_query", (futu.RET_OK, order_list_table(finished)))
    if deals is not None:
        broker.queue("deal_list_query", (futu.RET_OK, deal_list_table(deals)))


def sim_deals(gateway, order_id):
    return sorted(d.filled_quantity for d in gateway.deals.values() if d.orderid == order_id)


def queries(broker):
    return [c for c in broker.calls if c.method.endswith("_query")]


@pytest.fixture
def slow_timer(monkeypatch):
    """No retry round during the test: rounds come from reconnects and reconcile() only."""
    from tarnvek_trader.gateways.futu.brokerlink import FutuGateway
    monkeypatch.setattr(FutuGateway, "_catch_up_base_delay", 1000.0, raising=False)


@pytest.mark.parametrize("mode", [TradeMode.SIMULATE, TradeMode.LIVETRADE])
def test_an_order_taken_as_the_link_drops_is_adopted_once_with_its_held_pushes(
        make_gateway, broker, capsys, eventually, slow_timer, mode):
    gateway = make_gateway(mode=mode)
    live = mode is TradeMode.LIVETRADE
    order = limit_buy()
    status_before = order.status

    def taken(bound):   # the broker has the order; its pushes before the drop are held
        broker.push("sec", "order", order_push(order_id="7", remark=bound["remark"],
                                               dealt_qty=100.0, dealt_avg_price=380.0,
                                               order_status="FILLED_PART", updated_time=T1),
                    sync=True)
        if live:
            broker.push("sec", "deal", deal_push(order_id="7", deal_id=13, qty=100.0, price=380.0),
                        sync=True)
        answers(broker, finished=[{"order_id": "7", "remark": bound["remark"], "dealt_qty": 300.0,
                                   "dealt_avg_price": 379.0, "order_status": "FILLED_ALL",
                                   "updated_time": T3}],
                deals=[{"order_id": "7", "deal_id": 13, "qty": 100.0, "price": 380.0},
                       {"order_id": "7", "deal_id": 14, "qty": 200.0, "price": 378.5}]
                if live else None)

    broker.queue("place_order", testing.TakenThenDropped(taken, reconnect_after=0.1))
    assert gateway.place_order(order) == ""
    (sent,) = broker.calls_to("place_order")
    remark = sent.bound["remark"]
    out = capsys.readouterr().out
    assert f"{NAME} [place_order] got no answer (Disconnect): outcome unknown, looked for at " \
        f"the broker by remark {remark}: {order}\n" in out
    assert "failed" not in out
    assert order.status == status_before and gateway.orders.get("7") is None   # pending
    broker.wait_reconnected()
    eventually(lambda: gateway.orders.get("7") is order)
    out = capsys.readouterr().out
    assert f"FUTU ({NAME}) adopted order 7 (its answer was lost; found by remark {remark})\n" in out
    assert "caught up after reconnecting (orders changed: 1" in out
    state = (order.status, order.filled_quantity, order.filled_avg_price, sim_deals(gateway, "7"))
    assert state == (OrderStatus.FILLED, 3.0, 379.0, [1.0, 2.0])   # the held fill went first
    asked = len(queries(broker))
    assert gateway.reconcile() == {"orders": 0, "deals": 0}   # nothing open, nothing looked for
    assert len(queries(broker)) == asked
    # A late replay of the outage's last push changes nothing and stores nothing twice.
    broker.push("sec", "order", order_push(order_id="7", remark=remark, dealt_qty=300.0,
                                           dealt_avg_price=379.0, order_status="FILLED_ALL",
                                           updated_time=T3), sync=True)
    assert (order.status, order.filled_quantity, order.filled_avg_price,
            sim_deals(gateway, "7")) == state
    assert len(gateway.deals) == 2 and "adopted" not in capsys.readouterr().out


def test_an_adopted_order_is_cancelled_in_the_account_it_was_sent_to(make_gateway, broker,
                                                                     slow_timer):
    gateway = make_gateway(mode=TradeMode.LIVETRADE)
    broker.queue("place_order", (futu.RET_ERROR, "Disconnect"))
    gateway.place_order(limit_buy())
    (sent,) = broker.calls_to("place_order")
    answers(broker, working=[{"order_id": "8", "remark": sent.bound["remark"]}], deals=[])
    assert gateway.reconcile() == {"orders": 1, "deals": 0}   # an adopted order counts changed
    assert gateway.orders.get("8").status is OrderStatus.SUBMITTED
    gateway.cancel_order("8")
    (cancel,) = broker.calls_to("modify_order")
    assert cancel.account == sent.account and cancel.bound["acc_id"] == sent.account


def raises_after_sending(bound):
    raise ConnectionResetError("link reset by peer")


@pytest.mark.parametrize("error", [TypeError("unexpected keyword"), ValueError("bad price")])
def test_an_argument_error_of_the_client_is_raised_as_before(make_gateway, broker, capsys,
                                                             error):
    gateway = make_gateway()
    broker.queue("place_order", error)
    with pytest.raises(type(error)):
        gateway.place_order(limit_buy())
    assert capsys.readouterr().out == ""
    assert gateway.reconcile() == {"orders": 0, "deals": 0} and queries(broker) == []


@pytest.mark.parametrize("response, message", [
    ((futu.RET_ERROR, "PacketErr.Timeout"), "PacketErr.Timeout"),
    ((futu.RET_ERROR, " packeterr.timeout. "), " packeterr.timeout. "),
    (raises_after_sending, "ConnectionResetError: link reset by peer"),
])
def test_no_answer_has_the_retry_timer_look_for_the_order_without_a_reconnect(
        make_gateway, broker, capsys, eventually, response, message):
    gateway = make_gateway()
    gateway._catch_up_base_delay = 0.001
    order = limit_buy()

    def sent(bound):
        answers(broker, working=[{"order_id": "9", "remark": bound["remark"],
                                  "order_status": "SUBMITTED"}])
        return response(bound) if callable(response) else response

    broker.queue("place_order", sent)
    assert gateway.place_order(order) == ""
    eventually(lambda: gateway.orders.get("9") is order)
    out = capsys.readouterr().out
    assert re.search(rf"^{NAME} \[place_order\] got no answer \({re.escape(message)}\): outcome "
                     r"unknown, looked for at the broker by remark tk-\S+: Order\(", out, re.M)
    assert "adopted order 9" in out and order.status is OrderStatus.SUBMITTED


@pytest.mark.parametrize("message", ["insufficient buying power", "order timeout at the exchange",
                                     "Disconnected account"])
def test_a_refusal_the_broker_answered_stays_a_failure(make_gateway, broker, capsys, message):
    gateway = make_gateway()
    order = limit_buy()
    broker.queue("place_order", (futu.RET_ERROR, message))
    assert gateway.place_order(order) == ""
    assert capsys.readouterr().out == f"[place_order]({order}) failed: {message}\n"
    assert gateway.reconcile() == {"orders": 0, "deals": 0} and queries(broker) == []


def test_an_unfound_order_is_given_up_after_three_answered_rounds(make_gateway, broker, capsys,
                                                                 slow_timer):
    gateway = make_gateway()
    other = make_gateway()
    broker.queue("place_order", (futu.RET_ERROR, "Disconnect"), (futu.RET_ERROR, "Disconnect"))
    order = limit_buy()
    gateway.place_order(order)
    other.place_order(limit_buy())
    mine, theirs = (c.bound["remark"] for c in broker.calls_to("place_order"))
    foreign = [{"order_id": "20", "remark": theirs}, {"order_id": "21", "remark": ""}]
    broker.queue("order_list_query", (futu.RET_ERROR, "rate limited"))   # answered nothing
    assert gateway.reconcile() is None
    for _ in range(2):
        answers(broker, working=foreign, finished=foreign)
        assert gateway.reconcile() == {"orders": 0, "deals": 0}
    assert order.status is not OrderStatus.FAILED and "gave up" not in capsys.readouterr().out
    answers(broker, working=foreign)
    gateway.reconcile()
    assert order.status is OrderStatus.FAILED
    assert f"FUTU ({NAME}) gave up looking for the order {order} sent with the remark {mine}: " \
        "3 catch-up rounds found no such order at the broker; it is marked failed" \
        in capsys.readouterr().out
    assert all(gateway.orders.get(i) is None for i in ("20", "21"))
    asked = len(queries(broker))
    assert gateway.reconcile() == {"orders": 0, "deals": 0} and len(queries(broker)) == asked


def test_orders_still_looked_for_at_close_are_told_and_stay_pending(make_gateway, broker, capsys,
                                                                   slow_timer):
    gateway = make_gateway()
    broker.queue("place_order", (futu.RET_ERROR, "Disconnect"))
    lost, placed = limit_buy(), limit_buy()
    gateway.place_order(lost)
    gateway.place_order(placed)   # answered: not looked for
    remark = broker.calls_to("place_order")[0].bound["remark"]
    status = lost.status
    capsys.readouterr()
    gateway.close()
    told = [line for line in capsys.readouterr().out.splitlines() if "stopped looking" in line]
    assert told == [f"FUTU ({NAME}) stopped looking for the order {lost} sent with the remark "
                    f"{remark} at close: its answer was lost and no catch-up round found it, so "
                    "it stays pending (look for it at the broker)"]
    assert lost.status == status
    gateway.close()   # told once
    assert "stopped looking" not in capsys.readouterr().out


def test_every_order_carries_a_remark_of_its_own_within_the_clients_limit(make_gateway, broker):
    gateways = [make_gateway(), make_gateway()]
    for gateway in gateways:
        for n in range(3):
            broker.queue("place_order", (futu.RET_ERROR, "insufficient buying power"))
            gateway.place_order(limit_buy())
    remarks = [c.bound["remark"] for c in broker.calls_to("place_order")]
    assert len(set(remarks)) == 6
    assert all(isinstance(r, str) and 0 < len(r.encode()) <= 64 for r in remarks)
    tokens = {r.rsplit("-", 1)[0] for r in remarks}
    assert len(tokens) == 2   # one token per gateway, then its counter
