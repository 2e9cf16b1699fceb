"""A paper-trading session of the three Futu gateways against the simulated broker.

Streams quotes and order books for a few seconds, places market and limit orders (Hong Kong
stock in lots, Hong Kong futures by main-contract code, US stock, a fractional crypto
quantity), cancels a resting one, restarts the simulated daemon while orders are working and
filling (the gateways catch up on what the outage hid), waits for the fills, then reports
orders, deals, CQG fees, positions, balances and the last bars of a history request, and checks
that fills and positions agree with the orders. Exits 0 when every step and check passed, 1 with
"session failed at <step>: <error>" on standard error otherwise, 2 on wrong options, 130 when
interrupted and 141 (as a tool ended by SIGPIPE) when the reader of its output went away.

    .venv/bin/python examples/paper_session.py [--seed N] [--duration SECONDS] [--codes CODE ...]
"""
import argparse
import collections
import contextlib
import math
import os
import pathlib
import re
import shutil
import sys
import threading
import time
from datetime import datetime

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "standins"))

try:
    import pandas  # noqa: E402, F401 - the client stand-in builds its tables with it
except ModuleNotFoundError as missing:
    sys.exit(f"the session needs {missing.name}: .venv/bin/pip install '.[demo]'")
from futu import testing  # noqa: E402
from futu.constants import TrdEnv  # noqa: E402
from futu.sim import SimBroker  # noqa: E402
from tarnvek_trader.core.constants import (  # noqa: E402
    Direction, Exchange, OrderStatus, OrderType, TradeMode)
from tarnvek_trader.core.order import Order  # noqa: E402
from tarnvek_trader.core.security import Commodity, Futures, Stock  # noqa: E402
from tarnvek_trader.gateways.cqg.tariffcard import CQGFees  # noqa: E402
from tarnvek_trader.gateways.futu.brokerlink import (  # noqa: E402
    FutuCryptoGateway, FutuFuturesGateway, FutuGateway)

DEFAULT_CODES = ("HK.00700", "US.AAPL", "HK.HSImain", "CC.BTCUSD")
TICK_INTERVAL = 0.1     # wall-clock seconds between market ticks while streaming
FILL_TIMEOUT = 10.0     # seconds to wait for the orders to settle
RESTART_DOWNTIME = 0.3  # seconds the simulated daemon stays away when it restarts
OUTAGE_TICKS = 2        # market ticks traded while it is away
RECONNECT_TIMEOUT = 10.0
HISTORY_BARS = 5
CRYPTO_STEP = 0.00001   # the crypto gateway rounds quantities up to this step
MAX_DURATION = 3600.0   # seconds of streaming at most
MAX_SEED = 2**64 - 1
BROKEN_PIPE = 141       # the status of a tool that SIGPIPE ended: 128 + 13

# Kinds of code, each served by one gateway.
KINDS = (
    ("hk_stock", re.compile(r"HK\.\d{5}\Z")),
    ("hk_future", re.compile(r"HK\.[A-Z]{3,5}main\Z")),
    ("us_stock", re.compile(r"US\.[A-Z][A-Z.]{0,9}\Z")),
    ("crypto", re.compile(r"CC\.[A-Z]{2,12}\Z")),
)
GATEWAY_OF_KIND = {"hk_stock": "sec", "us_stock": "sec", "hk_future": "future", "crypto": "crypto"}
GATEWAYS = (  # key, class, trade mode
    ("sec", FutuGateway, TradeMode.SIMULATE),
    ("future", FutuFuturesGateway, TradeMode.SIMULATE),
    ("crypto", FutuCryptoGateway, TradeMode.LIVETRADE),
)
DONE = (OrderStatus.FILLED, OrderStatus.CANCELLED, OrderStatus.FAILED)


class SessionError(Exception):
    """A check or step of the session that did not work out."""


def kind_of(code):
    for kind, pattern in KINDS:
        if pattern.match(code):
            return kind
    return None


def money(value):
    """A balance figure: numbers with thousands separators; "N/A" and the like as given."""
    return f"{value:,.2f}" if isinstance(value, (int, float)) else str(value)


def crypto_quantity(quantity):
    """The quantity the crypto gateway sends: rounded up to the step, five decimals."""
    return float(f"{math.ceil(quantity / CRYPTO_STEP - 1e-12) * CRYPTO_STEP:.5f}")


def shorten(line, width=100):
    if len(line) <= width:
        return line
    return line[:width - 3] + "..." if width > 3 else line[:max(width, 0)]


def terminal_width(out):
    """Columns a line may fill on the terminal without wrapping: the last one stays free, as
    writing into it moves the cursor to the next line on some terminals."""
    try:
        columns = os.get_terminal_size(out.fileno()).columns
    except (AttributeError, ValueError, OSError):
        columns = shutil.get_terminal_size().columns
    return max(columns - 1, 1)


class LineCollector:
    """Stands in for stdout while the gateways run, so their lines can be placed in the report."""

    def __init__(self):
        self._lock = threading.Lock()
        self._text = ""
        self._lines = []

    def write(self, text):
        with self._lock:
            self._text += text
            *done, self._text = self._text.split("\n")
            self._lines.extend(done)
        return len(text)

    def flush(self):
        pass

    def take(self):
        with self._lock:
            lines, self._lines = self._lines, []
        return lines


class TallyStore:
    """Wraps a gateway store and counts the records put per security code."""

    def __init__(self, store):
        self._store = store
        self._lock = threading.Lock()
        self._counts = collections.Counter()

    def put(self, key, value):
        self._store.put(key, value)
        with self._lock:
            self._counts[key.code] += 1

    def get(self, key):
        return self._store.get(key)

    def counts(self):
        with self._lock:
            return collections.Counter(self._counts)


class Session:
    def __init__(self, args, out):
        self.args = args
        self.out = out
        self.tty = out.isatty()
        self.mid_line = False   # a progress line is being rewritten on the terminal
        self.gateway_output = LineCollector()
        self.step = "set-up"
        self.sim = None
        self.previous_backend = None
        self.gateways = {}      # key -> gateway, in construction order
        self.quotes = {}        # key -> TallyStore of the gateway's quotes
        self.books = {}         # key -> TallyStore of the gateway's order books
        self.securities = {}    # code -> framework security, in the order of --codes
        self.placed = []        # (gateway key, order, order id, quantity sent in framework units)
        self.cancelled = set()  # order ids of the cancelled orders
        self.caught_up = {}     # gateway name -> (orders changed, deals stored) after the restart

    # -- output -----------------------------------------------------------------

    def say(self, text=""):
        if self.mid_line:
            print(file=self.out)
            self.mid_line = False
        print(text, file=self.out, flush=True)

    def show_gateway_lines(self, lines=None):
        width = min(100, terminal_width(self.out) - 6) if self.tty else 100
        for line in self.gateway_output.take() if lines is None else lines:
            self.say(f"    | {shorten(line, width)}")

    def at(self, step):
        self.step = step

    # -- the session --------------------------------------------------------------

    def run(self):
        started = time.monotonic()
        with contextlib.redirect_stdout(self.gateway_output):
            try:
                self.connect()
                self.stream()
                self.trade()
                self.report()
            except BaseException:
                self.close(quiet=True)
                raise
            self.close()
        self.say(f"session passed in {time.monotonic() - started:.1f} s")

    def connect(self):
        args = self.args
        self.at("start the simulated broker")
        self.sim = SimBroker(seed=args.seed, tick_interval=None, password=args.sim_password)
        self.previous_backend = testing.set_backend(self.sim)
        self.securities.update((code, self.make_security(code)) for code in args.codes)
        codes = " ".join(args.codes)
        self.say(f"paper session: seed {args.seed}, {args.duration:g} s of quotes, codes {codes}")
        self.say("connect")
        for key, cls, mode in GATEWAYS:
            served = [s for c, s in self.securities.items() if GATEWAY_OF_KIND[kind_of(c)] == key]
            self.at(f"construct {cls.__name__}")
            gateway = cls(served, cls.__name__)
            self.gateways[key] = gateway
            self.at(f"set {cls.__name__} trade mode to {mode.name}")
            gateway.trade_mode = mode
            self.quotes[key] = gateway.quote = TallyStore(gateway.quote)
            self.books[key] = gateway.orderbook = TallyStore(gateway.orderbook)
            self.say(f"  {gateway.NAME} ({mode.name}): {' '.join(s.code for s in served)}")
            self.show_gateway_lines()

    def make_security(self, code):
        inst = self.sim.instrument(code)
        kind = kind_of(code)
        if kind == "hk_stock":
            return Stock(code, inst.name, inst.lot_size, Exchange.SEHK)
        if kind == "us_stock":
            return Stock(code, inst.name, 1, Exchange.SMART)
        if kind == "hk_future":
            # The simulated front contract (HK.HSI2506) gives the expiry month: 2025-06.
            return Futures(code, inst.name, 1, Exchange.HKFE, expiry_date=f"20{inst.code[-4:]}27")
        return Commodity(code, inst.name, 1, Exchange.CRYPTO)

    def received(self):
        """Quote and order-book records that reached the gateways' stores, per code."""
        quotes, books = collections.Counter(), collections.Counter()
        for key in self.gateways:
            quotes += self.quotes[key].counts()
            books += self.books[key].counts()
        return quotes, books

    def stream(self):
        self.at("stream quotes")
        ticks = max(1, round(self.args.duration / TICK_INTERVAL))
        per_second = round(1 / TICK_INTERVAL)
        self.sim.wait_idle()   # the first pushes of each subscription are not part of the stream
        began = time.monotonic()
        base_q, base_b = self.received()
        last, last_tick = base_q + base_b, 0
        rates = "(pushes per second per code after the first second)"
        for tick in range(1, ticks + 1):
            pause = began + tick * TICK_INTERVAL - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            self.sim.step()
            if tick % per_second == 0 or tick == ticks:
                self.sim.wait_idle()   # count this second's pushes, not those still queued
                q, b = self.received()
                now, seconds = q + b, (tick - last_tick) * TICK_INTERVAL
                rates = "  ".join(f"{code} {(now[code] - last[code]) / seconds:.0f}/s"
                                  for code in self.args.codes)
                last, last_tick = now, tick
                if not self.tty:
                    self.say(f"  stream {tick * TICK_INTERVAL:4.1f}/{ticks * TICK_INTERVAL:.1f} s  {rates}")
            if self.tty:   # one line, rewritten at every tick, shortened to fit the terminal
                line = f"  stream {tick * TICK_INTERVAL:4.1f}/{ticks * TICK_INTERVAL:.1f} s  {rates}"
                line = shorten(line, terminal_width(self.out))
                print(f"\r{line}\x1b[K", end="", file=self.out, flush=True)
                self.mid_line = True
        self.sim.wait_idle()
        q, b = self.received()
        summary = "  ".join(f"{code} {q[code] - base_q[code]}+{b[code] - base_b[code]}"
                            for code in self.args.codes)
        self.say(f"  received (quotes+books) {summary}")
        missing = [code for code in self.args.codes
                   if q[code] == base_q[code] or b[code] == base_b[code]]
        if missing:
            raise SessionError(f"no quote or order book reached the gateway for {' '.join(missing)}")

    # -- trading ------------------------------------------------------------------

    def first_of(self, kind):
        return next(s for c, s in self.securities.items() if kind_of(c) == kind)

    def touch(self, key, security):
        """Best bid and ask from the gateway's order-book store."""
        book = self.gateways[key].get_orderbook(security)
        if book is None or book.bid_price_1 is None or book.ask_price_1 is None:
            raise SessionError(f"no order book in the gateway for {security.code}")
        return book.bid_price_1, book.ask_price_1

    def place(self, key, security, direction, order_type, quantity, price=0.0):
        side = "buy" if direction is Direction.LONG else "sell"
        kind = "market" if order_type is OrderType.MARKET else "limit"
        self.at(f"place {security.code} {kind} {side} {quantity:g}")
        order = Order(security=security, price=price, quantity=quantity, direction=direction,
                      order_type=order_type)
        orderid = self.gateways[key].place_order(order)
        lines = self.gateway_output.take()
        if not orderid:
            reason = lines[-1].rpartition(") failed: ")[2] if lines else "no order id"
            raise SessionError(f"the gateway returned no order id: {reason}")
        self.show_gateway_lines(lines)
        sent = crypto_quantity(quantity) if key == "crypto" else quantity
        self.placed.append((key, order, orderid, sent))
        return orderid

    def trade(self):
        hk, us = self.first_of("hk_stock"), self.first_of("us_stock")
        future, coin = self.first_of("hk_future"), self.first_of("crypto")
        # Marketable limits leave 1 % of room, so a part filled at the touch now and the rest on
        # the next ticks is still within the limit; the resting one is 10 % off the market.
        bid, ask = self.touch("sec", hk)
        us_bid, _ = self.touch("sec", us)
        self.place("sec", hk, Direction.LONG, OrderType.LIMIT, 2, round(ask * 1.01, 2))
        resting = [self.place("sec", hk, Direction.LONG, OrderType.LIMIT, 1, round(bid * 0.9, 2))]
        self.place("sec", us, Direction.LONG, OrderType.MARKET, 10)
        resting.append(self.place("sec", us, Direction.LONG, OrderType.LIMIT, 5,
                                  round(us_bid * 0.9, 2)))
        future_bid, _ = self.touch("future", future)
        self.place("future", future, Direction.LONG, OrderType.MARKET, 3)
        self.place("future", future, Direction.SHORT, OrderType.LIMIT, 1, round(future_bid * 0.99))
        self.place("crypto", coin, Direction.LONG, OrderType.MARKET, 0.012345)

        for orderid in resting:
            self.at(f"cancel order {orderid}")
            self.gateways["sec"].cancel_order(orderid)
            refusals = self.gateway_output.take()
            if refusals:
                raise SessionError(refusals[-1].rpartition(") failed: ")[2])
            self.cancelled.add(orderid)
        self.restart_daemon()

        self.at("wait for the fills")
        deadline = time.monotonic() + FILL_TIMEOUT
        while True:
            self.sim.wait_idle()
            open_orders = [oid for _, order, oid, _ in self.placed if order.status not in DONE]
            if not open_orders:
                break
            if time.monotonic() > deadline:
                raise SessionError(f"orders not settled after {FILL_TIMEOUT:g} s: {' '.join(open_orders)}")
            self.sim.step()

    def restart_daemon(self):
        """Restart the simulated daemon while orders work: two resting limit buys (a Hong Kong
        lot in SIMULATE, a crypto amount in LIVETRADE) fill while the gateways are cut off, so
        their order and deal pushes are lost for good; each gateway catches up from the
        broker's order and deal queries once reconnected."""
        hk, coin = self.first_of("hk_stock"), self.first_of("crypto")
        hk_bid, _ = self.touch("sec", hk)
        coin_bid, _ = self.touch("crypto", coin)
        self.place("sec", hk, Direction.LONG, OrderType.LIMIT, 1, round(hk_bid * 0.99, 2))
        self.place("crypto", coin, Direction.LONG, OrderType.LIMIT, 0.01, round(coin_bid * 0.99, 1))
        self.sim.wait_idle()
        self.at("restart the simulated daemon")
        working = [oid for _, order, oid, _ in self.placed if order.status not in DONE]
        self.sim.restart_daemon(downtime=RESTART_DOWNTIME)
        # The market drops below both limits while the daemon is away.
        self.sim.step(OUTAGE_TICKS, prices={hk.code: round(hk_bid * 0.98, 2),
                                            coin.code: round(coin_bid * 0.98, 1)})
        self.at("reconnect to the simulated daemon")
        self.sim.wait_reconnected(timeout=RECONNECT_TIMEOUT)
        self.sim.wait_idle()
        self.say("restart")
        self.say(f"  the simulated daemon restarted with {len(working)} order(s) working; "
                 f"{OUTAGE_TICKS} market ticks traded in the {RESTART_DOWNTIME:g} s outage")
        names = [g.NAME for g in self.gateways.values()]
        lines = sorted(self.gateway_output.take(),   # the gateways reconnect on threads of their own
                       key=lambda line: next((i for i, n in enumerate(names)
                                              if line.startswith(n + " ")), len(names)))
        self.show_gateway_lines(lines)
        for line in lines:
            found = re.match(r"(\w+) caught up after reconnecting \(orders changed: (\d+), "
                             r"deals stored: (\d+)\)", line)
            if found:
                self.caught_up[found[1]] = (int(found[2]), int(found[3]))
        missing = [g.NAME for g in self.gateways.values() if g.NAME not in self.caught_up]
        if missing:
            raise SessionError(f"no catch-up after the restart for {' '.join(missing)}")
        orders = sum(o for o, _ in self.caught_up.values())
        deals = sum(d for _, d in self.caught_up.values())
        self.say(f"  caught up: {orders} order(s) changed, {deals} deal(s) stored")
        if orders < len(working):
            raise SessionError(f"{len(working)} order(s) worked through the outage, "
                               f"{orders} were caught up")

    # -- report and checks ----------------------------------------------------------

    def report(self):
        self.report_orders()
        self.report_deals()
        self.report_positions()
        self.report_balances()
        self.report_paper_accounts()
        self.report_history()

    def report_orders(self):
        self.say("orders")
        for key, order, oid, sent in self.placed:
            asked = f"{order.quantity:g}" if sent == order.quantity else f"{order.quantity:g}->{sent:g}"
            if order.order_type is OrderType.LIMIT:
                asked += f" @ {order.price:g}"
            self.say(f"  {self.gateways[key].NAME:<11} {oid}  {order.security.code:<10} "
                     f"{order.direction.name:<5} {order.order_type.name:<6} {asked:<17} "
                     f"{order.status.name:<9} filled {order.filled_quantity:g} "
                     f"@ {order.filled_avg_price:g}")
        self.at("check the orders")
        for key, order, oid, sent in self.placed:
            expected = OrderStatus.CANCELLED if oid in self.cancelled else OrderStatus.FILLED
            if order.status is not expected:
                raise SessionError(f"order {oid} is {order.status.name}, expected {expected.name}")
            if expected is OrderStatus.FILLED and not math.isclose(order.filled_quantity, sent):
                raise SessionError(f"order {oid} filled {order.filled_quantity:g} of {sent:g}")

    def report_deals(self):
        self.at("check the deals")
        self.say("deals (simulated by the gateway in SIMULATE, pushed by the broker in REAL)")
        by_order = collections.defaultdict(list)
        for key, gateway in self.gateways.items():
            for deal in sorted(gateway.deals.values(), key=lambda d: (d.orderid, d.updated_time)):
                by_order[deal.orderid].append(deal)
                self.say(f"  {gateway.NAME:<11} {deal.orderid}  {deal.security.code:<10} "
                         f"{deal.direction.name:<5} {deal.filled_quantity:g} "
                         f"@ {deal.filled_avg_price:g}  {deal.dealid}")
        for key, order, oid, _ in self.placed:
            deals = by_order[oid]
            dealt = sum(deal.filled_quantity for deal in deals)
            if not math.isclose(dealt, order.filled_quantity, abs_tol=1e-9):
                raise SessionError(f"deals of order {oid} add up to {dealt:g}, "
                                   f"the order filled {order.filled_quantity:g}")
            paid = sum(deal.filled_quantity * deal.filled_avg_price for deal in deals)
            if deals and not math.isclose(paid / dealt, order.filled_avg_price, rel_tol=1e-9):
                raise SessionError(f"deals of order {oid} average {paid / dealt:g}, "
                                   f"the order {order.filled_avg_price:g}")
        futures_deals = self.gateways["future"].deals.values()
        fees = CQGFees(*futures_deals)
        contracts = sum(d.filled_quantity for d in futures_deals)
        self.say(f"  CQG fees of {len(futures_deals)} futures deals ({contracts:g} contracts): "
                 f"{fees.total_fees:.2f}")

    def expected_positions(self, key):
        """Net broker quantity per code from the fills (Hong Kong stocks back in shares)."""
        held = collections.Counter()
        for placed_key, order, _, _ in self.placed:
            if placed_key != key:
                continue
            sign = 1 if order.direction is Direction.LONG else -1
            lots = order.security.lot_size if kind_of(order.security.code) == "hk_stock" else 1
            held[order.security.code] += sign * order.filled_quantity * lots
        return {code: qty for code, qty in held.items() if qty}

    def report_positions(self):
        self.say("positions")
        for key, gateway in self.gateways.items():
            self.at(f"{gateway.NAME} positions")
            positions = gateway.get_all_broker_positions()
            self.show_gateway_lines()
            if positions is None:
                raise SessionError("the position query failed")
            held = {}
            for p in positions:
                self.say(f"  {gateway.NAME:<11} {p.security.code:<10} {p.direction.name:<5} "
                         f"{p.quantity:g} @ {p.holding_price:g}")
                sign = 1 if p.direction is Direction.LONG else -1
                if p.quantity:
                    held[p.security.code] = held.get(p.security.code, 0) + sign * p.quantity
            expected = self.expected_positions(key)
            if held.keys() != expected.keys() or any(
                    not math.isclose(held[c], expected[c], abs_tol=1e-9) for c in expected):
                raise SessionError(f"positions {held} do not match the fills {expected}")

    def report_balances(self):
        self.say("balances")
        for gateway in self.gateways.values():
            self.at(f"{gateway.NAME} balance")
            balance = gateway.get_broker_balance()
            self.show_gateway_lines()
            if balance is None:
                raise SessionError("the account query failed")
            self.say(f"  {gateway.NAME:<11} cash {money(balance.cash)}  available "
                     f"{money(balance.available_cash)}  maintenance margin "
                     f"{money(balance.maintenance_margin)}  unrealized P&L "
                     f"{money(balance.unrealized_pnl)}")

    def report_paper_accounts(self):
        """The simulated broker's own books of the securities paper accounts: one per market,
        each with its own cash and positions; every stock order must have reached the account
        of its market, and each account must hold that market's fills."""
        self.at("check the paper accounts")
        self.say("paper accounts (the simulated broker's books)")
        for acc_id, kind, env, markets in self.sim.accounts():
            if kind != "sec" or env != TrdEnv.SIMULATE:
                continue
            market = markets[0]
            figures = self.sim.account(kind, env, market)
            held = {code: p["qty"] for code, p in self.sim.positions(kind, env, market).items()}
            shown = "  ".join(f"{code} {qty:g}" for code, qty in held.items()) or "flat"
            self.say(f"  {acc_id:<9} {'/'.join(markets):<4} {figures['currency']} cash "
                     f"{money(figures['cash'])}  positions {shown}")
            mine = [(order, oid) for key, order, oid, _ in self.placed
                    if key == "sec" and order.security.code.startswith(market + ".")]
            for order, oid in mine:
                if self.sim.order(oid)["acc_id"] != acc_id:
                    raise SessionError(f"order {oid} for {order.security.code} reached account "
                                       f"{self.sim.order(oid)['acc_id']}, not {acc_id}")
            expected = {c: q for c, q in self.expected_positions("sec").items()
                        if c.startswith(market + ".")}
            if held.keys() != expected.keys() or any(
                    not math.isclose(held[c], expected[c], abs_tol=1e-9) for c in expected):
                raise SessionError(f"paper account {acc_id} holds {held}, the fills {expected}")

    def report_history(self):
        hk = self.first_of("hk_stock")
        self.at(f"historical bars of {hk.code}")
        bars = self.gateways["sec"].req_historical_bars(hk, HISTORY_BARS, "1Min", datetime.now())
        self.show_gateway_lines()
        self.say(f"history: last {len(bars)} one-minute bars of {hk.code}")
        for bar in bars:
            self.say(f"  {bar.datetime:%Y-%m-%d %H:%M}  open {bar.open:g}  high {bar.high:g}  "
                     f"low {bar.low:g}  close {bar.close:g}  volume {bar.volume:g}")
        if len(bars) != HISTORY_BARS:
            raise SessionError(f"{len(bars)} bars came back, {HISTORY_BARS} were asked for")

    # -- shutdown -------------------------------------------------------------------

    def close(self, quiet=False):
        """Close every gateway, then the simulated broker; the first failure is raised
        unless quiet (the session has failed already)."""
        failure = None
        for gateway in reversed(list(self.gateways.values())):
            try:
                gateway.close()
            except Exception as exc:  # keep closing the others
                failure = failure or (f"close {gateway.NAME}", exc)
        if self.sim is not None:
            self.sim.shutdown()
            testing.set_backend(self.previous_backend)
            lingering = [t.name for t in threading.enumerate()
                         if t is not threading.current_thread() and t.is_alive()]
            if lingering and failure is None:
                failure = ("shut down", SessionError(f"threads still running: {', '.join(lingering)}"))
        if failure and not quiet:
            self.step = failure[0]
            raise failure[1]


def seed_value(text):
    try:
        value = int(text)
    except ValueError:
        value = None
    if value is None or not 0 <= value <= MAX_SEED:
        raise argparse.ArgumentTypeError(
            f"a whole number from 0 to {MAX_SEED} is needed, not {shorten(repr(text), 40)}")
    return value


def duration_value(text):
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not 0 < value <= MAX_DURATION:   # false for nan too
        raise argparse.ArgumentTypeError(f"seconds more than 0 and at most {MAX_DURATION:g} are "
                                         f"needed, not {shorten(repr(text), 40)}")
    return value


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=seed_value, default=1, metavar="N",
                        help=f"seed of the simulated market, 0 to {MAX_SEED} (default 1)")
    parser.add_argument("--duration", type=duration_value, default=4.0, metavar="SECONDS",
                        help="seconds of quote streaming before trading, more than 0 and at most "
                             f"{MAX_DURATION:g} (default 4)")
    parser.add_argument("--codes", nargs="+", default=list(DEFAULT_CODES), metavar="CODE",
                        help="codes to stream: HK stocks (HK.00700), HK futures main contracts "
                             "(HK.HSImain), US stocks (US.AAPL), crypto pairs (CC.BTCUSD); the first "
                             "of each kind is traded, a kind not given is taken from the defaults "
                             f"({' '.join(DEFAULT_CODES)})")
    parser.add_argument("--sim-password", default=None, metavar="TEXT",
                        help="unlock password the simulated broker accepts (default: the configured "
                             "one); another one makes the live crypto orders fail")
    args = parser.parse_args(argv)
    codes = list(dict.fromkeys(args.codes))
    unknown = [code for code in codes if kind_of(code) is None]
    if unknown:
        parser.error(f"--codes: not an HK stock, HK futures main contract, US stock or crypto pair: "
                     f"{' '.join(unknown)}")
    given = {kind_of(code) for code in codes}
    codes += [code for code in DEFAULT_CODES if kind_of(code) not in given]
    args.codes = codes
    return args


def main(argv=None):
    args = parse_args(argv)
    try:
        return run(Session(args, sys.stdout))
    except BrokenPipeError:
        # The reader of the output went away (a pipe into head): end quietly, as command-line
        # tools do. What is still buffered for stdout goes nowhere instead of failing at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return BROKEN_PIPE


def run(session):
    try:
        session.run()
    except BrokenPipeError:
        raise   # the gateways and the broker are closed already
    except KeyboardInterrupt:
        session.say()
        print(f"session interrupted at {session.step}", file=sys.stderr)
        return 130
    except Exception as exc:
        session.show_gateway_lines()
        error = str(exc) if isinstance(exc, SessionError) else f"{type(exc).__name__}: {exc}"
        print(f"session failed at {session.step}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
