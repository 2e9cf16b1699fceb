"""A paper-trading session of the three Futu gateways against the simulated broker.

Constructs the gateways, streams quotes and order books, places and cancels orders, restarts
the simulated daemon while orders work (the gateways catch up on what the outage hid), loses
the answer to one order as the connection drops (the gateway finds the order again), waits
for the fills and reports what the gateways and the broker hold. The console side (options,
output, exit statuses) is in session_console.py beside it.

    .venv/bin/python examples/paper_session.py [--seed N] [--duration SECONDS] [--codes CODE ...]
"""
import pathlib
import sys

try:   # a Ctrl-C or SIGTERM while the modules load ends as one later does: one line, 130 or 143
    from session_console import (
        Console, SessionError, StreamMeter, exit_status, kind_of, money, parse_options,
        stop_on_sigterm, stopped)
    if __name__ == "__main__":
        stop_on_sigterm()
        parse_options(None, __doc__.split("\n\n")[0])   # a wrong option is told before the loading
    import collections
    import re
    import time
    from datetime import datetime

    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "standins"))
    try:
        import pandas  # noqa: F401 - the client stand-in builds its tables with it
    except ModuleNotFoundError as missing:
        sys.exit(f"the session needs {missing.name}: .venv/bin/pip install '.[demo]'")
    from futu import testing
    from futu.constants import TrdEnv
    from futu.sim import SimBroker
    from tarnvek_trader.core.constants import Direction, Exchange, OrderStatus, OrderType, TradeMode
    from tarnvek_trader.core.order import Order
    from tarnvek_trader.core.security import Commodity, Futures, Stock
    from tarnvek_trader.gateways.cqg.tariffcard import CQGFees
    from tarnvek_trader.gateways.futu.brokerlink import (
        FutuCryptoGateway, FutuFuturesGateway, FutuGateway)
except KeyboardInterrupt as stop:   # Terminated too, once stop_on_sigterm ran
    if __name__ != "__main__":
        raise
    print(f"session {getattr(stop, 'word', 'interrupted')} at start-up", file=sys.stderr)
    sys.exit(getattr(stop, "status", 130))

TICK_INTERVAL = 0.1     # wall-clock seconds between market ticks while streaming
FILL_TIMEOUT = 10.0     # seconds to wait for the orders to settle
RESTART_DOWNTIME = 0.3  # seconds the simulated daemon stays away when it restarts
OUTAGE_TICKS = 2        # market ticks traded while it is away
HISTORY_BARS = 5
GATEWAYS = (  # key, class, trade mode (the broker has no paper trading for crypto)
    ("sec", FutuGateway, TradeMode.SIMULATE),
    ("future", FutuFuturesGateway, TradeMode.SIMULATE),
    ("crypto", FutuCryptoGateway, TradeMode.LIVETRADE),
)
DONE = (OrderStatus.FILLED, OrderStatus.CANCELLED, OrderStatus.FAILED)
LONG, SHORT, MARKET, LIMIT = Direction.LONG, Direction.SHORT, OrderType.MARKET, OrderType.LIMIT
GATEWAY_OF = {"hk_stock": "sec", "us_stock": "sec", "hk_future": "future", "crypto": "crypto"}
Placed = collections.namedtuple("Placed", "gateway order orderid")
CAUGHT_UP = re.compile(  # the line a gateway writes once it caught up after reconnecting
    r"(\w+) \(.*\) caught up after reconnecting \(orders changed: (\d+), deals stored: (\d+)\)")


class Session:
    """The three gateways against the simulated broker, and what they did there."""

    def __init__(self, options, console):
        self.options, self.console, self.say, self.at = options, console, console.say, console.at
        self.meter = StreamMeter(options.codes, TICK_INTERVAL)
        self.sim = self.previous_backend = None
        self.gateways, self.securities = {}, {}  # key -> gateway; code -> security, as --codes
        self.placed, self.cancelled = [], set()  # Placed records; ids of the cancelled orders
        self.received = None    # (quotes, books) that reached the stores while streaming, per code
        self.working, self.caught_up = [], {}  # ids working at the restart; name -> (orders, deals)
        self.lost = None        # (Order, the broker's id) of the order whose answer was lost
        self.positions, self.bars = {}, []  # key -> positions the gateway reported; history bars

    def run(self):
        with self.console.capture():   # the gateways' own lines go into the report
            try:
                for step in (self.connect, self.stream, self.trade, self.restart_daemon,
                             self.lose_an_answer, self.wait_for_fills, self.report):
                    step()
            except BaseException:
                self.close(quiet=True)
                raise
            self.close()

    def connect(self):
        self.at("start the simulated broker")
        opts = self.options
        self.sim = SimBroker(seed=opts.seed, tick_interval=None, password=opts.sim_password)
        self.previous_backend = testing.set_backend(self.sim)   # what the client talks to
        self.securities = {code: self.make_security(code) for code in opts.codes}
        self.say(f"paper session: seed {opts.seed}, {opts.duration:g} s of quotes, codes "
                 f"{' '.join(opts.codes)}")
        self.say("connect")
        for key, cls, mode in GATEWAYS:
            served = [s for c, s in self.securities.items() if GATEWAY_OF[kind_of(c)] == key]
            self.at(f"construct {cls.__name__}")
            gateway = self.gateways[key] = cls(served, cls.__name__)
            self.at(f"set {cls.__name__} trade mode to {mode.name}")
            gateway.trade_mode = mode   # as the framework does, before any order or account call
            self.meter.watch(gateway)   # counts what reaches its quote and order-book stores
            self.say(f"  {gateway.NAME} ({mode.name}): {' '.join(s.code for s in served)}")
            self.console.gateway_lines()

    def make_security(self, code):
        inst, kind = self.sim.instrument(code), kind_of(code)
        if kind.endswith("stock"):   # a Hong Kong stock trades in board lots of lot_size shares
            hk = kind == "hk_stock"
            return Stock(code, inst.name, inst.lot_size if hk else 1,
                         Exchange.SEHK if hk else Exchange.SMART)
        if kind == "hk_future":
            # The simulated front contract (HK.HSI2506) gives the expiry month: 2025-06.
            return Futures(code, inst.name, 1, Exchange.HKFE, expiry_date=f"20{inst.code[-4:]}27")
        return Commodity(code, inst.name, 1, Exchange.CRYPTO)

    def stream(self):
        """The market moves every TICK_INTERVAL; the progress line shows, each second, the
        records per second per code that reached the gateways' stores."""
        self.at("stream quotes")
        ticks = max(1, round(self.options.duration / TICK_INTERVAL))
        self.sim.wait_idle()   # the first pushes of each subscription are not part of the stream
        began = time.monotonic()
        self.meter.start()
        for tick in range(1, ticks + 1):
            time.sleep(max(0.0, began + tick * TICK_INTERVAL - time.monotonic()))
            self.sim.step()
            second = tick % round(1 / TICK_INTERVAL) == 0 or tick == ticks
            if second:
                self.sim.wait_idle()   # count this second's pushes, not those still queued
                self.meter.read(tick)
            self.console.progress(f"  stream {tick * TICK_INTERVAL:4.1f}/"
                                  f"{ticks * TICK_INTERVAL:.1f} s  {self.meter.rates}", second)
        self.sim.wait_idle()
        self.received = quotes, books = self.meter.received()
        self.say("  received (quotes+books) " + "  ".join(
            f"{c} {quotes[c]}+{books[c]}" for c in self.options.codes))

    def first_of(self, kind):
        return next(s for code, s in self.securities.items() if kind_of(code) == kind)

    def touch(self, key, security):
        """Best bid and ask from the gateway's order-book store."""
        book = self.gateways[key].get_orderbook(security)
        if book is None or book.bid_price_1 is None or book.ask_price_1 is None:
            raise SessionError(f"no order book in the gateway for {security.code}")
        return book.bid_price_1, book.ask_price_1

    def place(self, key, security, direction, order_type, quantity, price=0.0):
        side = "buy" if direction is LONG else "sell"
        self.at(f"place {security.code} {order_type.name.lower()} {side} {quantity:g}")
        order = Order(security=security, price=price, quantity=quantity, direction=direction,
                      order_type=order_type)
        orderid = self.gateways[key].place_order(order)
        lines = self.console.take()
        if not orderid:
            reason = lines[-1].rpartition(") failed: ")[2] if lines else "no order id"
            raise SessionError(f"the gateway returned no order id: {reason}")
        self.console.gateway_lines(lines)
        self.placed.append(Placed(key, order, orderid))
        return orderid

    def trade(self):
        """Marketable limits leave 1 % of room, so a part filled at the touch now and the rest on
        the next ticks is still within the limit; the resting ones, 10 % off, are cancelled."""
        hk, us, future, coin = map(self.first_of, ("hk_stock", "us_stock", "hk_future", "crypto"))
        (bid, ask), (us_bid, _) = self.touch("sec", hk), self.touch("sec", us)
        self.place("sec", hk, LONG, LIMIT, 2, round(ask * 1.01, 2))   # 2 lots
        resting = [self.place("sec", hk, LONG, LIMIT, 1, round(bid * 0.9, 2))]
        self.place("sec", us, LONG, MARKET, 10)
        resting.append(self.place("sec", us, LONG, LIMIT, 5, round(us_bid * 0.9, 2)))
        future_bid, _ = self.touch("future", future)
        self.place("future", future, LONG, MARKET, 3)
        self.place("future", future, SHORT, LIMIT, 1, round(future_bid * 0.99))
        self.place("crypto", coin, LONG, MARKET, 0.012345)   # the gateway rounds it up
        for orderid in resting:
            self.at(f"cancel order {orderid}")
            self.gateways["sec"].cancel_order(orderid)
            refusals = self.console.take()
            if refusals:
                raise SessionError(refusals[-1].rpartition(") failed: ")[2])
            self.cancelled.add(orderid)

    def open_orders(self):
        return [p.orderid for p in self.placed if p.order.status not in DONE]

    def restart_daemon(self):
        """Two resting limit buys (a Hong Kong lot in SIMULATE, a crypto amount in LIVETRADE)
        fill while the daemon is away, so their order and deal pushes are lost for good; each
        gateway catches up from the broker's order and deal queries once reconnected."""
        hk, coin = self.first_of("hk_stock"), self.first_of("crypto")
        (hk_bid, _), (coin_bid, _) = self.touch("sec", hk), self.touch("crypto", coin)
        self.place("sec", hk, LONG, LIMIT, 1, round(hk_bid * 0.99, 2))
        self.place("crypto", coin, LONG, LIMIT, 0.01, round(coin_bid * 0.99, 1))
        self.sim.wait_idle()
        self.at("restart the simulated daemon")
        self.working = self.open_orders()
        self.sim.restart_daemon(downtime=RESTART_DOWNTIME)
        self.sim.step(OUTAGE_TICKS, prices={hk.code: round(hk_bid * 0.98, 2),   # through both
                                            coin.code: round(coin_bid * 0.98, 1)})  # limits
        self.at("reconnect to the simulated daemon")
        self.sim.wait_reconnected(timeout=10)
        self.sim.wait_idle()
        self.say("restart")
        self.say(f"  the simulated daemon restarted with {len(self.working)} order(s) working; "
                 f"{OUTAGE_TICKS} market ticks traded in the {RESTART_DOWNTIME:g} s outage")
        # Each gateway reconnects on a thread of its own: show their lines in gateway order.
        lines = self.console.gateway_lines(first=[g.NAME for g in self.gateways.values()])
        for found in map(CAUGHT_UP.match, lines):
            if found:
                self.caught_up[found[1]] = (int(found[2]), int(found[3]))
        self.say(f"  caught up: {sum(o for o, _ in self.caught_up.values())} order(s) changed, "
                 f"{sum(d for _, d in self.caught_up.values())} deal(s) stored")

    def lose_an_answer(self):
        """A Hong Kong market buy that the broker takes just as the connection drops: no answer
        comes, so the gateway returns no id, says the outcome is unknown, and finds the order
        at the broker by its remark at the catch-up after the reconnect."""
        hk, gateway = self.first_of("hk_stock"), self.gateways["sec"]
        self.at(f"place {hk.code} market buy 1 as the connection drops")
        order = Order(security=hk, price=0.0, quantity=1, direction=LONG, order_type=MARKET)
        self.sim.drop_after_taking(orders=1, downtime=RESTART_DOWNTIME)
        if gateway.place_order(order):
            raise SessionError("the gateway returned an order id for an answer that never came")
        self.at("find the order whose answer was lost")
        self.sim.wait_reconnected(timeout=10)
        deadline = time.monotonic() + FILL_TIMEOUT
        while (orderid := stored_id(gateway, order)) is None:
            if time.monotonic() > deadline:
                raise SessionError(f"the order whose answer was lost was not found in "
                                   f"{FILL_TIMEOUT:g} s")
            time.sleep(0.01)
        self.sim.wait_idle()
        self.say("lost answer")
        self.say(f"  an order taken as the connection dropped was found again as {orderid}")
        self.console.gateway_lines()
        self.lost = order, orderid
        self.placed.append(Placed("sec", order, orderid))

    def wait_for_fills(self):
        self.at("wait for the fills")
        deadline = time.monotonic() + FILL_TIMEOUT
        while self.open_orders():
            if time.monotonic() > deadline:
                raise SessionError(f"orders not settled after {FILL_TIMEOUT:g} s: "
                                   f"{' '.join(self.open_orders())}")
            self.sim.step()
            self.sim.wait_idle()

    def report(self):
        self.at("report")
        self.say("orders")
        for key, order, oid in self.placed:
            sent = self.sim.order(oid)["qty"] if key == "crypto" else order.quantity  # as booked
            asked = f"{order.quantity:g}" if sent == order.quantity else f"{order.quantity:g}->{sent:g}"
            asked += f" @ {order.price:g}" if order.order_type is LIMIT else ""
            self.say(f"  {self.gateways[key].NAME:<11} {oid}  {order.security.code:<10} "
                     f"{order.direction.name:<5} {order.order_type.name:<6} {asked:<17} "
                     f"{order.status.name:<9} filled {order.filled_quantity:g} "
                     f"@ {order.filled_avg_price:g}")
        self.say("deals (simulated by the gateway in SIMULATE, pushed by the broker in REAL)")
        for gateway in self.gateways.values():
            for deal in sorted(gateway.deals.values(), key=lambda d: (d.orderid, d.updated_time)):
                self.say(f"  {gateway.NAME:<11} {deal.orderid}  {deal.security.code:<10} "
                         f"{deal.direction.name:<5} {deal.filled_quantity:g} "
                         f"@ {deal.filled_avg_price:g}  {deal.dealid}")
        futures_deals = self.gateways["future"].deals.values()
        self.say(f"  CQG fees of {len(futures_deals)} futures deals "
                 f"({sum(d.filled_quantity for d in futures_deals):g} contracts): "
                 f"{CQGFees(*futures_deals).total_fees:.2f}")
        self.say("positions")
        for key, gateway in self.gateways.items():
            self.at(f"{gateway.NAME} positions")
            positions = self.positions[key] = gateway.get_all_broker_positions()
            self.console.gateway_lines()
            if positions is None:
                raise SessionError("the position query failed")
            for p in positions:   # in broker units: Hong Kong stocks in shares
                self.say(f"  {gateway.NAME:<11} {p.security.code:<10} {p.direction.name:<5} "
                         f"{p.quantity:g} @ {p.holding_price:g}")
        self.say("balances")
        for gateway in self.gateways.values():
            self.at(f"{gateway.NAME} balance")
            balance = gateway.get_broker_balance()
            self.console.gateway_lines()
            if balance is None:
                raise SessionError("the account query failed")
            self.say(f"  {gateway.NAME:<11} cash {money(balance.cash)}  available "
                     f"{money(balance.available_cash)}  maintenance margin "
                     f"{money(balance.maintenance_margin)}  unrealized P&L "
                     f"{money(balance.unrealized_pnl)}")
        self.say("paper accounts (the simulated broker's books)")   # one per market
        for acc_id, kind, env, markets in self.sim.accounts():
            if kind == "sec" and env == TrdEnv.SIMULATE:
                figures = self.sim.account(kind, env, markets[0])
                held = self.sim.positions(kind, env, markets[0])
                shown = "  ".join(f"{code} {p['qty']:g}" for code, p in held.items()) or "flat"
                self.say(f"  {acc_id:<9} {'/'.join(markets):<4} {figures['currency']} cash "
                         f"{money(figures['cash'])}  positions {shown}")
        hk = self.first_of("hk_stock")
        self.at(f"historical bars of {hk.code}")
        self.bars = self.gateways["sec"].req_historical_bars(hk, HISTORY_BARS, "1Min", datetime.now())
        self.console.gateway_lines()
        self.say(f"history: last {len(self.bars)} one-minute bars of {hk.code}")
        for bar in self.bars:
            self.say(f"  {bar.datetime:%Y-%m-%d %H:%M}  open {bar.open:g}  high {bar.high:g}  "
                     f"low {bar.low:g}  close {bar.close:g}  volume {bar.volume:g}")

    def close(self, quiet=False):
        """Close every gateway, then the simulated broker; the first failure is raised
        unless quiet (the session has failed already)."""
        failure = None
        for gateway in reversed(self.gateways.values()):
            try:
                gateway.close()
            except Exception as exc:  # keep closing the others
                failure = failure or (f"close {gateway.NAME}", exc)
        if self.sim is not None:
            self.sim.shutdown()
            testing.set_backend(self.previous_backend)
        if failure and not quiet:
            self.at(failure[0])
            raise failure[1]


def stored_id(gateway, order):
    """The id the gateway stored the very Order under, or None."""
    return next((oid for oid, stored in gateway.orders.items() if stored is order), None)


def run(options, console):
    """Runs the session to its end, every gateway and the broker closed, and returns it."""
    session, started = Session(options, console), time.monotonic()
    session.run()
    console.say(f"session passed in {time.monotonic() - started:.1f} s")
    return session


def main(argv=None):
    try:
        options = parse_options(argv, __doc__.split("\n\n")[0])
    except KeyboardInterrupt as stop:
        return stopped(stop, "start-up")
    console = Console(sys.stdout)
    return exit_status(console, lambda: run(options, console))


if __name__ == "__main__":
    sys.exit(main())
