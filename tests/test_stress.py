"""Concurrency: pushes of all four kinds on the client's delivery threads while several framework
threads place and cancel orders and read quotes, order books, the balance and the positions.

Every order's pushes are fixed by its id, so the end state is known exactly: each order in the
state of its last push, each deal stored once, each store holding the last record pushed. Every
wait has a timeout, so a deadlock fails the test instead of hanging it.
"""
import itertools
import threading

import pytest

import futu
from builders import (
    accinfo_table, deal_push, modify_order_result, order_push, orderbook_push, place_order_result,
    position_table, quote_push,
)
from tarnvek_trader.core.constants import Direction, Offset, OrderStatus, OrderType, TradeMode
from tarnvek_trader.core.order import Order

TRADERS = 4          # framework threads placing and cancelling
ORDERS_EACH = 30     # orders per trader; every third one is cancelled after its first fill
READERS = 2          # framework threads reading quotes, order books, balance and positions
READS_EACH = 60
MARKET_PUSHES = 150  # quote and order-book pushes per security
TIMEOUT = 120        # seconds any one wait may take, even in a sanitizer build


def cancelled(order_id):
    return int(order_id) % 3 == 0


def trade_pushes(order_id, mode):
    """The pushes the broker sends while placing an order: submitted, a first fill of 100 shares
    and, unless the order is to be cancelled, the rest of 300 (with the deal pushes of live
    trading)."""
    pushes = [("order", order_push(order_id=order_id, order_status="SUBMITTED")),
              ("order", order_push(order_id=order_id, dealt_qty=100, dealt_avg_price=380.0,
                                   order_status="FILLED_PART"))]
    if mode is TradeMode.LIVETRADE:
        pushes.append(("deal", deal_push(order_id=order_id, deal_id=int(order_id) * 10 + 1,
                                         qty=100, price=380.0)))
    if not cancelled(order_id):
        pushes.append(("order", order_push(order_id=order_id, dealt_qty=300, dealt_avg_price=381.0,
                                           order_status="FILLED_ALL")))
        if mode is TradeMode.LIVETRADE:
            pushes.append(("deal", deal_push(order_id=order_id, deal_id=int(order_id) * 10 + 2,
                                             qty=200, price=381.5)))
    return pushes


def run_all(targets):
    """Starts one thread per target on a shared barrier and joins them, failing on a thread that
    raised or is still running after the timeout."""
    barrier = threading.Barrier(len(targets))
    errors = []

    def run(target):
        try:
            barrier.wait(timeout=TIMEOUT)
            target()
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)
            barrier.abort()

    threads = [threading.Thread(target=run, args=(t,), daemon=True) for t in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(TIMEOUT)
    stuck = [t.name for t in threads if t.is_alive()]
    assert not stuck, f"threads still running after {TIMEOUT} s (deadlock?): {stuck}"
    assert not errors, errors


@pytest.mark.parametrize("mode", [TradeMode.SIMULATE, TradeMode.LIVETRADE])
def test_pushes_and_requests_from_many_threads(make_gateway, broker, mode):
    gateway = make_gateway(mode=mode)
    securities = gateway.securities
    ids = itertools.count(1)
    ids_lock = threading.Lock()

    def accept(bound):
        with ids_lock:
            order_id = str(next(ids))
        for kind, content in trade_pushes(order_id, mode):
            broker.push("sec", kind, content)
        if int(order_id) % 2:  # these pushes surely overtake place_order; the others race it
            broker.context("sec").wait_idle(timeout=TIMEOUT)
        return futu.RET_OK, place_order_result(order_id)

    def cancel(bound):
        order_id = bound["order_id"]
        broker.push("sec", "order", order_push(order_id=order_id, dealt_qty=100,
                                               dealt_avg_price=380.0,
                                               order_status="CANCELLED_PART"))
        return futu.RET_OK, modify_order_result(order_id)

    broker.queue("place_order", *[accept] * (TRADERS * ORDERS_EACH))
    broker.queue("modify_order", *[cancel] * sum(
        cancelled(i) for i in range(1, TRADERS * ORDERS_EACH + 1)))
    broker.queue("accinfo_query", *[(futu.RET_OK, accinfo_table())] * (READERS * READS_EACH))
    # The securities' accounts: the Hong Kong and the US paper account, or one universal account.
    accounts = 2 if mode == TradeMode.SIMULATE else 1
    broker.queue("position_list_query",
                 *[(futu.RET_OK, position_table())] * (READERS * READS_EACH * accounts))

    placed = {}
    placed_lock = threading.Lock()

    def trader():
        for _ in range(ORDERS_EACH):
            order = Order(securities[0], 380.0, 3, Direction.LONG, Offset.OPEN, OrderType.LIMIT)
            order_id = gateway.place_order(order)
            with placed_lock:
                placed[order_id] = order
            if cancelled(order_id):
                gateway.cancel_order(order_id)
            gateway.get_quote(securities[1])
            gateway.get_orderbook(securities[0])

    def market():
        for i in range(MARKET_PUSHES):
            for security in securities:
                broker.push("quote", "quote", quote_push(code=security.code, volume=i))
                broker.push("quote", "orderbook", orderbook_push(
                    code=security.code, bids=[(float(i), 100, 1)] * 3, asks=[(i + 0.5, 100, 1)]))

    def reader():
        seen = {}  # (store, security) -> the last value read: it only grows
        for _ in range(READS_EACH):
            for security in securities:
                quote, book = gateway.get_quote(security), gateway.get_orderbook(security)
                for key, value in (("quote", quote and quote.volume),
                                   ("book", book and book.bid_price_1)):
                    if value is not None:
                        assert value >= seen.get((key, security.code), value)
                        seen[key, security.code] = value
            assert gateway.get_broker_balance().cash == 500000.0
            assert len(gateway.get_all_broker_positions()) == accounts

    run_all([trader] * TRADERS + [market] + [reader] * READERS)
    broker.wait_idle(timeout=TIMEOUT)

    # Each order is in the state of its last push; the store holds it under its id.
    assert len(placed) == TRADERS * ORDERS_EACH and len(gateway.orders) == len(placed)
    for order_id, order in placed.items():
        assert gateway.orders.get(order_id) is order
        if cancelled(order_id):
            assert (order.status, order.filled_quantity) == (OrderStatus.CANCELLED, 1.0)
        else:
            assert (order.status, order.filled_quantity) == (OrderStatus.FILLED, 3.0)
            assert order.filled_avg_price == 381.0

    # Each fill made exactly one deal: from the deal pushes live, from the order pushes simulated.
    fills = {}
    for deal in gateway.deals.values():
        fills.setdefault(deal.orderid, []).append(deal.filled_quantity)
    assert sorted(fills) == sorted(placed)
    for order_id, quantities in fills.items():
        assert sorted(quantities) == ([1.0] if cancelled(order_id) else [1.0, 2.0])

    # The market stores hold the last push of each security.
    for security in securities:
        assert gateway.get_quote(security).volume == MARKET_PUSHES - 1
        assert gateway.get_orderbook(security).bid_price_3 == MARKET_PUSHES - 1
    assert broker.unused_responses() == {}
